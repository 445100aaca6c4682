// The synthetic game through the built runtime: play mode on an Xvfb screen of its own runs it to
// its exit after the param.sfo's frames, options (its default key) ends it early, and the
// validation runs it to its exit too. The expected picture of its triangle is checked on pixels
// whose colour is plain from the geometry.
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scene.h"
#include "support/temp_dir.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

using GameTest::ExpectedPixel;

TEST(ExpectedImage, TriangleTurnsWithTheFramesAndFitsTheWindow) {
    struct Case {
        const char* name;
        std::uint32_t frame;
        bool held;
        std::uint32_t windowWidth, windowHeight, x, y;
        GameTest::Rgb colour;
        bool edge;
    } cases[] = {
        {"centre", 0, false, 1280, 720, 640, 380, GameTest::kTriangle, false},
        {"centre with cross", 0, true, 1280, 720, 640, 380, GameTest::kHeld, false},
        {"below the top corner", 0, false, 1280, 720, 640, 200, GameTest::kTriangle, false},
        {"above the top corner", 0, false, 1280, 720, 640, 150, GameTest::kClear, false},
        {"at the top corner", 0, false, 1280, 720, 640, 180, GameTest::kClear, true},
        {"left of the left edge", 0, false, 1280, 720, 480, 360, GameTest::kClear, false},
        // A quarter turn (60 steps of 1/240) turns the top corner to the left.
        {"the turned corner", 60, false, 1280, 720, 480, 360, GameTest::kTriangle, false},
        {"where the top was", 60, false, 1280, 720, 640, 200, GameTest::kClear, false},
        {"a corner of the screen", 0, false, 1280, 720, 5, 5, GameTest::kClear, false},
        // Scaled by 1.5 into 1920x1080.
        {"scaled centre", 0, false, 1920, 1080, 960, 570, GameTest::kTriangle, false},
        {"scaled above the corner", 0, false, 1920, 1080, 960, 225, GameTest::kClear, false},
        // 1280x1024 keeps the picture at full size between bands of 152 rows.
        {"upper band", 0, false, 1280, 1024, 640, 100, GameTest::kBorder, false},
        {"lower band", 0, false, 1280, 1024, 640, 900, GameTest::kBorder, false},
        {"letterboxed centre", 0, false, 1280, 1024, 640, 532, GameTest::kTriangle, false},
        {"letterboxed top row", 0, false, 1280, 1024, 5, 152, GameTest::kClear, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GameTest::Expected e = ExpectedPixel(c.frame, c.held, c.windowWidth, c.windowHeight, c.x, c.y);
        EXPECT_EQ(e.colour, c.colour);
        EXPECT_EQ(e.edge, c.edge);
    }
}

pid_t StartPlay(const std::filesystem::path& program, const std::filesystem::path& game, const std::string& display) {
    std::vector<std::string> env_text{"DISPLAY=" + display, "ZEPH_NULL_GPU=1"};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("SDL_VIDEODRIVER=") && !entry.starts_with("DISPLAY=") &&
            !entry.starts_with("WAYLAND_DISPLAY=") && !entry.starts_with("ZEPH_NULL_GPU=")) {
            env_text.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string args[] = {program.string(), "--game-dir", game.string()};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int result = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

// The exit code, or -1 after 60 s (the child is then killed).
int WaitForExit(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// The game window: a mapped child of the root (there is no window manager on Xvfb).
std::optional<Window> FindWindow(Display* display) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) == 0) {
        return found;
    }
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(display, children[i], &a) != 0 && a.map_state == IsViewable && a.width > 50) {
            found = children[i];
        }
    }
    if (children) {
        XFree(children);
    }
    return found;
}

// A window gone between the search and the send is the game's exit, seen by its exit code.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

void SendKey(Display* display, Window window, KeySym key, bool down) {
    XEvent e{};
    e.xkey.type = down ? KeyPress : KeyRelease;
    e.xkey.display = display;
    e.xkey.window = window;
    e.xkey.root = DefaultRootWindow(display);
    e.xkey.keycode = XKeysymToKeycode(display, key);
    e.xkey.same_screen = True;
    XSendEvent(display, window, True, down ? KeyPressMask : KeyReleaseMask, &e);
    XFlush(display);
}

std::string Log(const std::filesystem::path& game) {
    std::error_code ec;
    const auto path = game / "_ostrevel_" / "zeph.log";
    return std::filesystem::exists(path, ec) ? TestSupport::TempDir::Read(path) : std::string();
}

TEST(SyntheticGame, PlayModeRunsItToItsExit) {
    const EntryTest::OwnXvfb server;
    Display* display = server.name().empty() ? nullptr : XOpenDisplay(server.name().c_str());
    if (!display) {
        GTEST_SKIP() << "needs Xvfb";
    }
    XSetErrorHandler(&IgnoreXError);
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const auto exe = EntryTest::InstallCopy(install.path());
    // Far more frames than the run could show before the deadline: only options ends it in time.
    struct Case {
        const char* name;
        std::uint32_t frames;
        bool pushOptions;
    } cases[] = {{"its frames", 30, false}, {"options", 100'000'000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto game = games.path() / c.name;
        std::string error;
        ASSERT_TRUE(GameTest::WriteGame(game, c.frames, &error)) << error;
        const pid_t pid = StartPlay(exe, game, server.name());
        ASSERT_GT(pid, 0);
        if (c.pushOptions) {
            std::optional<Window> window;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline && !window) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                window = FindWindow(display);
            }
            ASSERT_TRUE(window.has_value()) << "no game window\n" << Log(game);
            // Held over several frames, as a player's press is.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // The window system's first window may have been a passing one.
            window = FindWindow(display).value_or(*window);
            SendKey(display, *window, XK_Return, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            SendKey(display, *window, XK_Return, false);
        }
        const int exit_code = WaitForExit(pid);
        const std::string log = Log(game);
        EXPECT_EQ(exit_code, 0) << log;
        EXPECT_NE(log.find("RUNTIME_GAME_EXIT status=0"), std::string::npos) << log;
        EXPECT_EQ(EntryTest::BoundaryLine(log), "") << log;
    }
    XCloseDisplay(display);
}

TEST(SyntheticGame, ValidationRunsItToItsExit) {
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const auto exe = EntryTest::InstallCopy(install.path());
    const auto game = games.path() / "game";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, 20, &error)) << error;
    setenv("ZEPH_NULL_GPU", "1", 1);
    const EntryTest::Outcome outcome = EntryTest::RunProcess(exe, {"--validate-runtime", "--game-dir", game.string()});
    unsetenv("ZEPH_NULL_GPU");
    const std::string log = Log(game);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err << log;
    EXPECT_EQ(EntryTest::BoundaryLine(log), "") << log;
}

} // namespace
