// A blocking message during play as the player meets it: the game's save memory cannot be set up
// (a file stands where its folder goes), and the runtime tells the player in the game's own
// overlay, over the frame, where Enter answers it and the game's call returns; no window of its
// own opens beside the game's.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "synthetic_game.h"

#include "play_mode.h"

namespace {

namespace fs = std::filesystem;

// Mapped windows on the screen wider than 50 pixels: the game's, and any box beside it.
int TopWindows(Display* display) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    int mapped = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(display, children[i], &a) != 0 && a.map_state == IsViewable && a.width > 50) {
                ++mapped;
            }
        }
        XFree(children);
    }
    return mapped;
}

class SaveMemoryMessage : public GameTest::PlayMode {};

TEST_F(SaveMemoryMessage, ShowsInTheGamesOverlayWhereEnterAnswersIt) {
    const fs::path game = games_.path() / "game";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error, std::nullopt, GameTest::FrameTimes::Off,
                                    {.saveMemory = true}))
        << error;
    fs::create_directories(game / "_ostrevel_" / "saves");
    std::ofstream(game / "_ostrevel_" / "saves" / "sce_sdmemory") << "not a folder";
    const pid_t pid = Start(game, {}, {"--debug"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(GameTest::WaitForLog(game, {"DIALOG_TRACE message draw mode=1"})) << GameTest::GameLog(game);
    const std::optional<Window> window = WaitForWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(TopWindows(display_), 1) << "a box beside the game's window";
    EXPECT_EQ(GameTest::GameLog(game).find("save memory setup "), std::string::npos) << "the call did not wait";
    // Held until the game's call has returned: one frame reads the press.
    EntryTest::SendKey(display_, *window, XK_Return, true);
    EXPECT_TRUE(GameTest::WaitForLog(game, {"save memory setup "})) << GameTest::GameLog(game);
    EntryTest::SendKey(display_, *window, XK_Return, false);
    EXPECT_EQ(TopWindows(display_), 1);
    EndGame(pid, game);
}

} // namespace
