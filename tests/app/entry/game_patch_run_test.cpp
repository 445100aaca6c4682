#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/entry/entry.h"
#include "support/wait_until.h"
#include "zeph_process.h"
#include "x_screen.h"
#include <X11/keysym.h>

namespace {

// mov edi, 0; jmp [rip + the _exit slot]
const std::vector<std::uint8_t> kExitAtOnce{0xBF, 0, 0, 0, 0, 0xFF, 0x25, 0xE5, 0x1F, 0, 0};

// A site of another build ends the start in play mode with the installer's or the batch's message,
// in the start-up's error box; the scripted answer takes the box at once, which then goes to the
// log and stderr, and the run ends with 1. The diagnostic modes install no patch and run the same
// executable.
TEST(GamePatchRun, AnotherBuildsBytesEndThePlayStart) {
    const EntryTest::OwnXvfb server;
    if (server.name().empty()) {
        GTEST_SKIP() << "needs Xvfb";
    }
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const auto exe = EntryTest::InstallCopy(install.path());
    struct Case {
        const char* name;
        std::uint64_t rva;
        const char* message;
    } cases[] = {
        {"frame update prologue", 0x1ea671, "Engine prologue at RVA 0x1ea670 does not match EBOOT"},
        {"the height the UI is scaled by", 0x356F70, "Patch original bytes do not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto game = games.path() / c.name;
        EntryTest::WritePlayableGame(game, kExitAtOnce, [&](std::vector<std::uint8_t>& code) { code[c.rva] ^= 0x01; });
        const auto errors = games.path() / (std::string(c.name) + ".err");
        const pid_t pid = EntryTest::StartOnDisplay(exe, game, server.name(), {"ZEPH_PROMPT_ANSWER=1"}, {}, errors);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(EntryTest::WaitForExit(pid, std::chrono::seconds(120)), 1);
        const auto log_path = game / "_ostrevel_" / "zeph.log";
        const std::string log = TestSupport::TempDir::Read(log_path);
        const std::string box = std::string(Zeph::kGameTitle) + ": Error starting the game\n\n" + c.message;
        EXPECT_NE(log.find(std::string("STARTUP: ") + c.message), std::string::npos) << log;
        EXPECT_NE(log.find(box), std::string::npos) << log;
        EXPECT_EQ(log.find("RUNTIME_GAME_EXIT"), std::string::npos) << log;
        const std::string err = TestSupport::TempDir::Read(errors);
        EXPECT_NE(err.find(box), std::string::npos) << err;

        std::filesystem::remove(log_path);
        const EntryTest::Outcome inspect = EntryTest::RunProcess(exe, {"--inspect", "--game-dir", game.string()});
        EXPECT_EQ(inspect.exit_code, 0) << inspect.err;
        const EntryTest::Outcome validate =
            EntryTest::RunProcess(exe, {"--validate-runtime", "--game-dir", game.string()});
        const std::string validated = TestSupport::TempDir::Read(log_path);
        EXPECT_EQ(validated.find("STARTUP: "), std::string::npos) << validated;
        EXPECT_NE(validated.find("RUNTIME_GAME_EXIT"), std::string::npos) << validate.err << validated;
    }
}

// The mapped children of the root with their widths (there is no window manager on Xvfb).
std::vector<std::pair<Window, int>> Viewable(Display* display) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<std::pair<Window, int>> windows;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
        return windows;
    }
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(display, children[i], &a) != 0 && a.map_state == IsViewable) {
            windows.emplace_back(children[i], a.width);
        }
    }
    if (children) {
        XFree(children);
    }
    return windows;
}

// Without a scripted answer the box is shown, with the game window (as wide as the screen or
// wider) gone from the screen first; its OK ends the run with 1.
TEST(GamePatchRun, TheErrorBoxStandsAloneOnTheScreen) {
    const EntryTest::OwnXvfb server;
    Display* display = server.name().empty() ? nullptr : XOpenDisplay(server.name().c_str());
    if (display == nullptr) {
        GTEST_SKIP() << "needs Xvfb";
    }
    XSetErrorHandler(&EntryTest::IgnoreXError);
    TestSupport::TempDir install;
    TestSupport::TempDir games;
    const auto exe = EntryTest::InstallCopy(install.path());
    const auto game = games.path() / "game";
    EntryTest::WritePlayableGame(game, kExitAtOnce, [](std::vector<std::uint8_t>& code) { code[0x1ea671] ^= 0x01; });
    const pid_t pid = EntryTest::StartOnDisplay(exe, game, server.name());
    ASSERT_GT(pid, 0);
    const int screen = DisplayWidth(display, DefaultScreen(display));
    // The box: the one window narrower than the screen.
    std::optional<Window> box;
    std::vector<std::pair<Window, int>> windows;
    TestSupport::WaitUntil(
        [&] {
            windows = Viewable(display);
            for (const auto& [window, width] : windows) {
                if (width < screen) {
                    box = window;
                }
            }
            return box.has_value();
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(box) << "no error box";
    EXPECT_TRUE(std::none_of(windows.begin(), windows.end(), [&](const auto& w) { return w.second >= screen; }))
        << "the game window is still on the screen";
    EntryTest::PressKey(display, *box, XK_Return);
    EXPECT_EQ(EntryTest::WaitForExit(pid, std::chrono::seconds(120)), 1);
    XCloseDisplay(display);
}

} // namespace
