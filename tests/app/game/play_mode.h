#pragma once
// The synthetic game's play-mode runs: an X screen of its own (Xvfb) and a copy of the runtime
// installed for the test. Include after the other headers: it brings in Xlib.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "scene.h"
#include "synthetic_game.h"
#include "zeph_process.h"

#include "x_screen.h"
#include <X11/keysym.h>

namespace GameTest {

inline constexpr std::chrono::seconds kRunLimit{120};
// The hang guard of every wait for what a run shows or logs: a loaded machine may take long, a
// run that never shows it would wait for ever.
inline constexpr std::chrono::seconds kWaitLimit{90};
// More frames than a run plays before its test, having seen what it needs, ends it.
inline constexpr std::uint32_t kEndless = 100'000'000;

// Polls `ready` until it holds; false once `limit` passed without it.
inline bool WaitUntil(const std::function<bool()>& ready, std::chrono::seconds limit = kWaitLimit) {
    return TestSupport::WaitUntil(ready, limit);
}

// Until the game's log holds each of `parts`; false after the hang guard. The run needs --debug,
// which writes the log as it goes.
inline bool WaitForLog(const std::filesystem::path& game, const std::vector<std::string>& parts) {
    return WaitUntil([&] {
        const std::string log = GameLog(game);
        for (const std::string& part : parts) {
            if (log.find(part) == std::string::npos) {
                return false;
            }
        }
        return true;
    });
}

// The window's pixels the expected picture decides (edges aside) that the screen shows otherwise.
struct Comparison {
    std::size_t compared = 0;
    std::size_t differing = 0;
    std::string first;
};

// `screen` against the picture of `frame` in a window placed as `a`; with `triangle`, the triangle
// shows in that colour; with `heavy`, the heavy scene's tiles show beside it.
inline Comparison CompareWithExpected(const EntryTest::Screen& screen, const XWindowAttributes& a, std::uint32_t frame,
                                      bool held, std::optional<Rgb> triangle = std::nullopt, bool heavy = false) {
    Comparison c;
    const auto w = static_cast<std::uint32_t>(a.width);
    const auto h = static_cast<std::uint32_t>(a.height);
    // Every fourth pixel each way: thin features of the picture are wider than that.
    for (std::uint32_t y = 0; y < h; y += 4) {
        for (std::uint32_t x = 0; x < w; x += 4) {
            const int sx = a.x + static_cast<int>(x);
            const int sy = a.y + static_cast<int>(y);
            if (sx < 0 || sy < 0 || sx >= screen.width || sy >= screen.height) {
                continue;
            }
            Expected e = ExpectedPixel(frame, held, w, h, x, y, heavy);
            if (e.edge) {
                continue;
            }
            if (triangle && e.colour == (held ? kHeld : kTriangle)) {
                e.colour = *triangle;
            }
            const std::uint8_t* p = &screen.rgb[(static_cast<std::size_t>(sy) * screen.width + sx) * 3];
            const int expected[3] = {e.colour.r, e.colour.g, e.colour.b};
            ++c.compared;
            bool same = true;
            for (int k = 0; k < 3; ++k) {
                same = same && std::abs(p[k] - expected[k]) <= 8;
            }
            if (!same && c.differing++ == 0) {
                c.first = fmt::format("({}, {}) of {}x{}: {:02x}{:02x}{:02x}, expected {:02x}{:02x}{:02x}", x, y, w, h,
                                      p[0], p[1], p[2], expected[0], expected[1], expected[2]);
            }
        }
    }
    return c;
}

// The screen now against the picture of `frame` in `window`, wherever the window now is.
inline Comparison CompareWithExpected(Display* display, Window window, std::uint32_t frame, bool held,
                                      std::optional<Rgb> triangle = std::nullopt, bool heavy = false) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display, window, &a) == 0) {
        return {0, 0, "no window attributes"};
    }
    return CompareWithExpected(EntryTest::CaptureScreen(display), a, frame, held, triangle, heavy);
}

class PlayMode : public testing::Test {
protected:
    void SetUp() override {
        display_ = server_.name().empty() ? nullptr : XOpenDisplay(server_.name().c_str());
        if (!display_) {
            GTEST_SKIP() << "needs Xvfb";
        }
        XSetErrorHandler(&EntryTest::IgnoreXError);
        exe_ = EntryTest::InstallCopy(install_.path());
    }
    void TearDown() override { CloseDisplay(); }
    // The test's own connection, closed before its server goes away.
    void CloseDisplay() {
        if (display_) {
            XCloseDisplay(display_);
            display_ = nullptr;
        }
    }

    pid_t Start(const std::filesystem::path& game, const std::vector<std::string>& env = {},
                const std::vector<std::string>& options = {}) {
        return EntryTest::StartOnDisplay(exe_, game, server_.name(), env, options);
    }
    // The game's window once it shows; empty after the hang guard.
    std::optional<Window> WaitForWindow() {
        std::optional<Window> window;
        WaitUntil([&] {
            window = EntryTest::FindTopWindow(display_);
            return window.has_value();
        });
        return window;
    }
    // Until the game's triangle is at the screen's centre: until its programs are built a loaded
    // machine draws nothing. False when it never came.
    bool WaitForTriangle() { return WaitForCentre([](Rgb c) { return Near(c, kTriangle); }); }
    // Until the screen's centre shows `colour`'s red and green; false when it never did.
    bool WaitForCentre(Rgb colour) { return WaitForCentre([colour](Rgb c) { return Near(c, colour); }); }
    // Until the game's frame shows (its clear colour in the top left corner, where the turning
    // triangle never reaches) with the triangle, whatever colour its programs give it, over the
    // screen's centre: the game's draw has its programs then. False when it never did.
    bool WaitForDrawnCentre() {
        return WaitForCentre([](Rgb c) { return !Near(c, kClear) && !Near(c, kBorder); }, true);
    }
    bool WaitForCentre(const std::function<bool(Rgb)>& shows, bool inFrame = false) {
        return WaitUntil([&] {
            const EntryTest::Screen screen = EntryTest::CaptureScreen(display_);
            const auto at = [&](int x, int y) {
                const std::size_t i = (static_cast<std::size_t>(y) * screen.width + x) * 3;
                return Rgb{screen.rgb[i], screen.rgb[i + 1], screen.rgb[i + 2]};
            };
            if (screen.width < 16 || screen.height < 16 ||
                screen.rgb.size() < static_cast<std::size_t>(screen.width) * screen.height * 3) {
                return false;
            }
            return shows(at(screen.width / 2, screen.height / 2)) && (!inFrame || Near(at(5, 5), kClear));
        });
    }
    // Red and green within 24 of `b`'s.
    static bool Near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 24 && std::abs(a.g - b.g) <= 24; }
    // Held until the game ends: on a loaded machine a short press can fall between the frames
    // that read the pad.
    void HoldOptions(Window window) { EntryTest::SendKey(display_, window, XK_Return, true); }
    // Ends a game the test has seen enough of (one of kEndless frames): options, held on the top
    // window until the game has ended, and the checks of a clean exit. The press is made again
    // every second, on whatever window is then on top: one that reached a passing first window,
    // or the runtime before it took input, is lost.
    void EndGame(pid_t pid, const std::filesystem::path& game) {
        int status = 0;
        int polls = 0;
        const bool ended = WaitUntil(
            [&] {
                if (polls++ % 20 == 0) {
                    if (const std::optional<Window> window = EntryTest::FindTopWindow(display_)) {
                        EntryTest::SendKey(display_, *window, XK_Return, false);
                        HoldOptions(*window);
                    }
                }
                return ::waitpid(pid, &status, WNOHANG) == pid;
            },
            kRunLimit);
        if (!ended) {
            EntryTest::WaitForExit(pid, std::chrono::seconds(0));
        }
        ExpectCleanEnd(ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, game);
    }
    static void ExpectCleanExit(pid_t pid, const std::filesystem::path& game) {
        ExpectCleanEnd(EntryTest::WaitForExit(pid, kRunLimit), game);
    }
    static void ExpectCleanEnd(int exit_code, const std::filesystem::path& game) {
        const std::string log = GameLog(game);
        EXPECT_EQ(exit_code, 0) << log;
        EXPECT_NE(log.find("RUNTIME_GAME_EXIT status=0"), std::string::npos) << log;
        EXPECT_EQ(EntryTest::BoundaryLine(log), "") << log;
    }

    // Plays a --debug start of `game` until the log it writes holds each of `parts` and its
    // triangle is drawn (its draws have then compiled what they ask for), then ends it.
    void PlayUntilLogged(const std::filesystem::path& game, const std::vector<std::string>& parts,
                         const std::vector<std::string>& env = {}) {
        const std::size_t before = GameLog(game).size();
        const pid_t pid = Start(game, env, {"--debug"});
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(WaitUntil([&] {
            const std::string log = GameLog(game);
            for (const std::string& part : parts) {
                if (log.size() <= before || log.find(part, before) == std::string::npos) {
                    return false;
                }
            }
            return true;
        })) << GameLog(game).substr(before);
        EXPECT_TRUE(WaitForDrawnCentre()) << GameLog(game).substr(before);
        EndGame(pid, game);
    }

    EntryTest::OwnXvfb server_;
    Display* display_ = nullptr;
    TestSupport::TempDir install_;
    TestSupport::TempDir games_;
    std::filesystem::path exe_;
};

} // namespace GameTest
