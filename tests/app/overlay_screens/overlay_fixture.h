#pragma once
// Headless UI frames for the overlay screens: a display size the test sets, a fake steady clock,
// a texture backend that makes every image ready at once, and keys fed as SDL events.
#include <cfloat>

#include <SDL.h>
#include <imgui.h>

#include "support/overlay_frames.h"
#include "support/ui_keys.h"
#include "ui/key_state.h"
#include "ui/overlay.h"
#include "ui/texture.h"

namespace OverlayFixture {

inline ImVec2 g_display{1920, 1080};
inline float g_dt = 1.0f / 60.0f;
inline ImVec2 g_mouse{-FLT_MAX, -FLT_MAX};
inline s64 g_now = 1'000'000'000;

inline void Frame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = g_display;
    io.DeltaTime = g_dt;
    io.MousePos = g_mouse;
}

inline void Start() {
    g_display = {1920, 1080};
    g_dt = 1.0f / 60.0f;
    g_mouse = {-FLT_MAX, -FLT_MAX};
    g_now = 1'000'000'000;
    TestSupport::StartOverlayFrames(&Frame, true);
    Zeph::Overlay::SetSteadyClockForTest([] { return g_now; });
    Zeph::UiInput::Reset();
}

inline void Stop() {
    Zeph::Overlay::SetSteadyClockForTest(nullptr);
    Zeph::Overlay::ResetForTest();
    ImGui::DestroyContext();
}

// One UI frame `dt` seconds after the last, with the renderer's texture step after it.
inline void Step(float dt = 1.0f / 60.0f) {
    static TestSupport::ReadyTextures textures;
    g_dt = dt;
    g_now += static_cast<s64>(static_cast<double>(dt) * 1e9);
    Zeph::Overlay::DrawFrame();
    Zeph::Overlay::UpdateTextures(textures);
}

inline void Key(SDL_Scancode code, bool down) {
    Zeph::UiInput::OnSdlEvent(TestSupport::KeyEvent(code, down), true);
}
inline void Pad(SDL_GameControllerButton button, bool down) {
    Zeph::UiInput::OnSdlEvent(TestSupport::PadButtonEvent(button, down), true);
}
inline void Mouse(bool down, u8 clicks = 1) {
    Zeph::UiInput::OnSdlEvent(TestSupport::MouseButtonEvent(SDL_BUTTON_LEFT, down, 0, 0, clicks), true);
}

} // namespace OverlayFixture
