// The controls screen joined to the game patches by the start-up's overlay connections: its Cheats
// and Patches tab switches the game's live bytes where their code is installed, leaves the others
// alone, and its close writes the switches through the live-extras snapshot.
#include <cfloat>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/controls_ui/controls_ui.h"
#include "app/settings/settings.h"
#include "app/startup/game_patches.h"
#include "app/startup/overlay_hooks.h"
#include "game/patches/extras.h"
#include "input/bindings.h"
#include "support/overlay_frames.h"
#include "support/temp_dir.h"
#include "support/ui_keys.h"
#include "ui/input_tracker.h"
#include "ui/overlay.h"

namespace {

using namespace Zeph;

void Frame1080() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {1920, 1080};
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = {-FLT_MAX, -FLT_MAX};
}

void Tap(SDL_Scancode code) {
    Overlay::HandleEvent(TestSupport::KeyEvent(code, true));
    Overlay::HandleEvent(TestSupport::KeyEvent(code, false));
    Overlay::DrawFrame();
}

// What the tests set, back as start-up found it.
void ResetOverlayHooks() {
    Overlay::SetTrackerHost({});
    Patches::SetLiveExtrasSources({});
    std::memset(Patches::LiveFlags, 0, sizeof(Patches::LiveFlags));
    std::memset(Patches::LiveFlagAvailable, 0, sizeof(Patches::LiveFlagAvailable));
    ControlsUi::SetExtrasHooks({});
    Overlay::ResetForTest();
    ImGui::DestroyContext();
    Input::ConfigureBindings({});
}

// The controls screen opened on its cheats tab from another thread, as the game's menu opens it.
ControlsUi::Screen& OpenCheatsTab() {
    std::thread menu([] { ControlsUi::Open(2, false); });
    menu.join();
    for (int i = 0; i < 3; ++i) {
        Overlay::DrawFrame();
    }
    return ControlsUi::TheScreen();
}

TEST(OverlayHooks, TheCheatsTabSwitchesTheInstalledLiveBytesAndSavesThemOnClose) {
    TestSupport::TempDir dir;
    Input::ConfigureBindings({dir.path(), false, "CUSA00000", nullptr});
    TestSupport::StartOverlayFrames(&Frame1080, true);
    std::memset(Patches::LiveFlags, 0, sizeof(Patches::LiveFlags));
    // Infinite Magic's code is not in this executable.
    const u8 available[8] = {1, 0, 1, 1, 1, 1, 1, 1};
    std::memcpy(Patches::LiveFlagAvailable, available, sizeof(available));
    std::optional<Patches::LiveExtras> saved;
    Patches::LiveExtrasSources sources;
    sources.save = [&saved](const Patches::LiveExtras& live) { saved = live; };
    Patches::SetLiveExtrasSources(sources);
    ConnectOverlayDialogs();

    ControlsUi::Screen& screen = OpenCheatsTab();
    ASSERT_EQ(screen.list.tab, 2);
    Tap(SDL_SCANCODE_RETURN); // Infinite Health on
    Tap(SDL_SCANCODE_DOWN);
    Tap(SDL_SCANCODE_RETURN); // Infinite Magic: unavailable, stays off
    Tap(SDL_SCANCODE_RIGHT);
    Tap(SDL_SCANCODE_DOWN);
    Tap(SDL_SCANCODE_RIGHT); // Infinite Item Meter on
    const u8 expected[11] = {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(Patches::LiveFlags, expected, sizeof(expected)), 0);
    EXPECT_FALSE(saved.has_value()) << "config.cfg is written on closing, not on every switch";

    Tap(SDL_SCANCODE_ESCAPE);
    Overlay::DrawFrame();
    EXPECT_EQ(screen.open.load(), 0);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(std::memcmp(saved->flags.data(), expected, sizeof(expected)), 0);

    ResetOverlayHooks();
}

// The pointer and the left button as the UI library's SDL backend keeps them from the events.
ImVec2 g_mouse{-FLT_MAX, -FLT_MAX};
bool g_mouse_down = false;

void Frame1080WithMouse() {
    Frame1080();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = g_mouse;
    io.MouseDown[0] = g_mouse_down;
}

void MoveMouse(ImVec2 to) {
    Overlay::HandleEvent(TestSupport::MouseMotionEvent(static_cast<s32>(to.x), static_cast<s32>(to.y)));
    Overlay::DrawFrame();
}

void Button(bool down) {
    Overlay::HandleEvent(TestSupport::MouseButtonEvent(SDL_BUTTON_LEFT, down, static_cast<s32>(g_mouse.x),
                                                       static_cast<s32>(g_mouse.y)));
    Overlay::DrawFrame();
}

// A cheat row's On/Off switch: the right 214 x 50 of the row, 6 below its top. The row's place is
// read from the focus the selection gives it; the selection is put back afterwards.
ImVec2 SwitchCentre(ControlsUi::Screen& screen, s32 row) {
    const s32 kept = screen.list.selectedRow[2];
    screen.list.selectedRow[2] = row;
    screen.list.revealSelection = 1;
    Overlay::DrawFrame();
    ImGuiWindow* list = GImGui->NavWindow;
    const ImRect r = ImGui::WindowRectRelToAbs(list, list->NavRectRel[0]);
    screen.list.selectedRow[2] = kept;
    screen.list.revealSelection = 1;
    Overlay::DrawFrame();
    const float s = screen.list.uiScale;
    return {r.Max.x - 107 * s, r.Min.y + 31 * s};
}

// Clicks as SDL delivers them: the pointer moves first, the button goes down and comes up on
// frames of their own. Each click switches its cheat once, whether its row was selected (by the
// pointer moving onto it) or not (the keys moved the selection away under the resting pointer),
// and config.cfg holds the switches once the screen closes.
TEST(OverlayHooks, AClickOnACheatSwitchSwitchesItOnceAndTheCloseSavesIt) {
    TestSupport::TempDir dir;
    Input::ConfigureBindings({dir.path(), false, "CUSA00000", nullptr});
    TestSupport::StartOverlayFrames(&Frame1080WithMouse, true);
    Overlay::TrackerHost tracker;
    tracker.forward = [](const SDL_Event& e) { TestSupport::TrackMouse(e, g_mouse, g_mouse_down); };
    Overlay::SetTrackerHost(tracker);
    std::memset(Patches::LiveFlags, 0, sizeof(Patches::LiveFlags));
    std::memset(Patches::LiveFlagAvailable, 1, sizeof(Patches::LiveFlagAvailable));
    dir.Write("settings/config.cfg", "msaa=4\n");
    ConnectLiveExtras(dir.path());
    ConnectOverlayDialogs();

    ControlsUi::Screen& screen = OpenCheatsTab();
    ASSERT_EQ(screen.list.tab, 2);
    const ImVec2 health = SwitchCentre(screen, 0);
    const ImVec2 item = SwitchCentre(screen, 2);
    // From the empty corner above the header onto the switches.
    MoveMouse({1919, 0});
    const auto click = [&](s32 row, u8 expected) {
        Button(true);
        EXPECT_EQ(Patches::LiveFlags[row], expected) << "row " << row << ", the press";
        Button(false);
        EXPECT_EQ(Patches::LiveFlags[row], expected) << "row " << row << ", the release";
        Overlay::DrawFrame();
        EXPECT_EQ(Patches::LiveFlags[row], expected) << "row " << row << ", after the click";
        EXPECT_EQ(screen.list.selectedRow[2], row);
    };
    MoveMouse(health);
    ASSERT_EQ(screen.list.selectedRow[2], 0);
    click(0, 1);
    click(0, 0);
    click(0, 1);
    MoveMouse(item);
    ASSERT_EQ(screen.list.selectedRow[2], 2);
    Tap(SDL_SCANCODE_DOWN);
    ASSERT_EQ(screen.list.selectedRow[2], 3) << "the selection moved away from the pointer";
    click(2, 1);
    const u8 expected[11] = {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(Patches::LiveFlags, expected, sizeof(expected)), 0);

    Tap(SDL_SCANCODE_ESCAPE);
    Overlay::DrawFrame();
    EXPECT_EQ(screen.open.load(), 0);
    Settings saved;
    LoadConfig(saved, dir.path() / "settings" / "config.cfg");
    EXPECT_TRUE(saved.cheat_infinite_health);
    EXPECT_FALSE(saved.cheat_infinite_magic);
    EXPECT_TRUE(saved.cheat_infinite_item);
    EXPECT_FALSE(saved.cheat_infinite_rage);
    EXPECT_EQ(saved.msaa, 4) << "the other lines are kept";

    ResetOverlayHooks();
}

} // namespace
