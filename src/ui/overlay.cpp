/*
 * Collects requests to show or hide layers from any thread and draws the active ones in a single
 * ImGui frame. AddLayer and RemoveLayer only queue an operation and wake the main loop; DrawFrame
 * applies the queue, calls each layer's Draw on an aspect-fitted canvas and shifts the result into
 * window coordinates. After drawing it publishes the flags that tell other code whether there is
 * something to draw and whether the UI wants the input. UiDrawMutex is held for the whole frame,
 * the registry mutex only for short looks at the lists.
 */
#include "ui/overlay.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <thread>
#include <vector>

#include <SDL.h>
#include <imgui.h>

#include "host/clock.h"
#include "ui/key_state.h"
#include "ui/texture.h"

namespace Zeph::Overlay {

std::mutex UiDrawMutex;
std::atomic<bool> UiWantsInput{false};
std::atomic<bool> HasDrawData{false};
std::atomic<bool> TextureReleasePending{false};
std::atomic<s32> InputCaptureCount{0};
std::atomic<u8> KeepCursorHidden{0};
float CanvasAspect = 16.0f / 9.0f;

namespace {

struct PendingOp {
    bool add;
    Layer* layer;
};

std::mutex g_registry_mutex;
// Written only by DrawFrame under the registry mutex, read by it without.
std::vector<Layer*> g_active;
// Applied in the order queued, so the last request for a layer wins: a remove followed by an add
// leaves it active.
std::vector<PendingOp> g_pending;
FrameBackend g_backend;
std::atomic<s64 (*)()> g_clock{nullptr};
InputFlagsSink g_sink;
std::atomic<bool> g_ui_available{false};
// The thread that draws the frames once the UI is available.
std::atomic<std::thread::id> g_ui_thread{};
CanvasFit g_fit;

void Queue(bool add, Layer* layer) {
    std::lock_guard lock(g_registry_mutex);
    g_pending.push_back({add, layer});
    // Wakes the main loop; a failed push only delays the frame to its next wake-up.
    if (SDL_WasInit(SDL_INIT_EVENTS) != 0) {
        SDL_Event event{};
        event.type = SDL_USEREVENT;
        SDL_PushEvent(&event);
    }
}

bool ListsBusy() {
    std::lock_guard lock(g_registry_mutex);
    return !g_active.empty() || !g_pending.empty();
}

void ApplyPending() {
    std::lock_guard lock(g_registry_mutex);
    for (const PendingOp& op : g_pending) {
        if (op.add) {
            if (std::find(g_active.begin(), g_active.end(), op.layer) == g_active.end()) {
                g_active.push_back(op.layer);
            }
        } else {
            std::erase(g_active, op.layer);
        }
    }
    g_pending.clear();
}

// Moves the finished frame from canvas to window coordinates.
void ShiftDrawData(ImDrawData* data, Vec2 window, Vec2 offset) {
    // Example: a 2000 × 900 window at 16:9 has a 1600 × 900 canvas at offset (200, 0), so a vertex
    // at x = 10 moves to 210.
    data->DisplaySize = ImVec2(window.x, window.y);
    if (offset.x == 0 && offset.y == 0) {
        return;
    }
    for (int i = 0; i < data->CmdListsCount; ++i) {
        ImDrawList* list = data->CmdLists[i];
        for (ImDrawVert& v : list->VtxBuffer) {
            v.pos.x += offset.x;
            v.pos.y += offset.y;
        }
        // ClipRect holds two corners, not a size, so both are shifted; otherwise the moved
        // vertices would be cut at the old place.
        for (ImDrawCmd& cmd : list->CmdBuffer) {
            cmd.ClipRect.x += offset.x;
            cmd.ClipRect.y += offset.y;
            cmd.ClipRect.z += offset.x;
            cmd.ClipRect.w += offset.y;
        }
    }
}

// Keys and buttons held when the last layer went away are forgotten, so nothing typed while no
// layer was shown reaches the next one.
void ClearInputState(ImGuiIO& io) {
    std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
    std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
    std::fill(std::begin(io.NavInputs), std::end(io.NavInputs), 0.0f);
    io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
    io.ClearInputCharacters();
}

} // namespace

void AddLayer(Layer* layer) {
    Queue(true, layer);
}

void RemoveLayer(Layer* layer) {
    Queue(false, layer);
}

bool IsBusy() {
    return ListsBusy() || TextureReleasePending.load();
}

void SetInputFlagsSink(const InputFlagsSink& sink) {
    g_sink = sink;
}

void RaiseInputCapture() {
    const s32 count = InputCaptureCount.fetch_add(1) + 1;
    if (g_sink.capture_count) {
        g_sink.capture_count(count);
    }
}

// A failed exchange reloads value and the loop tests it again, so concurrent calls cannot push the
// count below 0. After a success value still holds the old count, hence the value - 1 for the
// sink: going from 2 to 1 reports 1.
void LowerInputCapture() {
    s32 value = InputCaptureCount.load();
    while (value > 0 && !InputCaptureCount.compare_exchange_weak(value, value - 1)) {
    }
    if (g_sink.capture_count) {
        g_sink.capture_count(value > 0 ? value - 1 : 0);
    }
}

// Takes UiDrawMutex, which DrawFrame holds while layers draw and which is not recursive, so a
// layer must not call this from its Draw. Works before the UI context or the video system exists
// by skipping that part.
void SetCursorHidden(bool hidden) {
    std::lock_guard lock(UiDrawMutex);
    if (ImGui::GetCurrentContext()) {
        ImGuiIO& io = ImGui::GetIO();
        if (hidden) {
            io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
        } else {
            io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
        }
    }
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
        SDL_ShowCursor(hidden ? SDL_DISABLE : SDL_ENABLE);
    }
}

void SetFrameBackend(const FrameBackend& backend) {
    g_backend = backend;
}

// The thread id is stored before the flag, so a thread that sees the UI available in OnUiThread
// also sees the right id.
void SetUiAvailable(bool available) {
    if (available) {
        g_ui_thread = std::this_thread::get_id();
    }
    g_ui_available = available;
}

bool UiAvailable() {
    return g_ui_available.load();
}

bool OnUiThread() {
    return g_ui_available.load() && std::this_thread::get_id() == g_ui_thread.load();
}

// A window wider than the aspect gets bars left and right, otherwise above and below: 1600 × 1200
// at 16:9 gives a 1600 × 900 canvas at offset (0, 150). A 0 × 0 window gives an empty canvas.
CanvasFit FitCanvas(Vec2 window, float aspect) {
    CanvasFit fit;
    if (window.x > aspect * window.y) {
        fit.canvas = {std::round(aspect * window.y), window.y};
    } else {
        fit.canvas = {window.x, std::round(window.x / aspect)};
    }
    fit.offset = {std::floor((window.x - fit.canvas.x) / 2), std::floor((window.y - fit.canvas.y) / 2)};
    return fit;
}

CanvasFit CurrentFit() {
    return g_fit;
}

void DrawFrame() {
    std::lock_guard draw_lock(UiDrawMutex);
    ImGuiIO& io = ImGui::GetIO();
    if (g_backend.begin_frame) {
        g_backend.begin_frame();
    }
    // Kept before DisplaySize is replaced by the canvas size; the shift after rendering needs the
    // real window size.
    const Vec2 window{io.DisplaySize.x, io.DisplaySize.y};
    g_fit = FitCanvas(window, CanvasAspect);
    io.DisplaySize = ImVec2(g_fit.canvas.x, g_fit.canvas.y);
    // The backend reports the mouse in window coordinates; layers lay out on the canvas.
    if (io.MousePos.x != -FLT_MAX) {
        io.MousePos.x -= g_fit.offset.x;
        io.MousePos.y -= g_fit.offset.y;
    }
    TexturePass();
    // A new or changed font atlas is built here; clearing its id asks the renderer for an upload.
    if (!io.Fonts->IsBuilt()) {
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        io.Fonts->SetTexID(nullptr);
    }

    UiInput::BeginFrame(io.DeltaTime);
    ImGui::NewFrame();
    // The only place in the frame where g_active changes. A layer that adds or removes one in its
    // Draw only queues it, so the loop below never walks a changing list.
    ApplyPending();
    for (Layer* layer : g_active) {
        layer->Draw();
    }
    ImGui::Render();

    ImDrawData* data = ImGui::GetDrawData();
    ShiftDrawData(data, window, g_fit.offset);
    // Updated before IsBusy, which reads this flag.
    TextureReleasePending.exchange(TextureReleaseWaiting());
    HasDrawData.exchange(data->CmdListsCount > 0);
    const bool busy = IsBusy();
    const bool wants = busy && (io.NavActive || io.WantCaptureMouse || io.WantCaptureKeyboard);
    UiWantsInput.exchange(wants);
    if (g_sink.wants_input) {
        g_sink.wants_input(wants);
    }
    // Pending operations count as busy too, so a layer that removed itself in this frame keeps the
    // input state until the next frame has applied the removal.
    if (!ListsBusy()) {
        ClearInputState(io);
    }
    // Without a backend the next frame starts from the window size again.
    if (!g_backend.begin_frame) {
        io.DisplaySize = ImVec2(window.x, window.y);
    }
}

s64 SteadyNow() {
    const auto now = g_clock.load(std::memory_order_acquire);
    return now ? now() : Host::SteadyNanos();
}

void SetSteadyClockForTest(s64 (*now)()) {
    g_clock.store(now, std::memory_order_release);
}

// Leaves the clock as it is; a test that put in a fake one has to reset it with
// SetSteadyClockForTest.
void ResetForTest() {
    {
        std::lock_guard lock(g_registry_mutex);
        g_active.clear();
        g_pending.clear();
    }
    UiWantsInput = false;
    HasDrawData = false;
    TextureReleasePending = false;
    InputCaptureCount = 0;
    KeepCursorHidden = 0;
    UiInput::Reset();
    CanvasAspect = 16.0f / 9.0f;
    g_backend = {};
    g_sink = {};
    g_fit = {};
}

} // namespace Zeph::Overlay
