#pragma once
// The runtime on an X screen of its own, as the window tests drive it: started with that screen
// as its display, its top window found, keys and a close request sent, the screen read back.
// Include last: Xlib's macros (None, Bool, Status) break headers included after it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace EntryTest {

struct Screen {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// The whole screen as RGB bytes, row by row; empty when it cannot be read.
Screen CaptureScreen(Display* display);
// Pixels whose channels differ by more than 24 in any of the three.
std::size_t DifferingPixels(const Screen& a, const Screen& b);
// The caption, texts and buttons of a prompt light thousands of pixels; a black screen, or the
// near-black backdrop alone, none.
bool Drawn(const Screen& screen);
// A drawn shot that the next one matches within `tolerance` (the emblem's glow pulses), taken
// once a top window is up and the screen differs from `unlike` by more; nothing after 90 s.
std::optional<Screen> SteadyShot(Display* display, std::size_t tolerance, const Screen* unlike = nullptr);
// Compares `shot` with the stored image within `tolerance` pixels, as gtest expectations (the
// image is remade first under ZEPH_REMAKE_SCREENSHOTS; look at it before committing it).
void ExpectStored(const Screen& shot, const std::string& stored_path, std::size_t tolerance);
// A mapped child of the root wider than 50 pixels (there is no window manager on Xvfb).
std::optional<Window> FindTopWindow(Display* display);
// `zeph [options] --game-dir game` on `display`, its standard error written to `errors` (by
// default discarded) and the stop signals at their default actions (whatever this process
// inherited); the test's own display and prompt-answer variables are not passed on, and `extraEnv`
// ("NAME=value") replaces what it names.
pid_t StartOnDisplay(const std::filesystem::path& program, const std::filesystem::path& game,
                     const std::string& display, const std::vector<std::string>& extraEnv = {},
                     const std::vector<std::string>& options = {},
                     const std::filesystem::path& errors = "/dev/null");
// The exit code, or -1 after `limit` (the child is then killed).
int WaitForExit(pid_t pid, std::chrono::seconds limit);
void SendKey(Display* display, Window window, KeySym key, bool down);
// A press and its release in one flush: the window may be gone before a later request.
void PressKey(Display* display, Window window, KeySym key);
// What the window manager's close button sends.
void CloseWindow(Display* display, Window window);
// An X error handler that ignores the error: a window gone between a search and a send is the
// run's exit, seen by its exit code.
int IgnoreXError(Display*, XErrorEvent*);

} // namespace EntryTest
