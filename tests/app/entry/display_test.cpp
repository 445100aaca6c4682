// The runtime on an Xvfb screen of its own (so that no other test's window is in the picture).
// The start-error prompt, drawn by the overlay in the game window: a screenshot of the whole screen
// holds it, compared with a stored image by a tolerance; answering OK ends with the start error's
// exit code 1, closing the window with 0, a stop signal with its own code (to remake the image
// after a deliberate change, run with ZEPH_REMAKE_SCREENSHOTS=1 and look at the result before
// committing it). The update offer, started by the release check against a loopback service, is
// compared the same way, and Enter turns it into the progress view until the install ends. A stop
// signal ends a run whose start-up error box is up. Play mode: closing the game window ends the run
// through the normal exit; a fatal error's box up when the display goes away ends it with that
// error's report and code.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "app/update/download.h"
#include "app/update/release_check.h"
#include "orbis/common/types.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/zip_writer.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "x_screen.h"
#include <X11/keysym.h>

namespace {

const std::string kStored = std::string(ZEPH_SOURCE_DIR) + "/tests/app/entry/data/start_error_prompt.png";
const std::string kStoredOffer = std::string(ZEPH_SOURCE_DIR) + "/tests/app/entry/data/update_offer_prompt.png";
const std::string kStoredProgress = std::string(ZEPH_SOURCE_DIR) + "/tests/app/entry/data/update_progress_prompt.png";

using EntryTest::CaptureScreen;
using EntryTest::CloseWindow;
using EntryTest::DifferingPixels;
using EntryTest::Drawn;
using EntryTest::Screen;

// The hang guard of a run's end; a busy machine may take long to get there.
constexpr std::chrono::seconds kRunLimit{120};
// The hang guard of the other waits.
constexpr std::chrono::seconds kWaitLimit{90};

// Polls `ready` until it holds; false after the hang guard.
bool WaitUntil(const std::function<bool()>& ready) { return TestSupport::WaitUntil(ready, kWaitLimit); }
// The prompt's text drawn in another place, or a line missing, changes hundreds of pixels.
constexpr std::size_t kTolerance = 40;

// A failed assertion leaves the case before the answer: the runtime, which outlives its screen,
// is ended here.
struct Running {
    pid_t pid;
    ~Running() {
        if (pid > 0) {
            EntryTest::WaitForExit(pid, std::chrono::seconds(0));
        }
    }
};

// Enter answers the prompt's OK.
void PressEnter(Display* display, Window window) {
    EntryTest::PressKey(display, window, XK_Return);
}

std::optional<Screen> SteadyShot(Display* display, const Screen* unlike = nullptr) {
    return EntryTest::SteadyShot(display, kTolerance, unlike);
}
void ExpectStored(const Screen& shot, const std::string& stored_path) {
    EntryTest::ExpectStored(shot, stored_path, kTolerance);
}

TEST(StartErrorPrompt, ShowsOnTheScreenAndEndsWithItsExitCode) {
    const EntryTest::OwnXvfb server;
    Display* display = server.name().empty() ? nullptr : XOpenDisplay(server.name().c_str());
    if (!display) {
        GTEST_SKIP() << "needs Xvfb";
    }
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const auto exe = EntryTest::InstallCopy(install.path());
    std::filesystem::create_directories(games.path() / "empty");
    // Whatever the answer, a game folder without eboot.bin cannot start: OK ends with the start
    // error's code, a closed window with 0.
    struct Case {
        const char* name;
        void (*answer)(Display*, Window);
        int exitCode;
        int signal = 0; // sent in place of an answer
    } cases[] = {{"OK", &PressEnter, 1}, {"closed", &CloseWindow, 0}, {"SIGTERM", nullptr, 128 + SIGTERM, SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Running run{EntryTest::StartOnDisplay(exe, games.path() / "empty", server.name())};
        ASSERT_GT(run.pid, 0);
        // The window is mapped, black, before the first presented frame reaches it.
        const std::optional<Screen> shot = SteadyShot(display);
        ASSERT_TRUE(shot.has_value()) << "the prompt was never drawn on the screen";
        const std::optional<Window> prompt = EntryTest::FindTopWindow(display);
        ASSERT_TRUE(prompt.has_value()) << "no prompt on the screen";
        if (c.answer == &PressEnter) {
            ExpectStored(*shot, kStored);
        }
        if (c.answer != nullptr) {
            c.answer(display, *prompt);
        } else {
            ASSERT_EQ(::kill(run.pid, c.signal), 0);
        }
        EXPECT_EQ(EntryTest::WaitForExit(std::exchange(run.pid, -1), kRunLimit), c.exitCode);
    }
    XCloseDisplay(display);
}

// The start-error prompt in Japanese, Korean and Russian (the save's language tag): every text,
// the button and its keycap in the player's script, drawn from the program's own CJK glyphs and
// the system's Cyrillic ones, none as a fallback box or "?"; the emblem in the display face. The
// stored pictures were looked at.
TEST(StartErrorPrompt, JapaneseKoreanAndRussianTextsShowTheirGlyphs) {
    const EntryTest::OwnXvfb server;
    Display* display = server.name().empty() ? nullptr : XOpenDisplay(server.name().c_str());
    if (!display) {
        GTEST_SKIP() << "needs Xvfb";
    }
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const auto exe = EntryTest::InstallCopy(install.path());
    struct Case {
        const char* name;
        char system_language;
        const char* stored;
    } cases[] = {{"Japanese", 0, "start_error_prompt_ja.png"},
                 {"Korean", 9, "start_error_prompt_ko.png"},
                 {"Russian", 8, "start_error_prompt_ru.png"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string save(32, '\0');
        save[0] = 10;
        save[12] = c.system_language;
        games.Write(std::filesystem::path(c.name) / "_ostrevel_/saves/USERDATA/SAVEDATA", save);
        Running run{EntryTest::StartOnDisplay(exe, games.path() / c.name, server.name())};
        ASSERT_GT(run.pid, 0);
        const std::optional<Screen> shot = SteadyShot(display);
        ASSERT_TRUE(shot.has_value()) << "the prompt was never drawn on the screen";
        ExpectStored(*shot, std::string(ZEPH_SOURCE_DIR) + "/tests/app/entry/data/" + c.stored);
        const std::optional<Window> prompt = EntryTest::FindTopWindow(display);
        ASSERT_TRUE(prompt.has_value()) << "no prompt on the screen";
        PressEnter(display, *prompt);
        EXPECT_EQ(EntryTest::WaitForExit(std::exchange(run.pid, -1), kRunLimit), 1);
    }
    XCloseDisplay(display);
}

// Sets (or, for nullptr, removes) environment variables until it ends, then restores them.
class EnvironmentFor {
public:
    EnvironmentFor(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value) {
                ::setenv(name, value, 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    ~EnvironmentFor() {
        for (const auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    EnvironmentFor(const EnvironmentFor&) = delete;
    EnvironmentFor& operator=(const EnvironmentFor&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The release check offers v0.4.1 through the real program on the screen; Enter answers Yes, and
// the progress view stays up while the archive trickles in and the install runs, then the offer
// child ends and the new program starts.
TEST(UpdateOfferPrompt, OffersThenShowsProgressUntilTheInstallEnds) {
    const EntryTest::OwnXvfb xserver;
    Display* display = xserver.name().empty() ? nullptr : XOpenDisplay(xserver.name().c_str());
    if (!display) {
        GTEST_SKIP() << "needs Xvfb";
    }
    const TestSupport::LoopbackServer service;
    ASSERT_TRUE(service.ok()) << "needs python3 and openssl";
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    EntryTest::InstallCopy(install.path());
    const auto game = games.path() / "game";
    std::filesystem::create_directories(game);
    const std::string program = "#!/bin/sh\necho started > \"$(dirname \"$0\")/restarted.txt\"\n";
    const std::vector<u8> archive = TestSupport::WriteZip({{.name = "zeph", .data = TestSupport::Bytes(program)}});
    service.AddFile("latest.json", R"({"tag_name": "v0.4.1", "assets": [{"name": "ZEPHostrevel-Linux-x86_64.zip", "size": )" +
                                       std::to_string(archive.size()) + R"(, "digest": "sha256:)" +
                                       Zeph::Update::Sha256Hex(archive.data(), archive.size()) + "\"}]}");
    service.AddFile("asset.zip", std::string(archive.begin(), archive.end()));
    // The archive's first piece, then the rest once the test has seen the progress view.
    const std::size_t chunk = archive.size() / 15 + 1;
    service.SetRoutes(R"({"/repos/owner/zeph/releases/latest": {"file": "latest.json"},
        "/owner/zeph/releases/download/v0.4.1/ZEPHostrevel-Linux-x86_64.zip": {"file": "asset.zip", "chunk": )" +
                      std::to_string(chunk) + R"(, "hold_file": "progress-seen"}})");
    // The offer child inherits this process's environment: this screen, a real video driver. The
    // process's own values come back at the end, for the tests that run after this one.
    const EnvironmentFor offer_child{{"DISPLAY", xserver.name().c_str()},
                                     {"SDL_VIDEODRIVER", nullptr},
                                     {"ZEPH_PROMPT_ANSWER", nullptr},
                                     {"WAYLAND_DISPLAY", nullptr}};
    std::atomic<int> result{-1};
    // The transfers' own time-outs are not what this test checks: a loaded machine's handshake
    // with the loopback server may take longer than the document's 3 s, and the archive waits
    // silent until the test has seen the progress view.
    Zeph::Update::ReleaseService release{service.Host(), service.Host(), "owner/zeph", service.Certificate()};
    release.document_ms = release.asset_operation_ms = release.asset_total_ms = 120'000;
    std::thread check([&] {
        try {
            result = Zeph::Update::Check(install.path(), game, {0, 3, 5, 0, 0}, release) ? 1 : 0;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            result = 2;
        }
    });
    const std::optional<Screen> offer = SteadyShot(display);
    if (offer) {
        ExpectStored(*offer, kStoredOffer);
        const std::optional<Window> window = EntryTest::FindTopWindow(display);
        ASSERT_TRUE(window.has_value());
        PressEnter(display, *window);
        const std::optional<Screen> progress = SteadyShot(display, &*offer);
        service.AddFile("progress-seen", "");
        EXPECT_TRUE(progress.has_value()) << "no progress view";
        if (progress) {
            ExpectStored(*progress, kStoredProgress);
        }
    } else {
        ADD_FAILURE() << "the offer was never drawn on the screen";
    }
    check.join();
    EXPECT_EQ(result.load(), 1) << "installed and restarted";
    // The child's window goes with the child, which the check lets end on its own.
    EXPECT_TRUE(WaitUntil([&] { return !EntryTest::FindTopWindow(display).has_value(); }))
        << "the offer child ended with the install";
    const auto started = install.path() / "restarted.txt";
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(started); })) << "the new program never started";
    XCloseDisplay(display);
}

// A start-up error in play mode shows the host's error box; a stop signal while it is up ends the
// run with the signal's exit code, as with every other box.
TEST(StartUpErrorBox, AStopSignalEndsTheRunWithTheBoxUp) {
    const EntryTest::OwnXvfb server;
    Display* display = server.name().empty() ? nullptr : XOpenDisplay(server.name().c_str());
    if (!display) {
        GTEST_SKIP() << "needs Xvfb";
    }
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const auto exe = EntryTest::InstallCopy(install.path());
    const auto game = games.path() / "game";
    EntryTest::WritePlayableGame(game, {0xEB, 0xFE});
    // A file where the shader cache's folder goes: start-up cannot make it.
    games.Write("game/_ostrevel_/shader_cache", "");
    const auto log_path = game / "_ostrevel_" / "zeph.log";
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(log_path);
        Running run{EntryTest::StartOnDisplay(exe, game, server.name())};
        ASSERT_GT(run.pid, 0);
        // The start-up's failure is in the log before its box shows.
        ASSERT_TRUE(WaitUntil([&] {
            std::error_code ec;
            return std::filesystem::exists(log_path, ec) &&
                   TestSupport::TempDir::Read(log_path).find("STARTUP: ") != std::string::npos &&
                   EntryTest::FindTopWindow(display).has_value();
        })) << "no error box";
        ASSERT_EQ(::kill(run.pid, signal), 0);
        EXPECT_EQ(EntryTest::WaitForExit(std::exchange(run.pid, -1), kRunLimit), 128 + signal);
    }
    XCloseDisplay(display);
}

TEST(PlayWindow, ClosingTheWindowEndsTheRunThroughTheNormalExit) {
    const EntryTest::OwnXvfb server;
    Display* display = server.name().empty() ? nullptr : XOpenDisplay(server.name().c_str());
    if (!display) {
        GTEST_SKIP() << "needs Xvfb";
    }
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const auto exe = EntryTest::InstallCopy(install.path());
    const auto game = games.path() / "spinning";
    // jmp $: the game runs until the process ends.
    EntryTest::WritePlayableGame(game, {0xEB, 0xFE});
    // A window gone between its search and a request is the run's end, seen by its exit.
    XSetErrorHandler(&EntryTest::IgnoreXError);
    const pid_t pid = EntryTest::StartOnDisplay(exe, game, server.name());
    ASSERT_GT(pid, 0);
    std::optional<Window> window;
    // The game window is up once the game's thread runs: the log says so first.
    WaitUntil([&] {
        std::error_code ec;
        const std::string log = std::filesystem::exists(game / "_ostrevel_" / "zeph.log", ec)
                                    ? TestSupport::TempDir::Read(game / "_ostrevel_" / "zeph.log")
                                    : std::string();
        if (log.find("STARTUP: ") != std::string::npos) {
            ADD_FAILURE() << log;
            return true;
        }
        window = EntryTest::FindTopWindow(display);
        return window.has_value();
    });
    ASSERT_TRUE(window.has_value()) << "no game window";
    // A close that comes before the loop takes events is lost: asked again every half second
    // until the run has ended.
    int status = 0;
    int polls = 0;
    const bool ended = WaitUntil([&] {
        const std::optional<Window> shown = EntryTest::FindTopWindow(display);
        if (shown && polls++ % 10 == 0) {
            CloseWindow(display, *shown);
        }
        return ::waitpid(pid, &status, WNOHANG) == pid;
    });
    if (!ended) {
        EntryTest::WaitForExit(pid, std::chrono::seconds(0));
    }
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string session = TestSupport::TempDir::Read(game / "_ostrevel_" / "launch.session");
    ASSERT_EQ(session.size(), 32u);
    EXPECT_EQ(session[8], 0) << "closed by the exit";
    XCloseDisplay(display);
}

// Mapped children of the root wider than 50 pixels: the game window and any box beside it.
std::size_t TopWindows(Display* display) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::size_t found = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
        return 0;
    }
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(display, children[i], &a) != 0 && a.map_state == IsViewable && a.width > 50) {
            ++found;
        }
    }
    XFree(children);
    return found;
}

// The game stops at a breakpoint: its fatal-error box is up beside the game window when the
// display goes away (the player logs out). The run still ends with the breakpoint's report and
// exit code, not as a run whose display went away.
TEST(PlayWindow, AFatalErrorsBoxUpWhenTheDisplayGoesAwayEndsWithItsReport) {
    EntryTest::OwnXvfb server;
    Display* display = server.name().empty() ? nullptr : XOpenDisplay(server.name().c_str());
    if (!display) {
        GTEST_SKIP() << "needs Xvfb";
    }
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const auto exe = EntryTest::InstallCopy(install.path());
    const auto game = games.path() / "breaking";
    EntryTest::WritePlayableGame(game, {0xCC, 0xEB, 0xFE}); // int3, then jmp $
    XSetErrorHandler(&EntryTest::IgnoreXError);
    Running run{EntryTest::StartOnDisplay(exe, game, server.name())};
    ASSERT_GT(run.pid, 0);
    const auto log_path = game / "_ostrevel_" / "zeph.log";
    const auto logged = [&](const char* what) {
        std::error_code ec;
        return std::filesystem::exists(log_path, ec) &&
               TestSupport::TempDir::Read(log_path).find(what) != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil([&] { return TopWindows(display) >= 2; })) << "no box beside the game window";
    XCloseDisplay(display);
    server.Kill();
    EXPECT_EQ(EntryTest::WaitForExit(std::exchange(run.pid, -1), kRunLimit), 0x03) << "the breakpoint's code";
    EXPECT_TRUE(logged("Crash: exception 0x80000003 at ")) << TestSupport::TempDir::Read(log_path);
}

// The window opens on lavapipe, the game runs, and its exit ends the process through the normal
// exit, which closes the session.
TEST(PlayWindow, GameExitEndsTheRunThroughTheNormalExit) {
    const EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        GTEST_SKIP() << "needs Xvfb";
    }
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const auto exe = EntryTest::InstallCopy(install.path());
    const auto game = games.path() / "exiting";
    // mov edi, 0; jmp [rip + the _exit slot]
    EntryTest::WritePlayableGame(game, {0xBF, 0, 0, 0, 0, 0xFF, 0x25, 0xE5, 0x1F, 0, 0});
    const pid_t pid = EntryTest::StartOnDisplay(exe, game, server.name());
    ASSERT_GT(pid, 0);
    const int exit_code = EntryTest::WaitForExit(pid, kRunLimit);
    const std::string log = TestSupport::TempDir::Read(game / "_ostrevel_" / "zeph.log");
    EXPECT_EQ(exit_code, 0) << log;
    EXPECT_NE(log.find("RUNTIME_GAME_EXIT status=0"), std::string::npos) << log;
    EXPECT_EQ(log.find("STARTUP: "), std::string::npos) << log;
    const std::string session = TestSupport::TempDir::Read(game / "_ostrevel_" / "launch.session");
    ASSERT_EQ(session.size(), 32u);
    EXPECT_EQ(session[8], 0) << "closed by the exit";
}

} // namespace
