#pragma once
// The main loop's part of the overlay for tests that draw UI frames on their own thread. Header
// only: the tests that use it link the UI library themselves.
#include <chrono>

#include <imgui.h>

#include "ui/layer.h"
#include "ui/overlay.h"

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

// Waits (up to 20 s) for a guest thread to bring a layer up; true once the overlay is busy.
inline bool WaitForOverlayBusy() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Zeph::Overlay::IsBusy() && std::chrono::steady_clock::now() < deadline) {
    }
    return Zeph::Overlay::IsBusy();
}

} // namespace TestSupport
