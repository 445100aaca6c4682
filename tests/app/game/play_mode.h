#pragma once
// The synthetic game's play-mode runs: an X screen of its own (Xvfb) and a copy of the runtime
// installed for the test. Include after the other headers: it brings in Xlib.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "scene.h"
#include "synthetic_game.h"
#include "zeph_process.h"

#include "x_screen.h"
#include <X11/keysym.h>

namespace GameTest {

inline constexpr std::chrono::seconds kRunLimit{120};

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
    // The game's window once it shows, empty after 30 s.
    std::optional<Window> WaitForWindow() {
        std::optional<Window> window;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && !window) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            window = EntryTest::FindTopWindow(display_);
        }
        return window;
    }
    // Until the game's triangle is at the screen's centre, at most a minute: until its programs
    // are built a loaded machine draws nothing. False when it never came.
    bool WaitForTriangle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const EntryTest::Screen screen = EntryTest::CaptureScreen(display_);
            const std::size_t centre =
                (static_cast<std::size_t>(screen.height / 2) * screen.width + screen.width / 2) * 3;
            if (screen.rgb.size() > centre + 2 && std::abs(screen.rgb[centre] - kTriangle.r) <= 24 &&
                std::abs(screen.rgb[centre + 1] - kTriangle.g) <= 24) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Held until the game ends: on a loaded machine a short press can fall between the frames
    // that read the pad.
    void HoldOptions(Window window) { EntryTest::SendKey(display_, window, XK_Return, true); }
    static void ExpectCleanExit(pid_t pid, const std::filesystem::path& game) {
        const int exit_code = EntryTest::WaitForExit(pid, kRunLimit);
        const std::string log = GameLog(game);
        EXPECT_EQ(exit_code, 0) << log;
        EXPECT_NE(log.find("RUNTIME_GAME_EXIT status=0"), std::string::npos) << log;
        EXPECT_EQ(EntryTest::BoundaryLine(log), "") << log;
    }

    EntryTest::OwnXvfb server_;
    Display* display_ = nullptr;
    TestSupport::TempDir install_;
    TestSupport::TempDir games_;
    std::filesystem::path exe_;
};

} // namespace GameTest
