#pragma once
// The overlay layer registry and the UI frame that draws every active layer on the main thread.
// Lock order: UiDrawMutex before RegistryMutex or TextureMutex; the last two never together.
// A layer with a mutex of its own (the toasts) takes it before RegistryMutex: it may add or remove
// itself while holding it, and nothing calls into such a layer while holding RegistryMutex.
#include <atomic>
#include <mutex>

#include "orbis/common/types.h"
#include "ui/layer.h"

struct ImDrawData;

namespace Zeph::Overlay {

extern std::mutex UiDrawMutex;
extern std::atomic<bool> UiWantsInput;
extern std::atomic<bool> HasDrawData;
extern std::atomic<bool> TextureReleasePending;
// Open PC screens that take keyboard and pad away from the game.
extern std::atomic<s32> InputCaptureCount;
// The keep-mouse-cursor-hidden setting in force (bit 0); the main loop reads it every turn.
extern std::atomic<u8> KeepCursorHidden;
// Width / height of the UI canvas, centred in the window.
extern float CanvasAspect;

void AddLayer(Layer* layer);
void RemoveLayer(Layer* layer);
// A layer is active or pending, or a dropped texture still waits for its release.
bool IsBusy();

// Where the input flags go besides the overlay's own: start-up hands in the pad library's, which
// gives the game a neutral pad while either says so.
struct InputFlagsSink {
    void (*wants_input)(bool wants) = nullptr;
    void (*capture_count)(s32 count) = nullptr;
};
void SetInputFlagsSink(const InputFlagsSink& sink);

void RaiseInputCapture();
// Never goes below 0.
void LowerInputCapture();

// Where the window code's UI backends plug in; without them (tests) the caller sets the display
// size through begin_frame.
struct FrameBackend {
    // Sets the UI library's display size to the window's (0 × 0 while minimised), its time step
    // and mouse state.
    void (*begin_frame)() = nullptr;
};
void SetFrameBackend(const FrameBackend& backend);
// True once the window code made the UI context and a main loop draws frames; called on the
// thread that draws them.
void SetUiAvailable(bool available);
bool UiAvailable();
// On the thread that draws the frames, which must never wait for one.
bool OnUiThread();

struct Vec2 {
    float x = 0;
    float y = 0;
    bool operator==(const Vec2&) const = default;
};
struct CanvasFit {
    Vec2 canvas;
    Vec2 offset;
};
// The largest canvas of the aspect that fits the window, centred in it.
CanvasFit FitCanvas(Vec2 window, float aspect);
// Hides the cursor and stops the UI backend from shaping it, or shows it again.
void SetCursorHidden(bool hidden);

// The current frame's fit.
CanvasFit CurrentFit();

// One UI frame; main thread only, while IsBusy holds.
void DrawFrame();

// Steady nanoseconds as the timed layers (splash, toasts) read them; tests put a fake clock in.
s64 SteadyNow();
// Null: the host's steady clock.
void SetSteadyClockForTest(s64 (*now)());

// Tests: forget every layer, pending operation and flag.
void ResetForTest();

} // namespace Zeph::Overlay
