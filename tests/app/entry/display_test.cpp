// The runtime on an Xvfb screen of its own (so that no other test's window is in the picture).
// The start-error prompt, drawn by the overlay in the game window: a screenshot of the whole screen
// holds it, compared with a stored image by a tolerance; answering OK ends with the start error's
// exit code 1, closing the window with 0 (to remake the image
// after a deliberate change, run with ZEPH_REMAKE_SCREENSHOTS=1 and look at the result before
// committing it). Play mode: closing the game window ends the run through the normal exit.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "orbis/common/types.h"
#include "support/temp_dir.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

const std::string kStored = std::string(ZEPH_SOURCE_DIR) + "/tests/app/entry/data/start_error_prompt.png";

struct Screen {
    int width = 0;
    int height = 0;
    std::vector<u8> rgb;
};

Screen Capture(Display* display) {
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    Screen screen{attributes.width, attributes.height, {}};
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(screen.width),
                              static_cast<unsigned>(screen.height), AllPlanes, ZPixmap);
    if (!image) {
        return {};
    }
    const auto channel = [](unsigned long pixel, unsigned long mask) {
        int shift = 0;
        while (mask != 0 && (mask & 1) == 0) {
            mask >>= 1;
            ++shift;
        }
        return static_cast<u8>((pixel >> shift) & 0xFF);
    };
    screen.rgb.resize(static_cast<std::size_t>(screen.width) * screen.height * 3);
    for (int y = 0; y < screen.height; ++y) {
        for (int x = 0; x < screen.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            u8* out = &screen.rgb[(static_cast<std::size_t>(y) * screen.width + x) * 3];
            out[0] = channel(pixel, image->red_mask);
            out[1] = channel(pixel, image->green_mask);
            out[2] = channel(pixel, image->blue_mask);
        }
    }
    XDestroyImage(image);
    return screen;
}

// The prompt's window: a mapped child of the root (there is no window manager on Xvfb).
std::optional<Window> FindPrompt(Display* display) {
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

std::size_t DifferingPixels(const Screen& a, const Screen& b) {
    std::size_t off = 0;
    for (std::size_t i = 0; i + 2 < a.rgb.size(); i += 3) {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(int(a.rgb[i + c]) - int(b.rgb[i + c])) > 24) {
                ++off;
                break;
            }
        }
    }
    return off;
}

pid_t StartOnDisplay(const std::filesystem::path& program, const std::filesystem::path& game,
                     const std::string& display) {
    std::vector<std::string> env_text{"DISPLAY=" + display};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("SDL_VIDEODRIVER=") && !entry.starts_with("ZEPH_PROMPT_ANSWER=") &&
            !entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=")) {
            env_text.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string arg0 = program.string();
    std::string arg1 = "--game-dir";
    std::string arg2 = game.string();
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int result = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

// The exit code, or -1 after 20 s (the child is then killed).
int WaitForExit(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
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

void PressKey(Display* display, Window window, KeySym key) {
    for (const int type : {KeyPress, KeyRelease}) {
        XEvent e{};
        e.xkey.type = type;
        e.xkey.display = display;
        e.xkey.window = window;
        e.xkey.root = DefaultRootWindow(display);
        e.xkey.keycode = XKeysymToKeycode(display, key);
        e.xkey.same_screen = True;
        XSendEvent(display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
    }
    // Both in one flush: the answered prompt's window may be gone before a later request.
    XFlush(display);
}

// Space activates the focused button of the prompt drawn in the window.
void PressSpace(Display* display, Window window) {
    PressKey(display, window, XK_space);
}

void CloseWindow(Display* display, Window window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &e);
    XFlush(display);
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
    } cases[] = {{"OK", &PressSpace, 1}, {"closed", &CloseWindow, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = StartOnDisplay(exe, games.path() / "empty", server.name());
        ASSERT_GT(pid, 0);
        // The box is drawn once it is mapped and exposed: wait for two equal shots with it.
        std::optional<Window> prompt;
        Screen shot;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            prompt = FindPrompt(display);
            if (!prompt) {
                continue;
            }
            Screen next = Capture(display);
            if (!shot.rgb.empty() && next.rgb == shot.rgb) {
                break;
            }
            shot = std::move(next);
        }
        ASSERT_TRUE(prompt.has_value()) << "no prompt on the screen";
        if (c.answer == &PressSpace) {
            if (std::getenv("ZEPH_REMAKE_SCREENSHOTS")) {
                ASSERT_NE(stbi_write_png(kStored.c_str(), shot.width, shot.height, 3, shot.rgb.data(), shot.width * 3), 0);
            }
            int w = 0;
            int h = 0;
            int n = 0;
            stbi_uc* stored = stbi_load(kStored.c_str(), &w, &h, &n, 3);
            ASSERT_NE(stored, nullptr) << "no stored image " << kStored;
            Screen expected{w, h, std::vector<u8>(stored, stored + static_cast<std::size_t>(w) * h * 3)};
            stbi_image_free(stored);
            ASSERT_EQ(expected.width, shot.width);
            ASSERT_EQ(expected.height, shot.height);
            // Its text drawn in another place, or a line missing, changes hundreds of pixels.
            EXPECT_LE(DifferingPixels(shot, expected), 40u);
        }
        c.answer(display, *prompt);
        EXPECT_EQ(WaitForExit(pid), c.exitCode);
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
    const pid_t pid = StartOnDisplay(exe, game, server.name());
    ASSERT_GT(pid, 0);
    std::optional<Window> window;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The game window is up once the game's thread runs: the log says so first.
    while (std::chrono::steady_clock::now() < deadline && !window) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::error_code ec;
        const std::string log = std::filesystem::exists(game / "_ostrevel_" / "zeph.log", ec)
                                    ? TestSupport::TempDir::Read(game / "_ostrevel_" / "zeph.log")
                                    : std::string();
        if (log.find("STARTUP: ") != std::string::npos) {
            ADD_FAILURE() << log;
            break;
        }
        window = FindPrompt(display);
    }
    ASSERT_TRUE(window.has_value()) << "no game window";
    // Let the loop take events before the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    CloseWindow(display, *window);
    EXPECT_EQ(WaitForExit(pid), 0);
    const std::string session = TestSupport::TempDir::Read(game / "_ostrevel_" / "launch.session");
    ASSERT_EQ(session.size(), 32u);
    EXPECT_EQ(session[8], 0) << "closed by the exit";
    XCloseDisplay(display);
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
    const pid_t pid = StartOnDisplay(exe, game, server.name());
    ASSERT_GT(pid, 0);
    const int exit_code = WaitForExit(pid);
    const std::string log = TestSupport::TempDir::Read(game / "_ostrevel_" / "zeph.log");
    EXPECT_EQ(exit_code, 0) << log;
    EXPECT_NE(log.find("RUNTIME_GAME_EXIT status=0"), std::string::npos) << log;
    EXPECT_EQ(log.find("STARTUP: "), std::string::npos) << log;
    const std::string session = TestSupport::TempDir::Read(game / "_ostrevel_" / "launch.session");
    ASSERT_EQ(session.size(), 32u);
    EXPECT_EQ(session[8], 0) << "closed by the exit";
}

} // namespace
