/*
 * Drives the trophy browser overlay frame by frame with simulated keys, mouse clicks, display
 * sizes and time steps, then checks the state left in the shared TheBrowser() object. Input only
 * sets what the next Step sees, so the tests alternate between the two. The unlock state comes
 * from g_mask through a callback installed in SetUp, and a changed mask, language or display size
 * is picked up by a later Step without reopening. Browser state outlives a test, so SetUp resets
 * it before each one.
 */
#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "app/overlay_screens/trophies_ui.h"
#include "app/translation/translate.h"
#include "orbis/core/file_sys/fs.h"
#include "overlay_fixture.h"
#include "support/temp_dir.h"
#include "support/trophy_package.h"

namespace {

using namespace Zeph;
using namespace Zeph::TrophiesUi;
using OverlayFixture::Key;
using OverlayFixture::Step;

// Bit n stands for trophy n; all ones means the unlock state is unknown, and 0 means everything is
// locked.
u64 g_mask = 0;

class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        OverlayFixture::Start();
        g_mask = 0;
        SetUnlockMaskSource([] { return g_mask; });
        Browser& b = TheBrowser();
        b.shown = false;
        b.closing = false;
        b.sortMode = SortMode::ByRarity;
        for (auto& bytes : b.gradeIconBytes) {
            bytes.clear();
        }
        for (u32 g = 0; g < 4; ++g) {
            b.gradeIcons[g] = {};
            b.pendingGradeIcons[g] = {};
        }
        b.loadedIconPixels = b.iconPixels = 0;
    }
    void TearDown() override {
        // Unmounting here, not in the one test that mounts /app0, also covers an assertion that
        // ends that test early.
        Core::FileSys::GetMountTable().Unmount("/app0");
        SetUnlockMaskSource(nullptr);
        OverlayFixture::Stop();
    }
    static Browser& B() { return TheBrowser(); }
    static std::vector<u32> Order() {
        std::vector<u32> order;
        for (const ListEntry& e : B().entries) {
            order.push_back(e.number);
        }
        return order;
    }
    // The key is down for one frame and up for the next, so two calls with the same key count as
    // two presses.
    static void Press(SDL_Scancode code) {
        Key(code, true);
        Step();
        Key(code, false);
        Step();
    }
    // The browser takes input only once armed, here after two frames with no key held. A failed
    // ASSERT leaves just this helper, and the calling test runs on.
    static void OpenArmed() {
        OpenBrowserForTest();
        Step();
        Step();
        ASSERT_TRUE(B().inputArmed);
    }
    static ImGuiWindow* ListWindow() {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            // ImGui keeps windows that are no longer drawn and puts the parent's name into a
            // child's name, hence the Active check and the substring search. A null result means
            // the list was not drawn.
            if (std::string_view(w->Name).find("##TrophyList") != std::string_view::npos && w->Active) {
                return w;
            }
        }
        return nullptr;
    }
};

TEST_F(BrowserTest, RarityOrderThenNameOrderKeepingTheSelectedTrophy) {
    OpenArmed();
    // Platinum comes first, then gold 30 to 34, silver 19 to 29 and bronze 1 to 18, by number
    // within a grade.
    std::vector<u32> rarity = {0, 30, 31, 32, 33, 34};
    for (u32 n = 19; n <= 29; ++n) rarity.push_back(n);
    for (u32 n = 1; n <= 18; ++n) rarity.push_back(n);
    EXPECT_EQ(Order(), rarity);

    // Trophy 19 is the seventh row; the toggle keeps it selected at its new place.
    for (int i = 0; i < 6; ++i) {
        Press(SDL_SCANCODE_DOWN);
    }
    ASSERT_EQ(B().entries[B().selection].number, 19u);
    Press(SDL_SCANCODE_RETURN);
    EXPECT_EQ(B().sortMode, SortMode::ByName);
    EXPECT_EQ(B().entries[B().selection].number, 19u);

    // The hidden entries share one name and stand together in trophy-number order.
    const std::vector<u32> hidden = {1, 2, 4, 5, 6, 7, 8, 9, 10, 20, 21, 22, 23, 24, 25, 34};
    const std::vector<u32> order = Order();
    EXPECT_EQ(std::vector<u32>(order.begin(), order.begin() + 16), hidden);
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(B().entries[i].name, "Hidden Trophy");
        EXPECT_EQ(B().entries[i].state, Hidden);
    }
    // The comparison is strict because the revealed names all differ. Byte order puts "Trophy 29"
    // before "Trophy 3", and that before "Trophy 30".
    for (size_t i = 17; i < order.size(); ++i) {
        EXPECT_LT(B().entries[i - 1].name, B().entries[i].name) << "byte order of the names";
    }

    // Unlocking a hidden trophy while open shows its own name and moves it; the position stays.
    const s32 position = B().selection;
    // Trophy 19 stands in row 25 here. Once 34 leaves the hidden block, 19 moves up to row 24, so
    // the unchanged position 25 then holds trophy 26.
    g_mask = u64{1} << 34;
    Step();
    EXPECT_EQ(B().selection, position);
    const auto it = std::find_if(B().entries.begin(), B().entries.end(), [](const ListEntry& e) { return e.number == 34; });
    EXPECT_EQ(it->name, "Trophy 34");
    EXPECT_EQ(it->state, Unlocked);
    EXPECT_GT(it - B().entries.begin(), 15);
}

TEST_F(BrowserTest, ALanguageChangeWhileOpenRenamesAndResortsInTheNextFrame) {
    OpenArmed();
    Press(SDL_SCANCODE_SPACE);
    ASSERT_EQ(B().sortMode, SortMode::ByName);
    UiLanguage = 2;
    Step();
    const std::string hidden = Translate(2, "Hidden Trophy");
    // If the translation equalled the English text, the name check below would pass without any
    // renaming.
    ASSERT_NE(hidden, "Hidden Trophy");
    const auto it = std::find_if(B().entries.begin(), B().entries.end(), [](const ListEntry& e) { return e.number == 1; });
    EXPECT_EQ(it->name, hidden);
    // std::is_sorted accepts equal neighbours, which the entries sharing the hidden name need.
    EXPECT_TRUE(std::is_sorted(B().entries.begin(), B().entries.end(),
                               [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; }));
    UiLanguage = 0;
}

TEST_F(BrowserTest, TheOpeningEnterDoesNotToggleUntilReleased) {
    Key(SDL_SCANCODE_RETURN, true);
    OpenBrowserForTest();
    // One frame more than OpenArmed needs, so it is the held key that keeps the input unarmed.
    for (int i = 0; i < 3; ++i) {
        Step();
    }
    EXPECT_FALSE(B().inputArmed);
    EXPECT_EQ(B().sortMode, SortMode::ByRarity);
    Key(SDL_SCANCODE_RETURN, false);
    Step();
    EXPECT_TRUE(B().inputArmed);
    EXPECT_EQ(B().sortMode, SortMode::ByRarity);
    Press(SDL_SCANCODE_KP_ENTER);
    EXPECT_EQ(B().sortMode, SortMode::ByName);
}

TEST_F(BrowserTest, KeysMoveByRowAndPageWithinTheList) {
    OpenArmed();
    const s32 rows = B().visibleRows;
    ASSERT_GT(rows, 1);
    Press(SDL_SCANCODE_UP);
    EXPECT_EQ(B().selection, 0) << "up at the top";
    Press(SDL_SCANCODE_PAGEDOWN);
    EXPECT_EQ(B().selection, rows);
    Press(SDL_SCANCODE_S);
    EXPECT_EQ(B().selection, rows + 1);
    // From row rows + 1, ten pages reach the last row when at least three rows fit: 4 + 30 = 34.
    for (int i = 0; i < 10; ++i) {
        Press(SDL_SCANCODE_PAGEDOWN);
    }
    EXPECT_EQ(B().selection, 34) << "stops at the last row";
    Press(SDL_SCANCODE_DOWN);
    EXPECT_EQ(B().selection, 34);
    Press(SDL_SCANCODE_PAGEUP);
    EXPECT_EQ(B().selection, 34 - rows);
    Press(SDL_SCANCODE_W);
    EXPECT_EQ(B().selection, 33 - rows);
    // The selected row stays in view.
    ImGuiWindow* list = ListWindow();
    ASSERT_NE(list, nullptr);
    const float top = static_cast<float>(B().selection) * B().rowPitch;
    EXPECT_LE(list->Scroll.y, top);
    // The pitch includes the gap below a row, round(0.42 * 19.2) = 8 pixels, which may lie outside
    // the view.
    EXPECT_GE(list->Scroll.y + list->Size.y, top + B().rowPitch - std::round(0.42f * 19.2f));
}

TEST_F(BrowserTest, AClickSelectsARowAndAClickBetweenRowsSelectsNothing) {
    OpenArmed();
    ImGuiWindow* list = ListWindow();
    ASSERT_NE(list, nullptr);
    const float pitch = B().rowPitch;
    const float sp = std::round(0.42f * 19.2f);
    // Offsets from the top of the unscrolled list, clicked in order: just inside row 2, then the
    // middle of the gap below it, which must leave 2 selected, then inside row 1.
    struct Case {
        float y;
        s32 selection;
    } cases[] = {{2 * pitch + 1, 2}, {3 * pitch - sp / 2, 2}, {pitch + pitch / 2, 1}};
    for (const Case& c : cases) {
        OverlayFixture::g_mouse = {list->Pos.x + 40, list->Pos.y + c.y};
        OverlayFixture::Mouse(true);
        Step();
        OverlayFixture::Mouse(false);
        Step();
        EXPECT_EQ(B().selection, c.selection) << c.y;
        EXPECT_EQ(B().sortMode, SortMode::ByRarity) << "a click only selects";
        EXPECT_FALSE(B().closing);
    }
}

TEST_F(BrowserTest, UnknownUnlockStateShowsUnavailableWithBackOnly) {
    g_mask = ~0ull;
    OpenArmed();
    EXPECT_EQ(ListWindow(), nullptr);
    Press(SDL_SCANCODE_RETURN);
    EXPECT_EQ(B().sortMode, SortMode::ByRarity) << "no sort";
    g_mask = 0;
    Step();
    EXPECT_NE(ListWindow(), nullptr) << "the list once the state is known";
}

TEST_F(BrowserTest, EscapeClosesOnlyOnceReleased) {
    OpenArmed();
    EXPECT_EQ(Overlay::InputCaptureCount.load(), 1);
    OpenBrowserForTest(); // the menu entry again while up
    EXPECT_EQ(Overlay::InputCaptureCount.load(), 1);
    Key(SDL_SCANCODE_ESCAPE, true);
    // While Escape is held the browser is closing but still shown and still capturing, so the
    // key's release also lands in the overlay.
    for (int i = 0; i < 3; ++i) {
        Step();
    }
    EXPECT_TRUE(B().closing);
    EXPECT_TRUE(B().shown.load());
    EXPECT_TRUE(Overlay::IsBusy());
    EXPECT_EQ(Overlay::InputCaptureCount.load(), 1);
    Key(SDL_SCANCODE_ESCAPE, false);
    Step();
    EXPECT_FALSE(B().shown.load());
    EXPECT_EQ(Overlay::InputCaptureCount.load(), 0);
    Step();
    EXPECT_FALSE(Overlay::IsBusy());
}

TEST_F(BrowserTest, ResizeSwapsInBadgesAtTheNewSizeOnceTheSizeIsSteady) {
    TestSupport::TempDir game;
    TestSupport::WriteTrophyPackage(game.path());
    Core::FileSys::GetMountTable().Mount(game.path(), "/app0", true);
    OpenArmed();
    Step();
    for (u32 g = 0; g < 4; ++g) {
        ASSERT_FALSE(B().gradeIconBytes[g].empty()) << g;
        ASSERT_TRUE(B().gradeIcons[g].Ready()) << g;
        EXPECT_EQ(B().gradeIcons[g].Width(), 52) << "2.7 units of 19.2 pixels";
    }
    // Two size changes 0.05 s apart; the badges follow 0.12 s after the last.
    const struct {
        float w, h;
        s32 width; // of the badges drawn after the step
    } steps[] = {{1600, 900, 52}, {1280, 720, 52}, {1280, 720, 52}, {1280, 720, 52},
                 {1280, 720, 52}, {1280, 720, 52}, {1280, 720, 35}};
    // The 1600 by 900 size lasts one step and never gets badges of its own. By the fifth step 1280
    // by 720 has held for 0.15 s, yet the old badges stay through the sixth, until the new ones
    // can replace them. The new width is 2.7 * 12.8 = 34.56, rounded to 35.
    for (const auto& s : steps) {
        OverlayFixture::g_display = {s.w, s.h};
        Step(0.05f);
        for (u32 g = 0; g < 4; ++g) {
            ASSERT_TRUE(B().gradeIcons[g].Ready()) << "never an empty box";
        }
        EXPECT_EQ(B().gradeIcons[0].Width(), s.width) << s.w;
    }
}

} // namespace
