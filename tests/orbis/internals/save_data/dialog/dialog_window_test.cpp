// The dialog's window in simulated UI frames: keys pressed for one frame or held for many, a fake
// clock for the linger, saves on disk for the slot actions.
#include <functional>

#include <SDL_events.h>
#include <SDL_scancode.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "dialog_fixture.h"
#include "support/log_capture.h"
#include "orbis/internals/save_data/dialog/slot_list.h"
#include "ui/input_tracker.h"
#include "ui/widget_kit.h"

namespace DialogTest {
namespace {

namespace Codes = Libraries::CommonDialog;

// Kept outside the fixture because HeadlessFrame and FakeNow are handed over as plain function
// pointers and cannot reach its members. SetUp puts both values back for every test.
ImVec2 g_display{1920, 1080};
s64 g_now = 0;

// Takes the place of a platform backend: Dear ImGui needs a display size and a time step before
// each frame. Its own time moves 1/60 s per frame, while the dialog's clock stands still until a
// test moves g_now.
void HeadlessFrame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = g_display;
    io.DeltaTime = 1.0f / 60.0f;
}

s64 FakeNow() {
    return g_now;
}

// Draws the dialog through the overlay without a screen. Within the tests the name Window means
// this class, so the dialog's own Window() has to be called by its full name.
class Window : public DialogFixture {
protected:
    void SetUp() override {
        DialogFixture::SetUp();
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Keeps Dear ImGui from reading or writing a settings file, which would carry state from
        // one run to the next.
        io.IniFilename = nullptr;
        // As the main window makes it: keyboard and pad both navigate.
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad | ImGuiConfigFlags_NavEnableKeyboard;
        io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
        // Maps the library's keys to SDL scancodes, so a test sets KeysDown by scancode and both
        // keyboard navigation and code that reads scancodes see the same press.
        io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
        io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
        io.KeyMap[ImGuiKey_Delete] = SDL_SCANCODE_DELETE;
        io.KeyMap[ImGuiKey_Insert] = SDL_SCANCODE_INSERT;
        io.KeyMap[ImGuiKey_UpArrow] = SDL_SCANCODE_UP;
        io.KeyMap[ImGuiKey_DownArrow] = SDL_SCANCODE_DOWN;
        io.KeyMap[ImGuiKey_KeyPadEnter] = SDL_SCANCODE_KP_ENTER;
        io.KeyMap[ImGuiKey_Space] = SDL_SCANCODE_SPACE;
        io.KeyMap[ImGuiKey_LeftArrow] = SDL_SCANCODE_LEFT;
        io.KeyMap[ImGuiKey_RightArrow] = SDL_SCANCODE_RIGHT;
        io.KeyMap[ImGuiKey_Tab] = SDL_SCANCODE_TAB;
        unsigned char* pixels;
        int w, h;
        // Asking for the pixels builds the font atlas. Without a renderer nothing else does it,
        // and Dear ImGui refuses to start a frame with an atlas that was not built. The pixels
        // themselves are not used.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        Zeph::Overlay::SetFrameBackend({&HeadlessFrame});
        g_display = {1920, 1080};
        g_now = 1'000'000'000;
        SetClockForTest(&FakeNow);
        opened_ = false;
        // Records the folder instead of opening it. The lambda captures nothing, which is why
        // revealed_ and opened_ are static; opened_ is the answer the host would give.
        SetRevealFolderForTest([](const std::string& path) {
            revealed_ = path;
            return opened_;
        });
        revealed_.clear();
        Ready();
    }
    void TearDown() override {
        // The dialog and the overlay are reset while the Dear ImGui context still exists; the
        // context goes next and the base fixture last, the reverse of SetUp.
        Libraries::SaveData::Dialog::ResetForTest();
        SetRevealFolderForTest(nullptr);
        Zeph::Overlay::ResetForTest();
        ImGui::DestroyContext();
        DialogFixture::TearDown();
    }

    void Frame() { Zeph::Overlay::DrawFrame(); }
    // The key is down for one frame, then up for one.
    void Press(int scancode) {
        // The frame with the key up matters as much as the first: without it, two presses of the
        // same key in a row would look like one long hold.
        ImGui::GetIO().KeysDown[scancode] = true;
        Frame();
        ImGui::GetIO().KeysDown[scancode] = false;
        Frame();
    }
    void PressPad(ImGuiNavInput input) {
        ImGui::GetIO().NavInputs[input] = 1.0f;
        Frame();
        ImGui::GetIO().NavInputs[input] = 0.0f;
        Frame();
    }
    // A save dialog over two saves with the new-save row, the first save selected.
    void OpenSaveList() {
        WriteSave({.name = "SAVE01", .subtitle = "Chapter 1"});
        WriteSave({.name = "SAVE02", .subtitle = "Chapter 2"});
        OrbisSaveDataDialogParam& p = Block(kModeList, kDispSave, {"SAVE01", "SAVE02"}, true);
        // Position 2 is the first save. The new-save row is row 0, so SAVE01 is row 1, which is
        // what the last line of this helper confirms after one drawn frame.
        items_.focusPos = 2;
        ASSERT_EQ(Open(p), 0);
        Frame();
        ASSERT_EQ(Libraries::SaveData::Dialog::Window().selected, 1);
    }

    static inline std::string revealed_;
    static inline bool opened_ = false;
};

TEST_F(Window, OverwritingAskedFirstThenAnsweredByTheList) {
    OpenSaveList();
    SaveDialogUi& w = Libraries::SaveData::Dialog::Window();
    // Set by hand instead of through Press, so the state can be checked between the frames while
    // the key stays down.
    ImGui::GetIO().KeysDown[SDL_SCANCODE_RETURN] = true;
    Frame();
    EXPECT_EQ(w.pendingAction, SlotAction::Overwrite);
    EXPECT_EQ(Status(), 2) << "the Enter that chose the slot does not answer its question";
    Frame();
    EXPECT_EQ(Status(), 2) << "a held key does not answer either";
    ImGui::GetIO().KeysDown[SDL_SCANCODE_RETURN] = false;
    Frame();
    // The key was up for a frame, so this is a new press, and it answers yes.
    Press(SDL_SCANCODE_RETURN);
    EXPECT_EQ(Status(), 3);
    EXPECT_EQ(Result().dirName, "SAVE01");
    EXPECT_EQ(Result().result, 0);
    EXPECT_TRUE(w.overwriteConfirmed);
    EXPECT_TRUE(w.lingering);

    // The game's own overwrite question is answered by the list's answer, without a window.
    system_ = {3, 0, 0};
    // Open finishes at once: overwriteConfirmed, left by the list, stands for the answer. Button 1
    // is yes. The flag is used up by it, so a later question would be shown again.
    ASSERT_EQ(Open(Block(kModeSystem, kDispSave, {"SAVE01"})), 0);
    EXPECT_EQ(Status(), 3);
    EXPECT_EQ(Result().buttonId, 1u);
    EXPECT_EQ(Result().result, 0);
    EXPECT_FALSE(w.overwriteConfirmed);
}

TEST_F(Window, OnlyAFreshConfirmAnswersTheOverwriteQuestion) {
    constexpr int kSecond = 60; // frames at 60 Hz
    ImGuiIO& io = ImGui::GetIO();
    // Down for a whole second of frames, then up.
    auto hold = [&](const std::function<void(bool)>& set) {
        // The input is given again before every frame, because Dear ImGui clears NavInputs at the
        // end of a frame; a pad button set once would count as a tap.
        for (int frame = 0; frame < kSecond; ++frame) {
            set(true);
            Frame();
        }
        set(false);
        Frame();
    };
    struct Case {
        // The first three hold the key or button that opens the question for 60 frames. The last
        // opens it properly with Enter and then taps Space, which must not count as a confirm.
        const char* name;
        std::function<void()> input; // from the list, the first save selected
    } cases[] = {
        {"Enter held from the list into the question",
         [&] { hold([&](bool down) { io.KeysDown[SDL_SCANCODE_RETURN] = down; }); }},
        {"the keypad's Enter held", [&] { hold([&](bool down) { io.KeysDown[SDL_SCANCODE_KP_ENTER] = down; }); }},
        {"the pad's bottom face button held",
         [&] { hold([&](bool down) { io.NavInputs[ImGuiNavInput_Activate] = down ? 1.0f : 0.0f; }); }},
        {"a tap of Space on the question",
         [&] {
             Press(SDL_SCANCODE_RETURN);
             Press(SDL_SCANCODE_SPACE);
         }},
    };
    SaveDialogUi& w = Libraries::SaveData::Dialog::Window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenSaveList();
        c.input();
        EXPECT_EQ(w.pendingAction, SlotAction::Overwrite) << "the question is still up";
        EXPECT_EQ(Status(), 2);
        EXPECT_FALSE(w.overwriteConfirmed);
        // Shows that the question was only waiting and not stuck: after the release, a single
        // press answers it.
        Press(SDL_SCANCODE_RETURN);
        EXPECT_EQ(Status(), 3) << "a fresh Enter answers";
        EXPECT_TRUE(w.overwriteConfirmed);
        EXPECT_EQ(Result().dirName, "SAVE01");
        // Moves the clock past the linger that follows a chosen save, and the frame lets the
        // window notice it, so the next round begins without a lingering window.
        g_now += kLingerNs + 1;
        Frame();
    }
}

// A double-click on the selected row: its first click asks a question about the save over the
// list, its second lands on that question's yes, and leaves it unanswered and its focus where it
// was (the delete question's on No, which a following Enter answers). SDL counts the clicks: up
// to its double-click time apart, which is longer than the UI library's own, they are one
// double-click.
TEST_F(Window, TheSecondClickOfADoubleClickAnswersNoQuestion) {
    // Six rows make the list long enough for a row to lie under the yes of either question; the
    // check on w.selected below would fail with too few.
    std::vector<std::string> names;
    for (int i = 1; i <= 6; ++i) {
        names.push_back(fmt::format("SAVE0{}", i));
        WriteSave({.name = names.back()});
    }
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    const float h = 0.022f * 1080;
    const float confirm = Zeph::UiKit::ActionHintWidth(Zeph::UiKit::South, "CONFIRM", font, 0.8f * h, h);
    const float back = Zeph::UiKit::ActionHintWidth(Zeph::UiKit::East, "BACK", font, 0.8f * h, h);
    // The middle of CONFIRM. The two hints with a gap of 3 * h between them are centred as one
    // group in 1920, so half the spare width is the left edge of CONFIRM, and half its own width
    // leads to its middle.
    const float confirm_x = (1920 - confirm - back - 3 * h) / 2 + confirm / 2;
    struct Case {
        const char* name;
        u32 disp;
        // For the delete question x is 960 - 70 = 890, the middle of the left button, and y is 540
        // + 243 - 50 + 17 = 750. Both points must move along when the layout changes.
        ImVec2 yes; // where the question's yes is
        // The game's own question once the list answered, as the game asks it.
        bool gameAsks;
    } cases[] = {
        {"the overwrite question", kDispSave, {confirm_x, 0.62f * 1080}, false},
        // The message box's Yes: the left of two 120 x 34 buttons 20 apart, 50 above its bottom.
        {"the game's delete question", kDispDelete, {960 - 70, 540 + 0.225f * 1080 - 50 + 17}, true},
    };
    // Frames of 1/60 s between the first click's release and the second's press: a quick
    // double-click, and one 0.37 s apart.
    const int gaps[] = {0, 22};
    SaveDialogUi& w = Libraries::SaveData::Dialog::Window();
    ImGuiIO& io = ImGui::GetIO();
    // The button as SDL reports it: to the overlay's input tracker, and to the UI library as its
    // backend passes it on.
    auto button = [&](bool down, u8 clicks) {
        // The click count travels only in the SDL event, while Dear ImGui gets the bare button
        // state. Both are set before the frame is drawn, so they describe the same moment.
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = clicks;
        Zeph::Overlay::HandleEvent(e);
        io.MouseDown[0] = down;
        Frame();
    };
    auto click = [&](ImVec2 at, u8 clicks) {
        io.MousePos = at;
        button(true, clicks);
        button(false, clicks);
    };
    for (const Case& c : cases) {
        for (const int gap : gaps) {
            for (const bool enter : {false, true}) {
                // A fresh Enter answers the overwrite question with yes, so it cannot show whether
                // the click moved the focus. Only the game's delete question, which opens on No,
                // can.
                if (enter && !c.gameAsks) {
                    continue;
                }
                SCOPED_TRACE(fmt::format("{}, {} frames apart, then {}", c.name, gap, enter ? "Enter" : "a click"));
                ASSERT_EQ(Open(Block(kModeList, c.disp, names)), 0);
                Frame();
                // The pointer comes to rest on a row under the question's yes, which selects the row.
                io.MousePos = {c.yes.x, c.yes.y - 1};
                Frame();
                io.MousePos = c.yes;
                Frame();
                ASSERT_GT(w.selected, 0) << "a row lies under the yes";
                // The list acts on the press, not on the release. For the delete dialog it has
                // finished while the button is still down, and the game's question is opened
                // before the release arrives.
                button(true, 1);
                if (c.gameAsks) {
                    ASSERT_EQ(Status(), 3) << "the list chose the save";
                    user_ = {1, 0, "Do you want to delete this saved data?"};
                    ASSERT_EQ(Open(Block(kModeUser, c.disp, {Result().dirName})), 0);
                } else {
                    ASSERT_EQ(w.pendingAction, SlotAction::Overwrite);
                }
                button(false, 1);
                for (int frame = 0; frame < gap; ++frame) {
                    Frame();
                }
                // Sent with a count of 2, which marks it as the second half of a double-click even
                // after the longer gap.
                click(c.yes, 2);
                EXPECT_EQ(Status(), 2) << "the second click answered";
                EXPECT_FALSE(w.overwriteConfirmed);

                if (enter) {
                    Press(SDL_SCANCODE_RETURN);
                    EXPECT_EQ(Status(), 3);
                    // Button 2 is No, the button the delete question opens on.
                    EXPECT_EQ(Result().buttonId, 2u) << "the click moved the focus to yes";
                } else {
                    // A click of its own, a little aside, answers.
                    click({c.yes.x + 10, c.yes.y}, 1);
                    EXPECT_EQ(Status(), 3);
                    EXPECT_EQ(Result().result, 0);
                    // The overwrite question belongs to the list, which finishes with button 0.
                    // The game's question is a message box, and its yes is button 1.
                    EXPECT_EQ(Result().buttonId, c.gameAsks ? 1u : 0u);
                }
                // Dear ImGui's way of saying there is no mouse. The next round then starts with a
                // pointer that appears anew and hovers over nothing.
                io.MousePos = {-FLT_MAX, -FLT_MAX};
                g_now += kLingerNs + 1;
                Frame();
            }
        }
    }
}

TEST_F(Window, KeysAndTheMouseStepTheList) {
    for (const char* name : {"SAVE01", "SAVE02", "SAVE03"}) {
        WriteSave({.name = name});
    }
    ASSERT_EQ(Open(Block(kModeList, kDispLoad, {"SAVE01", "SAVE02", "SAVE03"})), 0);
    Frame();
    SaveDialogUi& w = Libraries::SaveData::Dialog::Window();
    EXPECT_EQ(w.selected, 0);
    // Three steps from row 0 in a list of three rows: the third has nowhere to go and leaves the
    // selection on row 2.
    for (int i = 0; i < 3; ++i) {
        Press(SDL_SCANCODE_DOWN);
    }
    EXPECT_EQ(w.selected, 2) << "no wrap past the last row";
    Press(SDL_SCANCODE_UP);
    EXPECT_EQ(w.selected, 1);

    // Row r's card, inside the list child's padding; rows are 94 high, 4 apart.
    const ListGeometry g = ListGeometryFor(1920, 1080);
    // A row takes 94 + 4 = 98, and 47 is half a row. Row 2 has its middle at g.top + 8 + 196 + 47
    // = g.top + 251.
    auto row_centre = [&](int r) { return ImVec2(g.left + 16 + 100, g.top + 8 + 98.0f * r + 47); };
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = {row_centre(2).x - 3, row_centre(2).y};
    Frame();
    EXPECT_EQ(w.selected, 1) << "a mouse that appears without moving selects nothing";
    io.MousePos = row_centre(2);
    Frame();
    EXPECT_EQ(w.selected, 2) << "moving over a row selects it";
    // The keys move the selection away while the pointer stays on row 2. The pointer must not pull
    // it back, as it does not move.
    Press(SDL_SCANCODE_UP);
    Press(SDL_SCANCODE_UP);
    ASSERT_EQ(w.selected, 0);
    auto click = [&] {
        io.MouseDown[0] = true;
        Frame();
        io.MouseDown[0] = false;
        Frame();
    };
    // The selection is on row 0 and the pointer on row 2, so this click only selects. The next one
    // finds its row selected already and confirms it.
    click();
    EXPECT_EQ(w.selected, 2) << "a still mouse's click selects first";
    EXPECT_EQ(Status(), 2);
    click();
    EXPECT_EQ(Status(), 3) << "a click on the selected row confirms it";
    EXPECT_EQ(Result().dirName, "SAVE03");
    io.MousePos = {-FLT_MAX, -FLT_MAX};
}

TEST_F(Window, KeysThatDoNothingWhereTheyDoNotApply) {
    WriteSave({.name = "SAVE01"});
    SaveDialogUi& w = Libraries::SaveData::Dialog::Window();
    // Each case opens a list on its first row and presses one key. With newItem set, that first
    // row is the new-save row, which is why Delete has no save to act on there.
    struct Case {
        u32 disp;
        std::vector<std::string> names;
        bool newItem;
        int key;
    } cases[] = {
        {kDispLoad, {}, false, SDL_SCANCODE_RETURN},       // an empty list has nothing to confirm
        {kDispDelete, {"SAVE01"}, false, SDL_SCANCODE_DELETE}, // a delete dialog offers no copies
        {kDispDelete, {"SAVE01"}, false, SDL_SCANCODE_INSERT},
        {kDispSave, {"SAVE01"}, true, SDL_SCANCODE_DELETE}, // the new-save row has nothing to delete
        {kDispLoad, {"SAVE01"}, false, SDL_SCANCODE_SPACE}, // Space is not the pad's confirm
        {kDispSave, {"SAVE01"}, false, SDL_SCANCODE_SPACE},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Open(Block(kModeList, c.disp, c.names, c.newItem)), 0);
        Frame();
        Press(c.key);
        EXPECT_EQ(Status(), 2) << c.disp << "/" << c.key;
        EXPECT_EQ(w.pendingAction, SlotAction::None) << c.disp << "/" << c.key;
        // Ends the dialog so the next round can open one, and shows that the ignored key did not
        // block the input. Result 1 is the cancel.
        Press(SDL_SCANCODE_ESCAPE);
        EXPECT_EQ(Status(), 3) << "Escape still answers";
        EXPECT_EQ(Result().result, 1);
    }
}

TEST_F(Window, AClickOnAHintOfTheTwoEntryRowAnswers) {
    OpenSaveList();
    const ListGeometry g = ListGeometryFor(1920, 1080);
    const float y = 1080 - 2.8f * g.u;
    const float glyph = 0.95f * g.u;
    const float label = 1.06f * g.u;
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    // The width depends on the font and the label, so it is measured with the same function and
    // sizes and not written down as a number.
    const float back = Zeph::UiKit::ActionHintWidth(Zeph::UiKit::East, "BACK", font, glyph, label);
    ImGuiIO& io = ImGui::GetIO();
    auto click_back = [&] {
        // The hints end at the right edge of the layout with BACK as the last, so its middle is
        // half its width to the left of g.right. The pointer gets a frame to arrive before the
        // button goes down.
        io.MousePos = {g.right - back / 2, y};
        Frame();
        io.MouseDown[0] = true;
        Frame();
        io.MouseDown[0] = false;
        Frame();
        io.MousePos = {-FLT_MAX, -FLT_MAX};
        Frame();
    };
    click_back();
    // The same click has no effect on a save's row and cancels on the new-save row, so the two
    // halves of this test differ only in the selected row.
    EXPECT_EQ(Status(), 2) << "a slot's row has four hints, which take no clicks";
    Press(SDL_SCANCODE_UP);
    ASSERT_EQ(Libraries::SaveData::Dialog::Window().selected, 0);
    click_back();
    EXPECT_EQ(Status(), 3) << "the new-save row's BACK";
    EXPECT_EQ(Result().result, 1);
}

TEST_F(Window, BackCancels) {
    OpenSaveList();
    Press(SDL_SCANCODE_ESCAPE);
    EXPECT_EQ(Status(), 3);
    EXPECT_EQ(Result().result, 1);
    EXPECT_EQ(Result().buttonId, 0u);
    EXPECT_EQ(Result().dirName, "");
    // The window is taken down while a frame is drawn, not by the key press that answered.
    Frame();
    EXPECT_FALSE(Zeph::Overlay::IsBusy()) << "the window is gone";
}

TEST_F(Window, ANewSaveLingersUntilItsDeadline) {
    OpenSaveList();
    SaveDialogUi& w = Libraries::SaveData::Dialog::Window();
    Press(SDL_SCANCODE_UP);
    ASSERT_EQ(w.selected, 0);
    Press(SDL_SCANCODE_RETURN);
    EXPECT_EQ(Status(), 3);
    EXPECT_EQ(Result().dirName, "") << "the new save has no folder yet";
    EXPECT_TRUE(w.lingering);
    EXPECT_EQ(w.lingerTitle, "Create a New Save");
    EXPECT_EQ(w.lingerMessage, "Saving...");
    EXPECT_EQ(w.state, nullptr) << "the finished request is forgotten while the window lingers";
    // The clock has stood still since the answer, so this is one nanosecond before the deadline.
    // Adding 2 below puts it one past.
    g_now += kLingerNs - 1;
    Frame();
    Frame();
    EXPECT_TRUE(Zeph::Overlay::IsBusy()) << "still up before the deadline";
    g_now += 2;
    Frame();
    Frame();
    EXPECT_FALSE(w.lingering);
    EXPECT_FALSE(Zeph::Overlay::IsBusy()) << "the window took itself down";
}

TEST_F(Window, TheGamesProgressBarKeepsTheLingerUntilItCloses) {
    OpenSaveList();
    SaveDialogUi& w = Libraries::SaveData::Dialog::Window();
    Press(SDL_SCANCODE_UP);
    Press(SDL_SCANCODE_RETURN);
    ASSERT_TRUE(w.lingering);
    progress_ = {0, 0, nullptr, 1, 0};
    ASSERT_EQ(Open(Block(kModeProgress, kDispSave, {})), 0);
    EXPECT_TRUE(w.lingering);
    // Ten times the linger would have ended it long ago. An open progress dialog holds the window,
    // and closing that dialog ends the linger at once, without waiting for a deadline.
    g_now += 10 * kLingerNs;
    Frame();
    EXPECT_TRUE(w.lingering) << "no deadline while the game's save runs";
    ASSERT_EQ(Close(), 0);
    EXPECT_FALSE(w.lingering);
    Frame();
    EXPECT_FALSE(Zeph::Overlay::IsBusy());
}

TEST_F(Window, DeleteAndDuplicateThroughTheirQuestions) {
    OpenSaveList();
    SaveDialogUi& w = Libraries::SaveData::Dialog::Window();
    // BACK leaves the save alone.
    Press(SDL_SCANCODE_DELETE);
    ASSERT_EQ(w.pendingAction, SlotAction::Delete);
    Press(SDL_SCANCODE_ESCAPE);
    EXPECT_EQ(w.pendingAction, SlotAction::None);
    EXPECT_EQ(Status(), 2) << "BACK answered the question, not the dialog";
    EXPECT_TRUE(fs::exists(saves() / "SAVE01"));

    // A link that leads out of the save folder. A copy that followed it would pull in everything
    // under that path, so it has to be left out.
    fs::create_symlink(dir_.path(), saves() / "SAVE01" / "outside");
    PressPad(ImGuiNavInput_Input); // the pad's top face button
    ASSERT_EQ(w.pendingAction, SlotAction::Duplicate);
    PressPad(ImGuiNavInput_Activate);
    EXPECT_EQ(w.pendingAction, SlotAction::None);
    ASSERT_TRUE(fs::exists(saves() / "SAVE01 (2)" / "sce_sys" / "param.sfo"));
    EXPECT_EQ(fs::last_write_time(saves() / "SAVE01 (2)" / "sce_sys" / "param.sfo"),
              fs::last_write_time(saves() / "SAVE01" / "sce_sys" / "param.sfo"))
        << "the copy keeps its times";
    // symlink_status looks at the link itself. A plain exists would follow it and miss a link
    // whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(saves() / "SAVE01 (2)" / "outside"))) << "links stay behind";
    ASSERT_EQ(State().slots.size(), 3u);
    EXPECT_EQ(State().slots[2].dirName, "SAVE01 (2)");
    // The copy is added as slots[2], and the new-save row above shifts it to row 3.
    EXPECT_EQ(w.selected, 3) << "the new slot's row";

    PressPad(ImGuiNavInput_Menu); // the pad's left face button
    ASSERT_EQ(w.pendingAction, SlotAction::Delete);
    Press(SDL_SCANCODE_RETURN);
    EXPECT_FALSE(fs::exists(saves() / "SAVE01 (2)"));
    ASSERT_EQ(State().slots.size(), 2u);
    // The selection is put right when the list is next drawn. Two saves and the new-save row leave
    // rows 0 to 2, so row 3 becomes row 2.
    Frame();
    EXPECT_EQ(w.selected, 2) << "clamped to the new last row";
    EXPECT_EQ(Status(), 2);
}

TEST_F(Window, ASaveTheGameHoldsIsNeitherDeletedNorCopied) {
    OpenSaveList();
    SaveDialogUi& w = Libraries::SaveData::Dialog::Window();
    // Marks SAVE01 as mounted by the game without going through a mount call. The delete and the
    // copy have to look at these slots before they touch the folder.
    MountSlots()[0].emplace(0, 1, "CUSA09001", "SAVE01", 96);
    struct Case {
        int key;
        const char* title;
        const char* message;
    } cases[] = {
        {SDL_SCANCODE_DELETE, "DELETE SAVE", "The saved data could not be deleted."},
        {SDL_SCANCODE_INSERT, "DUPLICATE SAVE", "The saved data could not be duplicated."},
    };
    for (const Case& c : cases) {
        Press(c.key);
        // Answers the question with yes. The refusal comes only at this point, as a notice in
        // place of the question.
        Press(SDL_SCANCODE_RETURN);
        EXPECT_EQ(w.pendingAction, SlotAction::Notice) << c.title;
        EXPECT_STREQ(w.noticeTitle, c.title);
        EXPECT_EQ(w.noticeMessage, c.message);
        // Enter leaves the notice up. Only Escape takes it down, and the list behind it goes on
        // running.
        Press(SDL_SCANCODE_RETURN);
        EXPECT_EQ(w.pendingAction, SlotAction::Notice) << "a notice is not a question";
        Press(SDL_SCANCODE_ESCAPE);
        EXPECT_EQ(w.pendingAction, SlotAction::None);
        EXPECT_EQ(Status(), 2);
    }
    EXPECT_TRUE(fs::exists(saves() / "SAVE01" / "sce_sys" / "param.sfo"));
    EXPECT_FALSE(fs::exists(saves() / "SAVE01 (2)"));
    EXPECT_EQ(State().slots.size(), 2u);
    // The slot was filled by hand, so it is emptied by hand.
    MountSlots()[0].reset();
}

TEST_F(Window, DuplicateNames) {
    WriteSave({.name = "SAVEDATA01"});
    WriteSave({.name = "AUTOSAVE - CHAPTER ASHFIRE"});
    // With the suffix \" (2)\" of 4 bytes, only 27 of the 30 characters fit into the limit of 31
    // bytes.
    const std::string thirty(30, 'A');
    struct Case {
        const char* dir;
        // Used only for autosaves. The copy is named after the title in upper case, without the
        // characters a folder name cannot hold: \"Chapter: Ash/Fire?\" becomes \"CHAPTER
        // ASHFIRE\". That folder exists, so it gets a number, while \"EMBER HALL\" is free and
        // gets none.
        const char* shortTitle;
        bool autosave;
        std::vector<std::string> existing;
        std::optional<std::string> name;
    } cases[] = {
        {"SAVEDATA01", "", false, {}, "SAVEDATA01 (2)"},
        {"SAVEDATA01", "", false, {"SAVEDATA01 (2)"}, "SAVEDATA01 (3)"},
        {thirty.c_str(), "", false, {}, std::string(27, 'A') + " (2)"},
        {"AUTOSAVE", "Chapter: Ash/Fire?", true, {}, "AUTOSAVE - CHAPTER ASHFIRE (2)"},
        {"AUTOSAVE2", "Ember Hall", true, {}, "AUTOSAVE - EMBER HALL"},
    };
    for (const Case& c : cases) {
        // These folders stay for the later cases, so a new case must not rely on a name that an
        // earlier one has taken.
        for (const std::string& e : c.existing) {
            fs::create_directories(saves() / e);
        }
        SaveSlot slot;
        slot.dirName = c.dir;
        slot.labels.shortTitle = c.shortTitle;
        slot.labels.autosave = c.autosave;
        EXPECT_EQ(DuplicateName(slot), c.name) << c.dir;
    }
    // Every candidate taken: no name.
    for (int n = 2; n <= 99; ++n) {
        fs::create_directories(saves() / fmt::format("FULL ({})", n));
    }
    SaveSlot full;
    full.dirName = "FULL";
    EXPECT_EQ(DuplicateName(full), std::nullopt);

    // An autosave without a title of its own is named by the time of the copy.
    SaveSlot untitled;
    untitled.dirName = "AUTOSAVE";
    untitled.labels.shortTitle = "AUTOSAVE";
    untitled.labels.autosave = true;
    const std::optional<std::string> timed = DuplicateName(untitled);
    ASSERT_TRUE(timed);
    EXPECT_TRUE(timed->starts_with("AUTOSAVE - ")) << *timed;
    // \"AUTOSAVE - \" is 11 characters and the time 13, with the dash at position 6 of the time,
    // which is index 17 of the whole name.
    EXPECT_EQ(timed->size(), 11u + 13u) << *timed;
    EXPECT_EQ((*timed)[11 + 6], '-');

    // A cut never splits a character: "é" is two bytes at 26 and 27.
    EXPECT_EQ(MakeCopyName(std::string(26, 'b') + "\xC3\xA9" + "xyz", " (2)"), std::string(26, 'b') + " (2)");
    // Spaces at the end of the base are dropped before the suffix is added, so there is a single
    // space in front of the bracket.
    EXPECT_EQ(MakeCopyName("NAME   ", " (2)"), "NAME (2)");
    EXPECT_EQ(MakeCopyName(std::string(27, 'c') + "    x", " (2)"), std::string(27, 'c') + " (2)");
    // This suffix is one byte longer, so the base may keep only 26 bytes. The limit is on the
    // whole name.
    EXPECT_LE(MakeCopyName(std::string(60, 'd'), " (99)").size(), 31u);
}

TEST_F(Window, OpenFolderIsHandedToTheHost) {
    // Static, because the lambda that reads it is passed without a capture.
    static bool start_down = false;
    SetStartButtonForTest([] { return start_down; });
    OpenSaveList();
    // The host reports a failure, so the attempt is made and logged, and the dialog stays open.
    opened_ = false;
    TestSupport::LogCapture log;
    Press(SDL_SCANCODE_F);
    EXPECT_EQ(revealed_, (saves() / "SAVE01").string());
    EXPECT_TRUE(log.Contains("Could not open the save folder in Explorer"));
    EXPECT_EQ(Status(), 2) << "the dialog goes on";

    // The pad's Start button asks once per press, however long it is held.
    opened_ = true;
    Press(SDL_SCANCODE_DOWN);
    int asked = 0;
    start_down = true;
    for (int frame = 0; frame < 30; ++frame) {
        // Cleared before each frame, so a frame adds to the count only if it asked for the folder
        // itself. Over 30 frames with the button down the sum must be 1.
        revealed_.clear();
        Frame();
        asked += revealed_.empty() ? 0 : 1;
    }
    start_down = false;
    Frame();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(log.Contains("Could not open"));
    // The new-save row has no folder to open.
    Press(SDL_SCANCODE_UP);
    Press(SDL_SCANCODE_UP);
    revealed_.clear();
    Press(SDL_SCANCODE_F);
    EXPECT_EQ(revealed_, "");
    // Takes the test's button away again, as TearDown does not do it.
    SetStartButtonForTest(nullptr);
}

TEST_F(Window, MessageBoxesAnswerEscapeByTheirButtons) {
    struct Case {
        u32 mode;
        u32 disp;
        // What Escape does follows from the buttons shown. With type 1 it answers No, button 2;
        // with type 0 it presses the only button, 1; with type 3 it cancels, button 0 with result
        // 1. Type 2 has nothing to press, so Escape is ignored.
        u32 buttonType; // user messages
        u32 sysType;    // system messages
        bool answers;
        u32 button;
        s32 result;
    } cases[] = {
        {kModeUser, kDispSave, 2, 0, false, 0, 0},
        {kModeUser, kDispDelete, 1, 0, true, 2, 0},
        {kModeUser, kDispSave, 0, 0, true, 1, 0},
        {kModeUser, kDispSave, 3, 0, true, 0, 1},
        {kModeSystem, kDispSave, 0, 5, false, 0, 0},
        {kModeSystem, kDispSave, 0, 2, true, 2, 0},
        {kModeSystem, kDispSave, 0, 10, true, 0, 1},
        {kModeSystem, kDispSave, 0, 7, true, 1, 0},
        {kModeError, kDispSave, 0, 0, true, 1, 0},
        {kModeError, kDispLoad, 0, 0, true, 1, 0},
        {kModeSystem, kDispLoad, 0, 6, true, 1, 0},
    };
    for (const Case& c : cases) {
        // All three records are filled in every round; the mode of the block decides which one is
        // read.
        user_ = {c.buttonType, 0, "A message"};
        system_ = {c.sysType, 0, 0};
        error_ = {0x80000001};
        ASSERT_EQ(Open(Block(c.mode, c.disp, {})), 0);
        Frame();
        Press(SDL_SCANCODE_ESCAPE);
        SCOPED_TRACE(fmt::format("mode {} disp {} buttons {} type {}", c.mode, c.disp, c.buttonType, c.sysType));
        if (!c.answers) {
            EXPECT_EQ(Status(), 2);
            // Nothing the player does ends this dialog, so the test closes it the way the game
            // would, to make room for the next round.
            ASSERT_EQ(Close(), 0);
            continue;
        }
        ASSERT_EQ(Status(), 3);
        EXPECT_EQ(Result().buttonId, c.button);
        EXPECT_EQ(Result().result, c.result);
    }
}

TEST_F(Window, TheFocusedButtonAnswersThePad) {
    struct Case {
        // Decides the button the question opens on: the same buttonType 1 starts on No in a delete
        // dialog and on yes in a save dialog.
        u32 disp;
        u32 buttonType;
        bool enter; // the keyboard's Enter, else the pad's bottom face button
        u32 button;
        s32 result;
    } cases[] = {
        {kDispDelete, 1, false, 2, 0}, // a delete question opens on No
        {kDispDelete, 1, true, 2, 0},
        {kDispSave, 1, false, 1, 0},
        {kDispSave, 1, true, 1, 0},
        {kDispSave, 3, false, 1, 0},
    };
    for (const Case& c : cases) {
        user_ = {c.buttonType, 0, "Delete it?"};
        ASSERT_EQ(Open(Block(kModeUser, c.disp, {})), 0);
        // Two frames are drawn before the input, so the opening focus is in place when the button
        // is pressed.
        Frame();
        Frame();
        if (c.enter) {
            Press(SDL_SCANCODE_RETURN);
        } else {
            PressPad(ImGuiNavInput_Activate);
        }
        ASSERT_EQ(Status(), 3) << c.disp << "/" << c.buttonType;
        EXPECT_EQ(Result().buttonId, c.button) << c.disp << "/" << c.buttonType;
        EXPECT_EQ(Result().result, c.result);
    }
    // The system's overwrite question also opens on No.
    system_ = {3, 0, 0};
    ASSERT_EQ(Open(Block(kModeSystem, kDispSave, {})), 0);
    Frame();
    Frame();
    PressPad(ImGuiNavInput_Activate);
    EXPECT_EQ(Result().buttonId, 2u);
}

// The width of what the last frame drew in this colour, 0 when nothing.
float DrawnWidth(ImU32 colour) {
    // Starts with the range inside out. When no vertex matches, max stays below min and the width
    // comes out as 0.
    float min = FLT_MAX;
    float max = -FLT_MAX;
    // Null until a first frame has been rendered, which the loop condition allows for.
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            // Compares the exact colour. The soft edge Dear ImGui adds around a shape has zero
            // alpha and is therefore not counted.
            if (v.col == colour) {
                min = std::min(min, v.pos.x);
                max = std::max(max, v.pos.x);
            }
        }
    }
    return max > min ? max - min : 0.0f;
}

TEST_F(Window, TheProgressBarFillsToItsValue) {
    const ImU32 fill = IM_COL32(239, 68, 68, 255);
    const ImU32 back = IM_COL32(13, 3, 3, 255);
    auto set = Entry<s32(u32, u32)>("sceSaveDataDialogProgressBarSetValue");
    progress_ = {0, 0, nullptr, 1, 0};
    ASSERT_EQ(Open(Block(kModeProgress, kDispSave, {})), 0);
    // 0.7 * 0.6 * 1920 = 806.4. The fill is measured against it: a value of 50 must give about
    // 403, and 150 is drawn no wider than 100, although the stored value is not limited.
    const float bar = 0.7f * 0.6f * 1920;
    struct Case {
        u32 value;
        float width;
    } cases[] = {{0, 0}, {50, bar / 2}, {100, bar}, {150, bar}};
    for (const Case& c : cases) {
        ASSERT_EQ(set(0, c.value), 0);
        Frame();
        // The track keeps its full width for all values; only the fill changes.
        EXPECT_NEAR(DrawnWidth(back), bar, 1.0f) << c.value;
        EXPECT_NEAR(DrawnWidth(fill), c.width, 1.0f) << c.value;
    }
    // A load dialog's progress is not shown at all.
    ASSERT_EQ(Close(), 0);
    ASSERT_EQ(Open(Block(kModeProgress, kDispLoad, {})), 0);
    ASSERT_EQ(set(0, 100), 0);
    // Two frames, so that what is measured was drawn with the load dialog open and is not left
    // over from the save dialog.
    Frame();
    Frame();
    EXPECT_EQ(DrawnWidth(back), 0.0f);
}

TEST_F(Window, ALoadFailureIsDrawnOverTheListItFollows) {
    WriteSave({.name = "SAVE01"});
    ASSERT_EQ(Open(Block(kModeList, kDispLoad, {"SAVE01"})), 0);
    Frame();
    Press(SDL_SCANCODE_RETURN);
    SaveDialogUi& w = Libraries::SaveData::Dialog::Window();
    ASSERT_EQ(Status(), 3);
    EXPECT_EQ(Result().dirName, "SAVE01");
    // The list's own state ends with its answer, so a copy is kept for drawing behind the message
    // that may follow.
    ASSERT_TRUE(w.listCopy) << "the chosen list is remembered";
    EXPECT_EQ(w.listCopy->slots.size(), 1u);

    error_ = {0x809F000F};
    ASSERT_EQ(Open(Block(kModeError, kDispLoad, {"SAVE01"})), 0);
    EXPECT_TRUE(w.listCopy) << "a failure keeps the list";
    Frame();
    // Enter has nothing to confirm on a failure. BACK finishes it with button 1 and result 0, so
    // the game sees an answered message and not a cancel.
    Press(SDL_SCANCODE_RETURN);
    EXPECT_EQ(Status(), 2) << "the failure offers BACK only";
    Press(SDL_SCANCODE_ESCAPE);
    EXPECT_EQ(Status(), 3);
    EXPECT_EQ(Result().buttonId, 1u);
    EXPECT_EQ(Result().result, 0);

    // The argument decides about the remembered list: false takes the window down and keeps the
    // copy, true drops it as well.
    w.Hide(false);
    EXPECT_TRUE(w.listCopy);
    w.Hide(true);
    EXPECT_FALSE(w.listCopy);
}

TEST_F(Window, APromptWithoutInputNeverAnswers) {
    ImGuiIO& io = ImGui::GetIO();
    // Both keys are down in both rounds. Without ready the bar must ignore them, which protects a
    // question from the key that opened it; with ready, Escape wins over Enter and the answer is
    // Back.
    for (bool ready : {false, true}) {
        io.KeysDown[SDL_SCANCODE_ESCAPE] = true;
        io.KeysDown[SDL_SCANCODE_RETURN] = true;
        HeadlessFrame();
        ImGui::NewFrame();
        const PromptAnswer answer = DrawPromptBar(io, "DELETE SAVE", "Do you want to delete this saved data?", true,
                                                  ready, false);
        ImGui::EndFrame();
        io.KeysDown[SDL_SCANCODE_ESCAPE] = false;
        io.KeysDown[SDL_SCANCODE_RETURN] = false;
        // An extra frame with the keys up, so the next round's presses are new ones and not a
        // continued hold.
        HeadlessFrame();
        ImGui::NewFrame();
        ImGui::EndFrame();
        EXPECT_EQ(answer, ready ? PromptAnswer::Back : PromptAnswer::None) << ready;
    }
}

TEST(DialogLayout, ScaleAndListGeometry) {
    struct Case {
        float w, h;
        float scale;
        // One hundredth of the width of the largest 16:9 area that fits: 800 x 600 gives 8, and
        // 2560 x 1080 gives 19.2 from an area 1920 wide. That area is centred, so the wide screen
        // adds (2560 - 1920) / 2 = 320 to left. The list is 55 units wide, 1056 at 1920 x 1080.
        float u;
        float left;
        float listWidth;
    } cases[] = {
        {1920, 1080, 1.0f, 19.2f, 5.5f * 19.2f, 1056.0f},
        {1280, 720, 0.6667f, 12.8f, 5.5f * 12.8f, 704.0f},
        {800, 600, 0.6f, 8.0f, 44.0f, 440.0f},
        {2560, 1080, 1.0f, 19.2f, 320.0f + 5.5f * 19.2f, 1056.0f},
    };
    for (const Case& c : cases) {
        // The scale follows the smaller of the two ratios to 1920 x 1080 and stays within 0.6 and
        // 1: 800 x 600 would come to 0.4167 and is raised to 0.6.
        EXPECT_NEAR(DialogScale(c.w, c.h), c.scale, 1e-4) << c.w << "x" << c.h;
        const ListGeometry g = ListGeometryFor(c.w, c.h);
        EXPECT_NEAR(g.u, c.u, 1e-3) << c.w;
        EXPECT_NEAR(g.left, c.left, 1e-3) << c.w;
        EXPECT_NEAR(g.listWidth, c.listWidth, 1e-2) << c.w;
    }
}

TEST(DialogLayout, InitialSelectionAndHints) {
    SaveDialogState s;
    // B and C share the newest time, so the cases also fix what happens on a tie.
    for (auto [name, mtime] : {std::pair{"A", 5}, {"B", 9}, {"C", 9}}) {
        SaveSlot slot;
        slot.dirName = name;
        slot.mtime = mtime;
        s.slots.push_back(slot);
    }
    struct Case {
        // Position 4 lands on B, the first of the two newest saves: row 1, or row 2 when the
        // new-save row sits above. A name is looked up among the slots, so \"C\" gives row 3
        // there. An unknown name or number falls back to row 0.
        DialogFocus focus;
        bool newItem;
        s32 row;
    } cases[] = {
        {u32{4}, false, 1}, {u32{5}, false, 0}, {u32{4}, true, 2},     {u32{1}, false, 2},
        {u32{3}, true, 3},  {u32{2}, true, 1},  {u32{2}, false, 0},    {u32{0}, true, 0},
        {u32{7}, true, 0},  {std::string("C"), true, 3}, {std::string("Z"), false, 0},
        {std::string(""), false, 0}, {std::monostate{}, true, 0},
    };
    for (const Case& c : cases) {
        s.focus = c.focus;
        // The state is shared by all cases, so a new-save row from the case before has to be
        // removed first.
        s.newItem.reset();
        if (c.newItem) {
            s.newItem = SaveSlot{};
            s.newItem->isNewItem = true;
        }
        EXPECT_EQ(InitialSelection(s), c.row) << c.focus.index() << " " << c.newItem;
    }

    auto actions = [](const std::vector<HintEntry>& entries) {
        std::vector<ListAction> out;
        for (const HintEntry& e : entries) {
            out.push_back(e.action);
        }
        return out;
    };
    using A = ListAction;
    // The last case above has newItem set, and the checks below read it through *s.newItem. A case
    // without it added at the end of that table would leave them with an empty optional.
    s.dispType = kDispLoad;
    EXPECT_EQ(actions(HintEntriesFor(s, &s.slots[0])), (std::vector{A::Duplicate, A::Delete, A::Confirm, A::Back}));
    EXPECT_EQ(actions(HintEntriesFor(s, &*s.newItem)), (std::vector{A::Confirm, A::Back}));
    EXPECT_STREQ(HintEntriesFor(s, &*s.newItem)[0].label, "CREATE");
    // No slot selected, as in an empty list, offers the same two hints as the new-save row.
    EXPECT_EQ(actions(HintEntriesFor(s, nullptr)), (std::vector{A::Confirm, A::Back}));
    s.dispType = kDispDelete;
    EXPECT_EQ(actions(HintEntriesFor(s, &s.slots[0])), (std::vector{A::Confirm, A::Back}));

    for (const char* name : {"AUTOSAVE", "USERDATA"}) {
        SaveSlot slot;
        slot.dirName = name;
        s.slots.push_back(slot);
    }
    // Five slots are in the list by now, but AUTOSAVE and USERDATA do not count as saves of the
    // player's own, which leaves A, B and C.
    EXPECT_EQ(CountedSaves(s), 3u);
}

} // namespace
} // namespace DialogTest
