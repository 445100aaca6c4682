#include <cfloat>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/controls_ui/controls_ui.h"
#include "app/translation/translate.h"
#include "input/bindings.h"
#include "support/temp_dir.h"
#include "support/ui_keys.h"
#include "ui/input_tracker.h"
#include "ui/key_state.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace {

using namespace Zeph;
using namespace Zeph::ControlsUi;
using TestSupport::KeyEvent;
using TestSupport::PadButtonEvent;

int g_prebuilds = 0;
int g_saves = 0;
int g_requests = 0;
s32 g_last_code = -1;
u8 g_live[11] = {};
u8 g_available[11] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0};
bool g_post_fails = false;
ImVec2 g_display{1920, 1080};
ImVec2 g_mouse{-FLT_MAX, -FLT_MAX};
bool g_mouse_down = false;

void HeadlessFrame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = g_display;
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = g_mouse;
    io.MouseDown[0] = g_mouse_down;
}

class ControlsScreen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
        // The SDL backend's key map: the library's navigation keys by scancode.
        const std::pair<ImGuiKey, SDL_Scancode> keys[] = {
            {ImGuiKey_Tab, SDL_SCANCODE_TAB}, {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
            {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT}, {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
            {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN}, {ImGuiKey_Space, SDL_SCANCODE_SPACE},
            {ImGuiKey_Enter, SDL_SCANCODE_RETURN}, {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},
            {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER}};
        for (const auto& [key, code] : keys) {
            io.KeyMap[key] = code;
        }
        unsigned char* pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        Overlay::ResetForTest();
        Overlay::SetFrameBackend({&HeadlessFrame});
        UiInput::Reset();
        Input::ResetLoadStateForTest();
        Input::ConfigureBindings({dir.path(), false, "CUSA00000", nullptr});
        g_prebuilds = g_saves = g_requests = 0;
        g_last_code = -1;
        g_post_fails = false;
        g_display = {1920, 1080};
        g_mouse = {-FLT_MAX, -FLT_MAX};
        g_mouse_down = false;
        std::fill(std::begin(g_live), std::end(g_live), 0);
        ExtrasHooks hooks;
        hooks.live_flags = g_live;
        hooks.live_available = g_available;
        hooks.save_settings = [] { ++g_saves; };
        hooks.request_prebuild = [] { return ++g_prebuilds > 0; };
        hooks.post_ui_request = [](s32 code) {
            ++g_requests;
            g_last_code = code;
            return !g_post_fails;
        };
        SetExtrasHooks(hooks);
        Overlay::TrackerHost tracker;
        tracker.forward = [](const SDL_Event& e) { TestSupport::TrackMouse(e, g_mouse, g_mouse_down); };
        Overlay::SetTrackerHost(tracker);
        Screen& s = TheScreen();
        s.open = 0;
        s.compileScheduled = 0;
    }
    void TearDown() override {
        // Close whatever is up so that the static screen starts the next test closed.
        UiInput::Reset();
        Screen& s = TheScreen();
        if (s.open) {
            s.closeRequested = 1;
            Frames(2);
        }
        SetExtrasHooks({});
        Overlay::SetTrackerHost({});
        UiLanguage = 0;
        Overlay::ResetForTest();
        ImGui::DestroyContext();
        Input::ConfigureBindings({});
        SDL_Quit();
    }
    static void Frames(int n) {
        for (int i = 0; i < n; ++i) {
            Overlay::DrawFrame();
        }
    }
    static void Send(const SDL_Event& e) { Overlay::HandleEvent(e); }
    static void Tap(SDL_Scancode code) {
        Send(KeyEvent(code, true));
        Send(KeyEvent(code, false));
        Frames(1);
    }
    // The mouse as SDL reports it: a move, and the left button's press or release, each on a frame
    // of its own.
    static void MoveMouse(ImVec2 to) {
        Send(TestSupport::MouseMotionEvent(static_cast<s32>(to.x), static_cast<s32>(to.y)));
        Frames(1);
    }
    static void Button(bool down) {
        Send(TestSupport::MouseButtonEvent(SDL_BUTTON_LEFT, down, static_cast<s32>(g_mouse.x),
                                           static_cast<s32>(g_mouse.y)));
        Frames(1);
    }
    // A row of the current tab as drawn, read from the focus the selection gives it; the selection
    // is put back afterwards.
    static ImRect RowRect(Screen& s, s32 row) {
        s32& selected = s.list.selectedRow[s.list.tab];
        const s32 kept = selected;
        selected = row;
        s.list.revealSelection = 1;
        Frames(1);
        ImGuiWindow* list = GImGui->NavWindow;
        const ImRect r = ImGui::WindowRectRelToAbs(list, list->NavRectRel[0]);
        selected = kept;
        s.list.revealSelection = 1;
        Frames(1);
        return r;
    }
    // Opened from another thread, as the game's menu does, and armed.
    static Screen& OpenOn(u32 tab, bool title_menu = false) {
        std::thread menu([=] { Open(tab, title_menu); });
        menu.join();
        Frames(3);
        return TheScreen();
    }

    TestSupport::TempDir dir;
};

TEST_F(ControlsScreen, OpenedWithEnterHeldActsOnlyAfterTheRelease) {
    Send(KeyEvent(SDL_SCANCODE_RETURN, true));
    Screen& s = OpenOn(0);
    Send(KeyEvent(SDL_SCANCODE_RETURN, true));
    Frames(5);
    EXPECT_EQ(s.inputArmed, 0);
    EXPECT_EQ(g_prebuilds, 0);
    Send(KeyEvent(SDL_SCANCODE_RETURN, false));
    Frames(1);
    Tap(SDL_SCANCODE_RETURN);
    Tap(SDL_SCANCODE_RETURN);
    EXPECT_EQ(g_prebuilds, 1) << "a scheduled build is asked for once";
    EXPECT_EQ(s.compileScheduled, 1);
    EXPECT_EQ(Overlay::InputCaptureCount.load(), 1);
}

TEST_F(ControlsScreen, DodgeRowIsSkippedWhileSingleButtonDodgeIsOff) {
    Screen& s = OpenOn(1);
    ASSERT_EQ(s.singleButtonDodge, 0);
    s.list.selectedRow[1] = 19;
    Tap(SDL_SCANCODE_DOWN);
    EXPECT_EQ(s.list.selectedRow[1], 21);
    Tap(SDL_SCANCODE_UP);
    EXPECT_EQ(s.list.selectedRow[1], 19);
}

TEST_F(ControlsScreen, ClosingWaitsInvisiblyForTheHeldPadButton) {
    Screen& s = OpenOn(3);
    Send(PadButtonEvent(SDL_CONTROLLER_BUTTON_A, true));
    Tap(SDL_SCANCODE_ESCAPE);
    Frames(3);
    EXPECT_EQ(s.open.load(), 1);
    EXPECT_EQ(Overlay::InputCaptureCount.load(), 1);
    EXPECT_EQ(ImGui::FindWindowByName("Controls and Extras##HelpControls")->Active, false) << "drawn while waiting";
    Send(PadButtonEvent(SDL_CONTROLLER_BUTTON_A, false));
    Frames(2);
    EXPECT_EQ(s.open.load(), 0);
    EXPECT_EQ(Overlay::InputCaptureCount.load(), 0);
}

TEST_F(ControlsScreen, ImportSavesSavesAChangedCheatAndCloses) {
    Screen& s = OpenOn(2, true);
    Tap(SDL_SCANCODE_RETURN);
    EXPECT_EQ(g_live[0], 1);
    Tap(SDL_SCANCODE_PAGEUP);
    Tap(SDL_SCANCODE_PAGEUP);
    ASSERT_EQ(s.list.tab, 0);
    Tap(SDL_SCANCODE_DOWN);
    Tap(SDL_SCANCODE_RETURN);
    EXPECT_EQ(g_requests, 1);
    EXPECT_EQ(g_last_code, 0);
    EXPECT_EQ(g_saves, 1);
    Frames(2);
    EXPECT_EQ(s.open.load(), 0);
}

TEST_F(ControlsScreen, OpeningTwiceChangesNothing) {
    Screen& s = OpenOn(1);
    Open(3, true);
    Frames(1);
    EXPECT_EQ(s.list.tab, 1);
    EXPECT_EQ(Overlay::InputCaptureCount.load(), 1);
}

TEST_F(ControlsScreen, ToolsThatCannotRunSayWhyAndStayOpen) {
    // Import saves from the pause menu: drawn disabled, and confirm asks for nothing.
    Screen& s = OpenOn(0, false);
    Tap(SDL_SCANCODE_DOWN);
    Tap(SDL_SCANCODE_RETURN);
    EXPECT_EQ(g_requests, 0);
    EXPECT_EQ(s.open.load(), 1);
    // A request the main loop's queue refuses is shown as failed, and the screen stays.
    g_post_fails = true;
    Tap(SDL_SCANCODE_DOWN);
    Tap(SDL_SCANCODE_RETURN);
    EXPECT_EQ(g_requests, 1);
    EXPECT_EQ(s.failedAction, static_cast<s32>(ResetSettings));
    EXPECT_EQ(s.closeRequested, 0);
    // A scheduled build stays scheduled after reopening; the failure is forgotten.
    Tap(SDL_SCANCODE_UP);
    Tap(SDL_SCANCODE_UP);
    Tap(SDL_SCANCODE_RETURN);
    ASSERT_EQ(g_prebuilds, 1);
    Tap(SDL_SCANCODE_ESCAPE);
    Frames(2);
    ASSERT_EQ(s.open.load(), 0);
    OpenOn(0, true);
    EXPECT_EQ(s.compileScheduled, 1);
    EXPECT_EQ(s.failedAction, 0);
    Tap(SDL_SCANCODE_RETURN);
    EXPECT_EQ(g_prebuilds, 1);
}

// Each Help row's place in the list's content, read from the row the selection focuses: a
// category's title item sits between the row before it and its first row.
TEST_F(ControlsScreen, HelpSectionTitlesStandBeforeEachCategorysFirstRow) {
    Screen& s = OpenOn(3);
    const float scale = s.list.uiScale;
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    const std::set<s32> titled = {0, 8, 15, 20, 22, 26};
    float bottom = 0;
    for (s32 row = 0; row < 29; ++row) {
        SCOPED_TRACE(row);
        s.list.selectedRow[3] = row;
        s.list.revealSelection = 1;
        Frames(1);
        const ImGuiWindow* list = GImGui->NavWindow;
        ASSERT_NE(list, nullptr);
        const ImRect r = list->NavRectRel[0];
        EXPECT_NEAR(r.GetHeight(), 62 * scale, 0.01f);
        float expected = row == 0 ? 0 : bottom + spacing;
        if (titled.count(row)) {
            expected += (1 + (row == 0 ? 10 : 41) + 23.75f) * scale + spacing;
        }
        // The layout floors each line to whole pixels.
        EXPECT_NEAR(r.Min.y, expected, 1.0f);
        bottom = r.Max.y;
    }
}

// The longest Spanish button text on a small display: shrunk into the button, not cut off.
TEST_F(ControlsScreen, ALongButtonTextIsShrunkIntoTheButton) {
    g_display = {640, 360};
    UiLanguage = 3;
    Screen& s = OpenOn(0);
    Tap(SDL_SCANCODE_DOWN);
    Tap(SDL_SCANCODE_DOWN);
    ASSERT_EQ(s.list.selectedRow[0], 2);
    const ImDrawList* dl = ImGui::FindWindowByName("Controls and Extras##HelpControls")->DrawList;
    const auto rgb = [](const ImDrawVert& v) { return v.col & 0x00FFFFFFu; };
    int fill_end = -1;
    ImVec2 a{FLT_MAX, FLT_MAX};
    ImVec2 b{-FLT_MAX, -FLT_MAX};
    for (int i = 0; i < dl->VtxBuffer.Size; ++i) {
        const ImDrawVert& v = dl->VtxBuffer[i];
        if (rgb(v) == (IM_COL32(80, 7, 7, 255) & 0x00FFFFFFu)) {
            a = ImMin(a, v.pos);
            b = ImMax(b, v.pos);
            fill_end = i;
        }
    }
    ASSERT_GE(fill_end, 0) << "no button drawn";
    const ScreenGeometry geo = LayoutFor(640, 360);
    EXPECT_NEAR(b.x - a.x, geo.detail_width, 1.5f) << "the button takes the whole detail width";
    // The label: the first cream run after the button's fill and outline.
    const u32 cream = IM_COL32(254, 243, 199, 255) & 0x00FFFFFFu;
    int i = fill_end + 1;
    while (i < dl->VtxBuffer.Size && rgb(dl->VtxBuffer[i]) != cream) {
        ++i;
    }
    ImVec2 ta{FLT_MAX, FLT_MAX};
    ImVec2 tb{-FLT_MAX, -FLT_MAX};
    for (; i < dl->VtxBuffer.Size && rgb(dl->VtxBuffer[i]) == cream; ++i) {
        ta = ImMin(ta, dl->VtxBuffer[i].pos);
        tb = ImMax(tb, dl->VtxBuffer[i].pos);
    }
    ASSERT_LT(ta.x, tb.x) << "no label drawn";
    const float m = 13 * s.list.uiScale;
    EXPECT_GE(ta.x, a.x + m - 1);
    EXPECT_LE(tb.x, b.x - m + 1);
    EXPECT_GT(tb.x - ta.x, 0.8f * (b.x - a.x - 2 * m)) << "shrunk to fit, no smaller";
    EXPECT_GE(ta.y, a.y);
    EXPECT_LE(tb.y, b.y);
}

// After a small scroll the prompt style row is copied from its recorded shape to its new place;
// a click on the arrow drawn there steps the style back.
TEST_F(ControlsScreen, TheDrawnPromptStyleArrowStepsBackAfterAScroll) {
    // Filled shapes without their soft edge: a triangle is three vertices in a row.
    ImGui::GetStyle().AntiAliasedFill = false;
    UiKit::PromptStyle = 2;
    Screen& s = OpenOn(1);
    ASSERT_EQ(s.list.tab, 1);
    const float k = s.list.uiScale;
    // The topmost left arrow of an on/off switch: (x, c), (x + 9k, c - 6k), (x + 9k, c + 6k).
    const auto drawn_arrow = [&]() -> std::optional<ImVec2> {
        std::optional<ImVec2> top;
        const ImDrawData* data = ImGui::GetDrawData();
        const auto near = [](float a, float b) { return std::fabs(a - b) < 0.01f; };
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImVector<ImDrawVert>& v = data->CmdLists[l]->VtxBuffer;
            for (int i = 0; i + 2 < v.Size; ++i) {
                const ImVec2 a = v[i].pos, b = v[i + 1].pos, c = v[i + 2].pos;
                if (near(b.x - a.x, 9 * k) && near(c.x, b.x) && near(b.y - a.y, -6 * k) && near(c.y - a.y, 6 * k) &&
                    (!top || a.y < top->y)) {
                    top = a;
                }
            }
        }
        return top;
    };
    ImGuiWindow* list = nullptr;
    for (ImGuiWindow* w : GImGui->Windows) {
        if (std::string_view(w->Name).find("##ControlsList") != std::string_view::npos) {
            list = w;
        }
    }
    ASSERT_NE(list, nullptr);
    const std::optional<ImVec2> before = drawn_arrow();
    ASSERT_TRUE(before);
    // The pointer rests on the row until its highlight settles, so the row's shape is recorded.
    g_mouse = {before->x + 4.5f * k, before->y};
    Frames(60);
    ASSERT_EQ(s.list.selectedRow[1], 0);
    // Small enough for the row to stay wholly inside the list (its top is 31k above the arrow's
    // middle), so that its recorded shape is copied to the new place.
    const float d = 30 * k;
    ASSERT_GE(before->y - 31 * k - d, list->InnerClipRect.Min.y);
    ImGui::SetScrollY(list, d);
    Frames(2);
    ASSERT_NEAR(list->Scroll.y, d, 0.01f);
    const std::optional<ImVec2> after = drawn_arrow();
    ASSERT_TRUE(after);
    ASSERT_NEAR(after->y, before->y - d, 0.01f) << "the row moved with the scroll";
    // The arrow's upper part.
    g_mouse = {after->x + 7 * k, after->y - 5 * k};
    Frames(1);
    g_mouse_down = true;
    Frames(1);
    g_mouse_down = false;
    Frames(1);
    EXPECT_EQ(UiKit::PromptStyle.load(), 1) << "stepped back";
    UiKit::PromptStyle = 0;
}

// A click on the row the pointer moved onto acts on it. When the keys moved the selection away
// from the resting pointer, a click on the row under it only selects a binding row (the next key
// typed is no new binding) and a second click starts the capture; an option row acts at once.
TEST_F(ControlsScreen, AClickOnARowTheSelectionLeftOnlySelectsItUnlessItActsOnClick) {
    struct Case {
        const char* name;
        s32 row;
        bool keys_move_away;
        int clicks_to_act;
    } cases[] = {
        {"binding row the pointer moved onto", 5, false, 1},
        {"binding row the keys moved away from", 4, true, 2},
        {"option row the keys moved away from", 2, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Overlay::KeepCursorHidden = 0;
        Screen& s = OpenOn(1);
        const ImRect r = RowRect(s, c.row);
        // From the empty corner above the header onto the row's label, clear of its chips.
        MoveMouse({1919, 0});
        MoveMouse({r.Min.x + 40 * s.list.uiScale, r.GetCenter().y});
        ASSERT_EQ(s.list.selectedRow[1], c.row);
        if (c.keys_move_away) {
            Tap(SDL_SCANCODE_DOWN);
            Tap(SDL_SCANCODE_DOWN);
            ASSERT_EQ(s.list.selectedRow[1], c.row + 2);
        }
        ASSERT_TRUE(s.keyBindings[c.row].empty() || s.keyBindings[c.row][0] != "e");
        for (int click = 1; click <= c.clicks_to_act; ++click) {
            SCOPED_TRACE(click);
            Button(true);
            Button(false);
            Frames(1);
            EXPECT_EQ(s.list.selectedRow[1], c.row);
            const bool acts = click == c.clicks_to_act;
            if (c.row > 2) {
                EXPECT_EQ(s.list.captureRow, acts ? c.row : -1);
                Tap(SDL_SCANCODE_E);
                Frames(1);
                const std::vector<std::string>& keys = s.keyBindings[c.row];
                EXPECT_EQ(!keys.empty() && keys[0] == "e", acts);
            } else {
                EXPECT_EQ(Overlay::KeepCursorHidden.load(), acts ? 1 : 0);
            }
        }
        EXPECT_EQ(s.list.captureRow, -1);
        Tap(SDL_SCANCODE_ESCAPE);
        Frames(2);
        ASSERT_EQ(s.open.load(), 0);
    }
    Overlay::KeepCursorHidden = 0;
}

TEST(ControlsLayout, WideDisplayIsCentredInSixteenByNine) {
    const ScreenGeometry g = LayoutFor(3840, 1600);
    EXPECT_NEAR(g.unit, 28.444f, 0.001f);
    EXPECT_NEAR(g.margin, 497.8f, 0.05f);
}

} // namespace
