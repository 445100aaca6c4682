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

#include "app/controls_ui/controls_ui.h"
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

    std::thread menu([] { ControlsUi::Open(2, false); });
    menu.join();
    for (int i = 0; i < 3; ++i) {
        Overlay::DrawFrame();
    }
    ControlsUi::Screen& screen = ControlsUi::TheScreen();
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

    Patches::SetLiveExtrasSources({});
    std::memset(Patches::LiveFlags, 0, sizeof(Patches::LiveFlags));
    std::memset(Patches::LiveFlagAvailable, 0, sizeof(Patches::LiveFlagAvailable));
    ControlsUi::SetExtrasHooks({});
    Overlay::ResetForTest();
    ImGui::DestroyContext();
    Input::ConfigureBindings({});
}

} // namespace
