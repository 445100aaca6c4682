#pragma once
// The frame-loop hooks that run the game's 59.94 Hz frame loop at the chosen frame rate: the
// frame period, the frame time measured each frame (smoothed and capped), the delayed start of
// slow motion, the per-frame trace event and the Reflex sleep.
#include "orbis/common/types.h"

namespace Zeph::Patches {

// The game variables the timing hooks use.
namespace FrameData {
constexpr u64 kRate = 0x3cdc80;          // f32 R
constexpr u64 kWholeRate = 0x1a77f30;    // i32
constexpr u64 kFrameTime = 0x3cdca0;     // f32 dt
constexpr u64 kDerived = 0x3cdcb0;       // 4 x f32
constexpr u64 kModeWord = 0x3cdcc0;      // u32
constexpr u64 kBlockWords[2] = {0x1a77f34, 0x1a77f50};
constexpr u64 kMeasuredTicks = 0x1a77f40; // i64
constexpr u64 kSlowTimer = 0x44e9f8;     // f32 T
constexpr u64 kSlowScale = 0x44e9f4;     // f32 S
constexpr u64 kTimeScale = 0x3cdc8c;     // f32
constexpr u64 kInverseTimeScale = 0x3cdc9c;
} // namespace FrameData

// The frame step in frames of R: the carry holds up to two frames of lateness before the step
// grows, and drains slowly while frames are on time.
struct FrameDelta {
    f32 carry = 0.0f;
    f32 last_step = 1.0f;
    // A measured frame of `frames` frames of `rate` (ticks x rate / frequency).
    f32 Measured(f32 rate, f32 frames);
    // A frame step posted by the frame-stepping tool, in microseconds (0: repeat the last step).
    f32 Posted(f32 rate, s32 microseconds);
};

// Keeps the game's slow-motion scale at 1.0 for one 29.97 Hz frame after an effect starts.
struct SlowMotionHold {
    bool active = false;
    f32 remaining = 0.0f;
    f32 last_timer = 0.0f;
    f32 saved_scale = 0.0f;
    // One frame: the game's timer and scale, changed in place. Returns whether the game's time
    // scale is to be set from `scale`.
    bool Step(f32 dt, f32& timer, f32& scale);
};

// The per-frame trace event: a USDT probe "zeph:frame" carrying the frame counter. Tests replace
// the writer; null restores the probe.
using FrameEventWriter = void (*)(u64 frame);
void SetFrameEventWriterForTest(FrameEventWriter writer);

// The hooks (System V, entered by the game's code).
void FramePeriodHook();
u64 FrameDeltaHook(u64 a0, u64 a1, u64 a2, u64 a3);
u64 FrameUpdateHook(u64 a0, u64 a1, u64 a2, u64 a3);
u64 ReflexSleepHook(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);

// Back to the start of the run (tests): the hooks' state and frame counter.
void ResetFrameTimingForTest();

} // namespace Zeph::Patches
