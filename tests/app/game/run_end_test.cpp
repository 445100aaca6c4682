// How a run of the synthetic game ends when the outside asks: a stop signal in play mode and in the
// validation (with and without an audio port open), a second Ctrl-C while the exit runs, the game's
// own exit while its save is being written, and the X display going away at several moments of a
// play run. Every orderly end writes the log, closes the launch session, leaves the shader cache
// and the save whole and writes no crash report. A crash signal sent from outside ends the run
// after one report, as the signal's default action ends a process. A device lost while the game
// plays ends the run with exit code 1, a closing line, a crash report and the launch session closed.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/cache/shader_cache_file.h"
#include "scene.h"
#include "support/temp_dir.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

namespace fs = std::filesystem;
using GameTest::GameLog;
using GameTest::GameOptions;
using GameTest::SaveWriter;

using GameTest::kEndless;
using GameTest::WaitUntil;

// Whether `signal` sent to the process still waits there for a thread to take it.
bool SignalPending(pid_t pid, int signal) {
    const std::string status = TestSupport::TempDir::Read(fmt::format("/proc/{}/status", pid));
    const std::size_t at = status.find("ShdPnd:");
    return at != std::string::npos && ((std::stoull(status.substr(at + 7), nullptr, 16) >> (signal - 1)) & 1) != 0;
}

// A thread of that name runs in the process (the vblank thread: the game has opened video out).
bool HasThread(pid_t pid, std::string_view name) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::string comm = TestSupport::TempDir::Read(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        if (comm == name) {
            return true;
        }
    }
    return false;
}

// The launch session's state byte (0 closed, 1 open), -1 without a session file.
int SessionState(const fs::path& game) {
    std::error_code ec;
    const fs::path path = game / "_ostrevel_" / "launch.session";
    if (!fs::exists(path, ec)) {
        return -1;
    }
    const std::string bytes = TestSupport::TempDir::Read(path);
    return bytes.size() == 32 ? static_cast<unsigned char>(bytes[8]) : -2;
}

// The crash reports the run wrote.
std::vector<fs::path> CrashReports(const fs::path& game) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(game / "_ostrevel_", ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->path().extension() == ".dmp") {
            found.push_back(it->path());
        }
    }
    return found;
}

bool HasCrashReport(const fs::path& game) { return !CrashReports(game).empty(); }

// Why a crash line's "at module+0xoffset" cannot be right, or empty: a module this process maps
// too (the C library, say) holds no offset past the end of its file.
std::string LocationProblem(const std::string& log) {
    const std::string at = "Crash: exception 0xe0000002 at ";
    const std::size_t from = log.find(at);
    const std::size_t plus = log.find("+0x", from);
    const std::size_t end = log.find(' ', plus);
    if (from == std::string::npos || plus == std::string::npos || end == std::string::npos) {
        return "";
    }
    const std::string module = log.substr(from + at.size(), plus - from - at.size());
    const u64 offset = std::stoull(log.substr(plus + 3, end - plus - 3), nullptr, 16);
    std::istringstream maps(TestSupport::TempDir::Read("/proc/self/maps"));
    for (std::string line; std::getline(maps, line);) {
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos || fs::path(line.substr(slash)).filename() != module) {
            continue;
        }
        std::error_code ec;
        const u64 size = fs::file_size(line.substr(slash), ec);
        return !ec && offset >= size + (1u << 20) ? fmt::format("{}+{:#x} is past its {} bytes", module, offset, size)
                                                 : "";
    }
    return "";
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Every shader cache file holds a good header and records up to its end.
std::string CacheProblems(const fs::path& game) {
    std::string problems;
    std::size_t files = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(game / "_ostrevel_" / "shader_cache", ec)) {
        if (entry.path().extension() != ".cache") {
            continue;
        }
        ++files;
        const std::string text = TestSupport::TempDir::Read(entry.path());
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        Gpu::ShaderCacheFile::Tables tables;
        if (!Gpu::ShaderCacheFile::HeaderValid(bytes) || Gpu::ShaderCacheFile::LoadRecords(bytes, tables) != text.size()) {
            problems += entry.path().filename().string() + " is cut; ";
        }
    }
    return files == 0 ? "no shader cache file" : problems;
}

// The save is there whole, from one write, or not there at all.
std::string SaveProblems(const fs::path& game) {
    std::error_code ec;
    const fs::path path = GameTest::SaveFile(game);
    if (!fs::exists(path, ec)) {
        return "";
    }
    const std::string bytes = TestSupport::TempDir::Read(path);
    if (bytes.size() != GameTest::kSaveFileSize) {
        return fmt::format("the save holds {} bytes", bytes.size());
    }
    if (std::count(bytes.begin(), bytes.end(), bytes[0]) != static_cast<std::ptrdiff_t>(bytes.size())) {
        return "the save mixes two writes";
    }
    return "";
}

// The exit's line when its wait for the save ends at its limit, the write still open.
constexpr const char* kSaveLeftCut = "The process ends with 1 save file(s) still open for writing after 1000 ms";

// The window shows a frame of the game: its clear colour near the top left corner of the window's
// part on the screen (a window larger than the screen is centred over it), where the turning
// triangle never reaches.
bool ShowsAFrame(Display* display) {
    const std::optional<Window> window = EntryTest::FindTopWindow(display);
    XWindowAttributes a{};
    if (!window || XGetWindowAttributes(display, *window, &a) == 0) {
        return false;
    }
    const EntryTest::Screen screen = EntryTest::CaptureScreen(display);
    const int x = std::max(a.x, 0) + 5;
    const int y = std::max(a.y, 0) + 5;
    if (screen.rgb.empty() || x >= std::min(screen.width, a.x + a.width) || y >= std::min(screen.height, a.y + a.height)) {
        return false;
    }
    const std::uint8_t* p = &screen.rgb[(static_cast<std::size_t>(y) * screen.width + x) * 3];
    const int expected[3] = {GameTest::kClear.r, GameTest::kClear.g, GameTest::kClear.b};
    for (int k = 0; k < 3; ++k) {
        if (std::abs(p[k] - expected[k]) > 8) {
            return false;
        }
    }
    return true;
}

// Ends a run the test left early (a failed step), so that it does not outlive the test.
struct Reaper {
    pid_t pid;
    ~Reaper() {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

const char* SignalText(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}

class RunEnd : public GameTest::PlayMode {
protected:
    // The game's folder; empty (with the failure added) when it cannot be written.
    fs::path Game(const std::string& name, GameOptions options = {}, std::uint32_t frames = kEndless) {
        const fs::path game = games_.path() / name;
        std::string error;
        if (!GameTest::WriteGame(game, frames, &error, std::nullopt, GameTest::FrameTimes::Off, options)) {
            ADD_FAILURE() << error;
            return {};
        }
        return game;
    }
    // The validation, without a window; the audio port plays on SDL's silent driver.
    pid_t StartValidation(const fs::path& game) {
        return Start(game, {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"}, {"--validate-runtime"});
    }
};

TEST_F(RunEnd, StopSignalsEndEveryModeInOrder) {
    struct Mode {
        const char* name;
        bool play;
        bool audio;
    } modes[] = {{"play", true, false}, {"validation", false, false}, {"validation with audio", false, true}};
    for (const Mode& mode : modes) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(fmt::format("{}, {}", mode.name, SignalText(signal)));
            const fs::path game = Game(fmt::format("{} {}", mode.name, signal), {.audio = mode.audio});
            ASSERT_FALSE(game.empty());
            const pid_t pid = mode.play ? Start(game) : StartValidation(game);
            ASSERT_GT(pid, 0);
            const Reaper reaper{pid};
            // Sent while the game runs its frames.
            const bool running = mode.play ? WaitUntil([&] { return ShowsAFrame(display_); })
                                           : WaitUntil([&] { return HasThread(pid, "ZEPH vblank"); });
            ASSERT_TRUE(running) << GameLog(game);
            ASSERT_EQ(::kill(pid, signal), 0);
            // Not 77: the game's own handlers of these signals never ran.
            EXPECT_EQ(EntryTest::WaitForExit(pid, GameTest::kRunLimit), 128 + signal) << GameLog(game);
            const std::string log = GameLog(game);
            EXPECT_NE(log.find(fmt::format("{} received: the run ends", SignalText(signal))), std::string::npos)
                << log;
            EXPECT_EQ(SessionState(game), mode.play ? 0 : -1);
            EXPECT_FALSE(HasCrashReport(game));
        }
    }
}

TEST_F(RunEnd, ASecondCtrlCEndsTheExitAtOnce) {
    // The save writer stops half-way with its file open, so the exit waits for it as long as it
    // may; a second Ctrl-C meanwhile ends the process before the exit writes the log.
    struct Case {
        const char* name;
        int signals;
        bool logged;
    } cases[] = {{"one", 1, true}, {"two", 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path game = Game(c.name, {.saveWriter = SaveWriter::Stalling});
        ASSERT_FALSE(game.empty());
        const pid_t pid = StartValidation(game);
        ASSERT_GT(pid, 0);
        const Reaper reaper{pid};
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(GameTest::SaveFile(game)); })) << GameLog(game);
        ASSERT_EQ(::kill(pid, SIGINT), 0);
        if (c.signals == 2) {
            // Sent once the first has been taken (two pending ones would be one), so that it comes
            // while the exit waits its second for the save.
            ASSERT_TRUE(WaitUntil([&] { return !SignalPending(pid, SIGINT); }));
            ASSERT_EQ(::kill(pid, SIGINT), 0);
        }
        EXPECT_EQ(EntryTest::WaitForExit(pid, GameTest::kRunLimit), 128 + SIGINT);
        const std::string log = GameLog(game);
        EXPECT_EQ(log.find("SIGINT received: the run ends") != std::string::npos, c.logged);
        // The wait ended at its limit with the save still open.
        EXPECT_EQ(log.find(kSaveLeftCut) != std::string::npos, c.logged) << log;
    }
}

TEST_F(RunEnd, TheGamesExitLeavesItsSaveWhole) {
    // The game ends itself after these frames while its other thread is somewhere in a write; on
    // a loaded machine the runs go on, each a little longer, until one has got as far as a save.
    // The exit waits a second for a write under way; a host file system can hold one longer (the
    // writer's truncating open waits there for the disk to take the file's last contents), and
    // only then, said in the log, may the save be cut.
    const fs::path game = Game("exits", {.saveWriter = SaveWriter::Repeating}, 1);
    ASSERT_FALSE(game.empty());
    const auto deadline = std::chrono::steady_clock::now() + GameTest::kRunLimit;
    std::uint32_t step = 2;
    for (std::uint32_t frames = 1; frames <= 55 || (!fs::exists(GameTest::SaveFile(game)) &&
                                                     std::chrono::steady_clock::now() < deadline);
         frames += step++) {
        SCOPED_TRACE(frames);
        ASSERT_TRUE(GameTest::WriteGameParams(game, frames, std::nullopt, GameTest::FrameTimes::Off,
                                             {.saveWriter = SaveWriter::Repeating}));
        const EntryTest::Outcome outcome =
            EntryTest::RunProcess(exe_, {"--validate-runtime", "--game-dir", game.string()});
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err << GameLog(game);
        if (const std::string problems = SaveProblems(game); !problems.empty()) {
            EXPECT_NE(GameLog(game).find(kSaveLeftCut), std::string::npos) << problems << "\n" << GameLog(game);
        }
    }
    EXPECT_TRUE(fs::exists(GameTest::SaveFile(game))) << "no run got as far as a save";
}

TEST_F(RunEnd, TheDisplayGoingAwayEndsTheRunInOrder) {
    enum class Moment { WindowShown, Frames, ExitByOptions };
    // The stalling save writer keeps the exit started by options waiting for its save, so that the
    // display goes away in the middle of it; that save stays cut, as the writer never ends it.
    struct Case {
        const char* name;
        Moment moment;
        SaveWriter save;
    } cases[] = {
        {"before the first frame", Moment::WindowShown, SaveWriter::Off},
        {"during frames", Moment::Frames, SaveWriter::Off},
        {"during the exit started by options", Moment::ExitByOptions, SaveWriter::Stalling},
        {"while the save is written", Moment::Frames, SaveWriter::Repeating},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server of its own for each run, as it is killed.
        EntryTest::OwnXvfb server;
        Display* display = server.name().empty() ? nullptr : XOpenDisplay(server.name().c_str());
        ASSERT_NE(display, nullptr);
        const fs::path game = Game(c.name, {.saveWriter = c.save});
        ASSERT_FALSE(game.empty());
        // The log of a debug run is written as it goes: the exit by options is seen in it.
        const pid_t pid = EntryTest::StartOnDisplay(exe_, game, server.name(), {},
                                                    c.moment == Moment::ExitByOptions ? std::vector<std::string>{"--debug"}
                                                                                      : std::vector<std::string>{});
        ASSERT_GT(pid, 0);
        const Reaper reaper{pid};
        std::optional<Window> window;
        const bool reached = WaitUntil([&] {
            window = EntryTest::FindTopWindow(display);
            return window && (c.moment == Moment::WindowShown || ShowsAFrame(display));
        });
        ASSERT_TRUE(reached) << GameLog(game);
        if (c.moment == Moment::ExitByOptions) {
            // The game's exit is logged before the exit sequence, which then waits a second for
            // the stalled save: the display goes away in that second.
            EntryTest::SendKey(display, *window, XK_Return, true);
            EXPECT_TRUE(GameTest::WaitForLog(game, {"RUNTIME_GAME_EXIT status=0"})) << GameLog(game);
        }
        XCloseDisplay(display);
        server.Kill();
        EXPECT_EQ(EntryTest::WaitForExit(pid, GameTest::kRunLimit), 0) << GameLog(game);
        const std::string log = GameLog(game);
        if (c.moment != Moment::ExitByOptions) {
            EXPECT_NE(log.find("Display: the connection to the display was lost"), std::string::npos) << log;
        }
        EXPECT_EQ(SessionState(game), 0);
        EXPECT_FALSE(HasCrashReport(game));
        EXPECT_EQ(CacheProblems(game), "");
        if (c.save == SaveWriter::Stalling) {
            EXPECT_EQ(Count(log, kSaveLeftCut), 1u) << log;
        } else if (const std::string problems = SaveProblems(game); !problems.empty()) {
            // The exit waits a second for a write under way; a loaded host can hold one longer,
            // and only then, said in the log, may the save be cut.
            EXPECT_NE(log.find(kSaveLeftCut), std::string::npos) << problems << "\n" << log;
        }
    }
}

TEST_F(RunEnd, CrashSignalsSentFromOutsideEndTheRunAfterOneReport) {
    struct Case {
        const char* name;
        bool play;
        int signal;
        std::vector<std::string> logged; // each once
    };
    const std::vector<std::string> abort_lines{fmt::format("SIGABRT sent by process {}, user {}\n", getpid(), getuid()),
                                               "Crash (abort or std::terminate): ZEPH-crash-"};
    const Case cases[] = {
        {"abort in play", true, SIGABRT, abort_lines},
        {"abort in the validation", false, SIGABRT, abort_lines},
        // Not a read of the sender's pid: the report names the sender.
        {"fault in the validation", false, SIGSEGV,
         {"Crash (sent signal): ZEPH-crash-", "Crash: exception 0xe0000002 at ",
          fmt::format(" (SIGSEGV sent by process {}, user {})\n", getpid(), getuid())}},
    };
    // The signals' default action would leave a core file behind.
    const rlimit no_core{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path game = Game(c.name);
        ASSERT_FALSE(game.empty());
        const pid_t pid = c.play ? Start(game, {}, {"--debug"})
                                 : Start(game, {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"},
                                         {"--validate-runtime", "--debug"});
        ASSERT_GT(pid, 0);
        const Reaper reaper{pid};
        // Sent once the game's thread runs; in the validation, whose frames are all slow enough to be
        // sampled, once the profiler has unwound it for a while (reading modules' files, which maps
        // them once more).
        const char* ready = c.play ? "Profiler: 1 samples taken of the game thread"
                                   : "Profiler: 64 samples taken of the game thread";
        ASSERT_TRUE(GameTest::WaitForLog(game, {ready})) << GameLog(game);
        ASSERT_EQ(::kill(pid, c.signal), 0);
        int status = 0;
        const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, GameTest::kRunLimit);
        EXPECT_TRUE(ended) << "the run went on\n" << GameLog(game);
        if (!ended) {
            continue;
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status << "\n" << GameLog(game);
        const std::string log = GameLog(game);
        for (const std::string& part : c.logged) {
            EXPECT_EQ(Count(log, part), 1u) << part << "\n" << log;
        }
        EXPECT_EQ(Count(log, "Crash ("), 1u) << log;
        EXPECT_EQ(log.find("(reading 0x"), std::string::npos) << log;
        EXPECT_EQ(LocationProblem(log), "") << log;
        EXPECT_EQ(CrashReports(game).size(), 1u);
    }
}

TEST_F(RunEnd, ALostDeviceEndsTheRunWithItsTrace) {
    // The layer answers one device call with a lost device once the trigger file exists; each
    // case loses it where a different thread sees it. The display-timing thread polls only the
    // presents of frames whose GPU work the presenter saw end in their interval and while frames
    // keep their cadence, which a loaded machine can break for good: there the layer's fence
    // waits last until the GPU is done, so that the first frame presented is polled, and the
    // trigger is there from the start, so that this first poll loses the device.
    struct Case {
        const char* name;
        const char* call;
        bool lost_from_start;
        const char* closing;
    } cases[] = {
        {"renderer", "vkGetFenceStatus", false,
         "Vulkan device lost (closing): TEMP fault: fence status: device lost at frame "},
        {"presentation", "vkQueuePresentKHR", false, "Presentation failure (closing): Present failed: -4\n"},
        {"display timing", "vkWaitForPresentKHR", true,
         "Vulkan device lost (closing): vkWaitForPresentKHR failed: -4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path game = Game(c.name);
        ASSERT_FALSE(game.empty());
        const std::string trigger_name = std::string(c.name) + " lost";
        const fs::path trigger = games_.path() / trigger_name;
        if (c.lost_from_start) {
            games_.Write(trigger_name, "");
        }
        const pid_t pid = Start(game, {"VK_ADD_LAYER_PATH=" LOST_DEVICE_LAYER_DIR,
                                       "VK_INSTANCE_LAYERS=VK_LAYER_TEST_lost_device",
                                       std::string("LOST_DEVICE_CALL=") + c.call,
                                       "LOST_DEVICE_TRIGGER=" + trigger.string()});
        ASSERT_GT(pid, 0);
        const Reaper reaper{pid};
        if (!c.lost_from_start) {
            // Lost while the game plays, once the program makes that call.
            ASSERT_TRUE(WaitUntil([&] { return ShowsAFrame(display_) && fs::exists(trigger.string() + ".called"); }))
                << GameLog(game);
            games_.Write(trigger_name, "");
        }
        // The main loop ends the run, or the watchdog does when the exit cannot finish.
        EXPECT_EQ(EntryTest::WaitForExit(pid, GameTest::kRunLimit), 1) << GameLog(game);
        const std::string log = GameLog(game);
        EXPECT_EQ(Count(log, " (closing): "), 1u);
        EXPECT_EQ(Count(log, c.closing), 1u);
        const std::vector<fs::path> reports = CrashReports(game);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(Count(TestSupport::TempDir::Read(reports[0]), "Reason: graphics failure"), 1u);
        EXPECT_EQ(SessionState(game), 0);
    }
}

} // namespace
