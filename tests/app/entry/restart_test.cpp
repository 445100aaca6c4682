// The restarting copy's side of the hand-over, with the built runtime or a small script as the
// replacement.
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/settings/settings.h"
#include "app/shell/restart.h"
#include "support/temp_dir.h"
#include "zeph_process.h"

namespace {

// Everything written to the descriptor until every writer has closed it (or 60 s passed).
std::string ReadUntilClosed(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

struct ParentRun {
    int exit_code = -1;
    std::string output; // the restarting copy's error text, then everything the replacement printed
};

// A forked copy that restarts into `program` and ends as the main loop would: 0 after the
// hand-over, 7 after printing the error.
ParentRun RestartFromChild(const std::filesystem::path& program, const std::filesystem::path& game,
                           const Zeph::Settings* settings) {
    int pipe[2];
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe[1], STDERR_FILENO);
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        try {
            Zeph::RestartWithSettings(game, settings, false, {program});
        } catch (const std::exception& e) {
            (void)!::write(STDERR_FILENO, e.what(), std::strlen(e.what()));
            ::_exit(7);
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    ParentRun run;
    run.output = ReadUntilClosed(pipe[0]);
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Restart : public testing::Test {
protected:
    void SetUp() override {
        exe_ = EntryTest::InstallCopy(install_.path());
        // A packed game ends the replacement's start with a known text once it goes on.
        games_.Write("packed/GAME.FPKG", "");
        config_ = games_.path() / "packed" / "_ostrevel_" / "settings" / "config.cfg";
        games_.Write("packed/_ostrevel_/settings/config.cfg", kOldConfig);
    }
    static constexpr const char* kOldConfig = "# mine\nfps=29.97\nmsaa=4\n";
    TestSupport::TempDir install_;
    TestSupport::TempDir games_;
    std::filesystem::path exe_;
    std::filesystem::path config_;
};

TEST_F(Restart, ReplacementTakesOverOnceTheSettingsAreWritten) {
    Zeph::Settings settings;
    settings.fps = 60;
    settings.vsync = 2;
    const ParentRun run = RestartFromChild(exe_, games_.path() / "packed", &settings);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // The replacement went on after the restarting copy had ended and reached the packed-game
    // error of an ordinary start.
    EXPECT_EQ(run.output, "Error starting the game: Your game is compressed\n\nExtract it before playing.\n");
    const std::string config = TestSupport::TempDir::Read(config_);
    EXPECT_TRUE(config.starts_with("# mine\n")) << config;
    for (const char* line : {"fps=59.94\n", "msaa=2\n", "vsync=off\n", "shader_mechanism=aot\n",
                             "controller_prompts=auto\n", "bloom=true\n"}) {
        EXPECT_NE(config.find(line), std::string::npos) << line << " in\n" << config;
    }
}

TEST_F(Restart, InvalidSettingsCallTheHandOverOffAndLeaveConfigAlone) {
    struct Case {
        const char* name;
        void (*change)(Zeph::Settings&);
    } cases[] = {
        {"fps 50", [](Zeph::Settings& s) { s.fps = 50; }},
        {"msaa 8", [](Zeph::Settings& s) { s.msaa = 8; }},
        {"resolution 36", [](Zeph::Settings& s) { s.resolution = 36; }},
        {"paper white 79", [](Zeph::Settings& s) { s.hdr_paper_white = 79; }},
        {"peak 10001", [](Zeph::Settings& s) { s.hdr_peak = 10001; }},
        {"vibration 101", [](Zeph::Settings& s) { s.vibration = 101; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Zeph::Settings settings;
        c.change(settings);
        const ParentRun run = RestartFromChild(exe_, games_.path() / "packed", &settings);
        EXPECT_EQ(run.exit_code, 7);
        // The replacement, already waiting, ends without a word.
        EXPECT_EQ(run.output, "Invalid menu configuration");
        EXPECT_EQ(TestSupport::TempDir::Read(config_), kOldConfig);
    }
}

// A script as replacement records its arguments, its descriptors and its environment.
std::filesystem::path WriteScript(const TestSupport::TempDir& dir, const std::string& body) {
    const auto path = dir.Write("replacement.sh", "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST_F(Restart, ReplacementGetsItsArgumentsAndExactlyTheThreeDescriptors) {
    const std::string out = (install_.path() / "out").string();
    const auto script = WriteScript(
        install_, "echo \"$@\" > " + out + ".args\nfor f in 0 1 2 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$f ] && printf \"$f \"; "
                      "done > " + out + ".fds\nenv > " + out + ".env\nprintf '\\001\\000\\000\\000\\000\\000\\000\\000' >&5\n");
    Zeph::Settings settings;
    settings.fps = 120;
    // Just in time: the variable reaches the replacement only, and nothing is written.
    Zeph::RestartWithSettings(games_.path() / "packed", &settings, true, {script});
    EXPECT_EQ(std::getenv("ZEPH_JIT_ONCE"), nullptr);
    EXPECT_EQ(TestSupport::TempDir::Read(config_), kOldConfig);
    EXPECT_EQ(TestSupport::TempDir::Read(out + ".args"),
              "--restart-after 3 4 5 --game-dir " + (games_.path() / "packed").string() + "\n");
    EXPECT_EQ(TestSupport::TempDir::Read(out + ".fds"), "0 1 2 3 4 5 ");
    EXPECT_NE(TestSupport::TempDir::Read(out + ".env").find("\nZEPH_JIT_ONCE=1\n"), std::string::npos);
}

TEST_F(Restart, AReplacementThatNeverGetsReadyIsGivenUp) {
    // A silent one is given up once the time-out has passed, while it still runs; one that ends
    // first is given up then, long before its time-out.
    struct Case {
        const char* name;
        std::string body;
        int timeout_ms;
        bool ends;
    } cases[] = {
        {"silent", "exec sleep 600\n", 400, false},
        {"ends", "exit 3\n", 120'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto script = WriteScript(install_, c.body);
        Zeph::Settings settings;
        int pid = -1;
        const auto start = std::chrono::steady_clock::now();
        try {
            Zeph::RestartWithSettings(games_.path() / "packed", &settings, false, {script, c.timeout_ms, &pid});
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Replacement game could not prepare for restart");
        }
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_GT(pid, 0);
        if (c.ends) {
            EXPECT_LT(took, std::chrono::milliseconds(c.timeout_ms));
        } else {
            EXPECT_GE(took, std::chrono::milliseconds(c.timeout_ms));
            EXPECT_EQ(::kill(pid, 0), 0) << "given up only once it had ended";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        EXPECT_EQ(TestSupport::TempDir::Read(config_), kOldConfig);
    }
    EXPECT_EQ(Zeph::kReplacementReadyMs, 10'000);
}

} // namespace
