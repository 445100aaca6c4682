/*
 * Drives a program from outside over X: spawns it on a chosen display, sends synthetic key and
 * close events to a window, and judges the result by pixels read back from the root window. Drawn,
 * SteadyShot and ExpectStored all rest on the pixel count of DifferingPixels, and SteadyShot polls
 * CaptureScreen once FindTopWindow sees a window. A pid from StartOnDisplay goes to WaitForExit,
 * which reaps the child. The key-event clock is the only state kept here between calls.
 */
#include <atomic>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "x_screen.h"

#include <X11/Xutil.h>

extern char** environ;

namespace EntryTest {

Screen CaptureScreen(Display* display) {
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    Screen screen{attributes.width, attributes.height, {}};
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(screen.width),
                              static_cast<unsigned>(screen.height), AllPlanes, ZPixmap);
    if (!image) {
        return {};
    }
    // Shifts the pixel down by the mask's trailing zero bits: mask 0xFF0000 gives shift 16, so
    // pixel 0x123456 yields 0x12. The fixed 0xFF expects channels eight bits wide.
    const auto channel = [](unsigned long pixel, unsigned long mask) {
        int shift = 0;
        while (mask != 0 && (mask & 1) == 0) {
            mask >>= 1;
            ++shift;
        }
        return static_cast<std::uint8_t>((pixel >> shift) & 0xFF);
    };
    screen.rgb.resize(static_cast<std::size_t>(screen.width) * screen.height * 3);
    for (int y = 0; y < screen.height; ++y) {
        for (int x = 0; x < screen.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            std::uint8_t* out = &screen.rgb[(static_cast<std::size_t>(y) * screen.width + x) * 3];
            out[0] = channel(pixel, image->red_mask);
            out[1] = channel(pixel, image->green_mask);
            out[2] = channel(pixel, image->blue_mask);
        }
    }
    XDestroyImage(image);
    return screen;
}

// Stops at the shorter buffer and does not look at the dimensions, so an empty screen differs from
// nothing. Callers therefore have to check for content or equal size themselves.
std::size_t DifferingPixels(const Screen& a, const Screen& b) {
    std::size_t off = 0;
    for (std::size_t i = 0; i + 2 < a.rgb.size() && i + 2 < b.rgb.size(); i += 3) {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(int(a.rgb[i + c]) - int(b.rgb[i + c])) > 24) {
                ++off;
                // One channel is enough; leaving here counts the pixel once even if all three are
                // off.
                break;
            }
        }
    }
    return off;
}

bool Drawn(const Screen& screen) {
    const Screen black{screen.width, screen.height, std::vector<std::uint8_t>(screen.rgb.size(), 0)};
    return !screen.rgb.empty() && DifferingPixels(screen, black) > 1000;
}

std::optional<Screen> SteadyShot(Display* display, std::size_t tolerance, const Screen* unlike) {
    // Starts empty, so the first capture can never count as steady: at least two captures, 200 ms
    // or more apart, are needed.
    Screen shot;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!FindTopWindow(display)) {
            continue;
        }
        Screen next = CaptureScreen(display);
        const bool steady = Drawn(next) && Drawn(shot) && DifferingPixels(next, shot) <= tolerance;
        // Without this check a screen that has not yet reacted to a key would pass as steady,
        // since it still matches its previous capture.
        if (steady && (!unlike || DifferingPixels(next, *unlike) > tolerance)) {
            return next;
        }
        shot = std::move(next);
    }
    return std::nullopt;
}

void ExpectStored(const Screen& shot, const std::string& stored_path, std::size_t tolerance) {
    if (std::getenv("ZEPH_REMAKE_SCREENSHOTS")) {
        ASSERT_NE(stbi_write_png(stored_path.c_str(), shot.width, shot.height, 3, shot.rgb.data(), shot.width * 3), 0);
    }
    int w = 0;
    int h = 0;
    int n = 0;
    // Asking for 3 channels converts the file to RGB whatever it holds, matching the layout of
    // Screen; n only receives the file's own channel count.
    stbi_uc* stored = stbi_load(stored_path.c_str(), &w, &h, &n, 3);
    ASSERT_NE(stored, nullptr) << "no stored image " << stored_path;
    Screen expected{w, h, std::vector<std::uint8_t>(stored, stored + static_cast<std::size_t>(w) * h * 3)};
    stbi_image_free(stored);
    ASSERT_TRUE(Drawn(expected)) << "the stored image shows no prompt";
    // Sizes have to agree first, because DifferingPixels would compare rows of different widths
    // out of step.
    ASSERT_EQ(expected.width, shot.width);
    ASSERT_EQ(expected.height, shot.height);
    EXPECT_LE(DifferingPixels(shot, expected), tolerance);
}

std::optional<Window> FindTopWindow(Display* display) {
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
            // No break here: XQueryTree lists children from bottom to top, so the last match is
            // the topmost one.
            found = children[i];
        }
    }
    if (children) {
        XFree(children);
    }
    return found;
}

pid_t StartOnDisplay(const std::filesystem::path& program, const std::filesystem::path& game,
                     const std::string& display, const std::vector<std::string>& extraEnv,
                     const std::vector<std::string>& options, const std::filesystem::path& errors) {
    std::vector<std::string> env_text{"DISPLAY=" + display};
    std::vector<std::string> dropped{"SDL_VIDEODRIVER=", "ZEPH_PROMPT_ANSWER=", "DISPLAY=", "WAYLAND_DISPLAY="};
    for (const std::string& e : extraEnv) {
        env_text.push_back(e);
        // Keeps the name with its equals sign, so "A=1" drops "A=2" but not "AB=2". Each entry
        // needs that sign: without it npos + 1 wraps to 0, and the empty prefix would drop every
        // inherited variable.
        dropped.push_back(e.substr(0, e.find('=') + 1));
    }
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool keep = true;
        for (const std::string& prefix : dropped) {
            keep = keep && !entry.starts_with(prefix);
        }
        if (keep) {
            env_text.push_back(entry);
        }
    }
    // The pointers refer into env_text, which must not grow from here on: a reallocation would
    // leave them dangling. The same holds for args and argv below.
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args{program.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--game-dir", game.string()});
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A test run in the background inherits ignored SIGINT, which the runtime would keep.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, signal);
    }
    posix_spawnattr_setsigdefault(&attributes, &stops);
    // The signal set above has no effect without this flag.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int result = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

// A limit of 0 skips the loop and kills the child at once. A child ended by a signal also gives
// -1, so that value alone does not prove a time-out.
int WaitForExit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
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

namespace {
// Key events of their own times, 10 ms apart: SDL takes a release followed within 2 ms by a press
// of the same key for the keyboard's auto-repeat and drops the press, which events all stamped 0
// always are.
Time NextKeyTime() {
    // Shared by all displays and windows; fetch_add returns the old value, so the first event gets
    // 10 and the next 20, even across threads.
    static std::atomic<Time> last{0};
    return last.fetch_add(10) + 10;
}

// Only queues the event in Xlib's buffer; the caller has to flush.
void QueueKey(Display* display, Window window, KeySym key, bool down) {
    XEvent e{};
    e.xkey.time = NextKeyTime();
    e.xkey.type = down ? KeyPress : KeyRelease;
    e.xkey.display = display;
    e.xkey.window = window;
    e.xkey.root = DefaultRootWindow(display);
    e.xkey.keycode = XKeysymToKeycode(display, key);
    e.xkey.same_screen = True;
    XSendEvent(display, window, True, down ? KeyPressMask : KeyReleaseMask, &e);
}
} // namespace

void SendKey(Display* display, Window window, KeySym key, bool down) {
    QueueKey(display, window, key, down);
    XFlush(display);
}

void PressKey(Display* display, Window window, KeySym key) {
    QueueKey(display, window, key, true);
    QueueKey(display, window, key, false);
    XFlush(display);
}

// This only asks: the program decides whether to close, so its end has to be awaited separately.
// With an empty event mask the server delivers the message to the client that created the window.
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

// Takes effect only once installed with XSetErrorHandler; Xlib's default handler would end the
// test process. Xlib ignores the returned value.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

} // namespace EntryTest
