#pragma once
// The main loop's part of the overlay for tests that draw UI frames on their own thread. Header
// only: the tests that use it link the UI library themselves.
#include <cfloat>
#include <chrono>
#include <thread>

#include <imgui.h>

#include "ui/layer.h"
#include "ui/overlay.h"
#include "ui/texture.h"

namespace TestSupport {

// A UI context the pad navigates, with `begin_frame` as the overlay's frame backend. Without a
// renderer the font atlas is built here (`build_fonts`), as a renderer would on its first frame.
inline void StartOverlayFrames(void (*begin_frame)(), bool build_fonts) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    if (build_fonts) {
        unsigned char* pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    Zeph::Overlay::ResetForTest();
    Zeph::Overlay::SetFrameBackend({begin_frame});
}

// A 1920 x 1080 display at 60 frames a second without a mouse.
inline void HeadlessFrame1080() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {1920, 1080};
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = {-FLT_MAX, -FLT_MAX};
}

// A renderer's texture side that makes every image ready at once.
class ReadyTextures final : public Zeph::Overlay::TextureBackend {
public:
    void Create(Zeph::Overlay::TextureData& data) override { data.backend_id = ++next_; }
    void Destroy(Zeph::Overlay::TextureData&) override {}

private:
    u64 next_ = 0;
};

// StartOverlayFrames for a scope: the UI context goes with it.
class OverlayFrames {
public:
    explicit OverlayFrames(void (*begin_frame)()) { StartOverlayFrames(begin_frame, true); }
    ~OverlayFrames() {
        Zeph::Overlay::ResetForTest();
        ImGui::DestroyContext();
    }
    OverlayFrames(const OverlayFrames&) = delete;
    OverlayFrames& operator=(const OverlayFrames&) = delete;
    // One UI frame and the renderer's texture step after it.
    void Frame() {
        Zeph::Overlay::DrawFrame();
        Zeph::Overlay::UpdateTextures(textures_);
    }

private:
    ReadyTextures textures_;
};

// The UI library's own demo window over a display of the given size: the yardstick the screens'
// frame benchmarks are set beside.
class DemoWindowLayer final : public Zeph::Overlay::Layer {
public:
    DemoWindowLayer(float width, float height) : size_(width, height) {}
    void Draw() override {
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize(size_);
        ImGui::ShowDemoWindow();
    }

private:
    ImVec2 size_;
};

// Waits (up to 120 s, a hang guard) for a guest thread to bring a layer up; true once the overlay
// is busy.
inline bool WaitForOverlayBusy() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!Zeph::Overlay::IsBusy() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    return Zeph::Overlay::IsBusy();
}

// The pad's confirm, held while set; HeadlessPadFrame reports it.
inline bool PadConfirm = false;

// A 1280 x 720 display at 60 frames a second whose pad holds confirm while PadConfirm is set.
inline void HeadlessPadFrame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60.0f;
    io.NavInputs[ImGuiNavInput_Activate] = PadConfirm ? 1.0f : 0.0f;
}

// The main loop's part while a guest thread shows a dialog: once the overlay is busy, frames until
// it draws (a dialog may wait for its contents, such as a save list read on another thread), then
// four more for it to settle on screen.
inline void FramesOnceShown() {
    WaitForOverlayBusy();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
        Zeph::Overlay::DrawFrame();
    } while (!Zeph::Overlay::HasDrawData.load() && std::chrono::steady_clock::now() < deadline);
    for (int frame = 0; frame < 4; ++frame) {
        Zeph::Overlay::DrawFrame();
    }
}

// The player's press: one frame with the pad's confirm down, one with it up again.
inline void PressConfirm() {
    PadConfirm = true;
    Zeph::Overlay::DrawFrame();
    PadConfirm = false;
    Zeph::Overlay::DrawFrame();
}

} // namespace TestSupport
