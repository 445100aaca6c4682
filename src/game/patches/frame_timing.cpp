/*
 * Sets the game's frame-time variables so that its loop runs at TargetFrameRate. FramePeriodHook
 * writes the nominal period; FrameDeltaHook lets the game measure a frame and then rescales the
 * result by a smoothed or posted step; FrameUpdateHook uses that frame time to hold back slow
 * motion before the game's own update runs. The state between frames lives in plain globals, which
 * is sound only while one thread runs these hooks.
 */
#include "game/patches/frame_timing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <sys/sdt.h>

#include "game/patches/code_stubs.h"
#include "game/patches/game_memory.h"
#include "game/patches/hooks.h"
#include "game/patches/qte_watch.h"
#include "game/patches/runtime_links.h"

namespace Zeph::Patches {

RuntimeLinks Links;

namespace {

using namespace FrameData;

constexpr f32 kBaseRate = 59.94f;

// Frame-thread state: the game runs its frame loop on one thread.
FrameDelta g_delta;
SlowMotionHold g_hold;
u64 g_frame = 0;
f32 g_frequency = 0.0f; // converted once, on the first measured frame

void WriteFrameProbe(u64 frame) { DTRACE_PROBE1(zeph, frame, frame); }
std::atomic<FrameEventWriter> g_frame_writer{&WriteFrameProbe};

// The motion-sound operands follow the frame time the hooks set (above 60 fps only).
void UpdateMotionSound() {
    if (MotionSoundArea == nullptr) {
        return;
    }
    const f32 v = GameAt<f32>(kDerived)[0];
    const f32 dt = *GameAt<f32>(kFrameTime);
    // For a frame time of 1/119.88 s the threshold is 0.005 and the scale 2; for 1/59.94 s they
    // are 0.01 and 1. Zero or negative inputs take the latter pair, which also avoids a division
    // by zero.
    const f32 compare = v > 0 ? v * 0.01f * kBaseRate : 0.01f;
    const f32 scale = dt > 0 ? 1.0f / (dt * kBaseRate) : 1.0f;
    std::memcpy(MotionSoundArea, &compare, 4);
    for (int i = 0; i < 4; ++i) {
        std::memcpy(MotionSoundArea + 16 + 4 * i, &scale, 4);
    }
}

// Takes the posted frame step, -1 when none is.
s32 TakePostedStep() {
    std::atomic<s32>* posted = Links.frame_step_override;
    // The plain load spares most frames the exchange; the exchange then ensures that a posted step
    // is used once.
    if (posted == nullptr || posted->load(std::memory_order_relaxed) < 0) {
        return -1;
    }
    return posted->exchange(-1, std::memory_order_acq_rel);
}

using Call4 = u64 (*)(u64, u64, u64, u64);
using Call6 = u64 (*)(u64, u64, u64, u64, u64, u64);

} // namespace

f32 FrameDelta::Measured(f32 rate, f32 frames) {
    // Four frames of 59.94 Hz, expressed in frames of the chosen rate: 8 at 119.88.
    const f32 cap = rate * 4.0f / kBaseRate;
    const f32 h = std::min(cap, frames);
    const f32 d = std::max(-cap, h + carry - 1.0f);
    // Lateness up to two frames stays in the carry. From a carry of 0, a frame of 1.5 gives step 1
    // and carry 0.5, while a frame of 4 gives step 2 and carry 2. The step is never below 1.
    const f32 step = std::max(0.0f, d - 2.0f) + 1.0f;
    last_step = step;
    carry = d - (step - 1.0f);
    if (h <= 1.0f) {
        // Drains 0.6 frames per second of on-time frames, 0.01 per frame at 60. The clamp stops
        // the carry at zero instead of letting it change sign.
        const f32 m = 0.6f / rate;
        carry -= std::clamp(carry, -m, m);
    }
    return step;
}

f32 FrameDelta::Posted(f32 rate, s32 microseconds) {
    const f32 cap = rate * 4.0f / kBaseRate;
    const f32 s = static_cast<f32>(microseconds) * 0.000001f;
    carry = 0.0f;
    // At 59.94, 33367 microseconds give a step of 2. Only Measured updates last_step, so a posted
    // 0 repeats the last measured step.
    return s > 0 ? std::min(rate * s, cap) : last_step;
}

bool SlowMotionHold::Step(f32 dt, f32& timer, f32& scale) {
    if (active) {
        // Gives the timer this frame's time back, so that the hold does not use up the effect.
        timer += dt;
        remaining -= dt;
        last_timer = timer;
        // A scale below 1 here was written by the game during the hold and becomes the value to
        // restore; the hold's own 1.0 is not saved.
        if (scale < 1.0f) {
            saved_scale = scale;
        }
    } else if (last_timer <= 0.0f && timer > 0.0f && scale < 1.0f) {
        remaining = 0.0333667f - dt;
        last_timer = timer;
        saved_scale = scale;
    } else {
        last_timer = timer;
        return false;
    }
    // Half a frame of margin absorbs rounding. At 119.88 the scale stays 1.0 for three frames and
    // is restored on the fourth; at 29.97 nothing is held.
    active = remaining > dt / 2.0f;
    scale = active ? 1.0f : saved_scale;
    return true;
}

void SetFrameEventWriterForTest(FrameEventWriter writer) {
    g_frame_writer.store(writer != nullptr ? writer : &WriteFrameProbe, std::memory_order_release);
}

void FramePeriodHook() {
    const f32 rate = TargetFrameRate;
    *GameAt<f32>(kRate) = rate;
    *GameAt<s32>(kWholeRate) = static_cast<s32>(std::lround(rate));
    const f32 dt = 1.0f / rate;
    *GameAt<f32>(kFrameTime) = dt;
    for (int i = 0; i < 4; ++i) {
        GameAt<f32>(kDerived)[i] = dt;
    }
    UpdateMotionSound();
}

u64 FrameDeltaHook(u64 a0, u64 a1, u64 a2, u64 a3) {
    // The game's routine runs first because the values adjusted below are read after it.
    const u64 result = reinterpret_cast<Call4>(ZephTrampoline_FrameDelta)(a0, a1, a2, a3);
    const f32 rate = *GameAt<f32>(kRate);
    if ((*GameAt<u32>(kModeWord) & 3) != 1 || *GameAt<s32>(kBlockWords[0]) != 0 ||
        *GameAt<s32>(kBlockWords[1]) != 0) {
        g_delta.carry = 0.0f;
        TakePostedStep(); // a step posted while the game does not measure is dropped
        UpdateMotionSound();
        return result;
    }
    f32 step;
    if (const s32 posted = TakePostedStep(); posted >= 0) {
        step = g_delta.Posted(rate, posted);
    } else {
        if (g_frequency == 0.0f) {
            // Without a frequency source the ticks are taken as nanoseconds.
            g_frequency = static_cast<f32>(Links.tsc_frequency != nullptr ? Links.tsc_frequency() : 1'000'000'000);
        }
        const auto ticks = static_cast<f32>(*GameAt<s64>(kMeasuredTicks));
        step = g_delta.Measured(rate, rate * ticks / g_frequency);
    }
    f32& dt = *GameAt<f32>(kFrameTime);
    // Makes the frame time exactly step / rate, for instance 1/30 s for step 2 at 60. The derived
    // values get the same factor and so keep their ratio to it.
    const f32 k = step / (rate * dt);
    dt *= k;
    for (int i = 0; i < 4; ++i) {
        GameAt<f32>(kDerived)[i] *= k;
    }
    UpdateMotionSound();
    return result;
}

u64 FrameUpdateHook(u64 a0, u64 a1, u64 a2, u64 a3) {
    ++g_frame;
    g_frame_writer.load(std::memory_order_acquire)(g_frame);
    f32& scale = *GameAt<f32>(kSlowScale);
    if (g_hold.Step(*GameAt<f32>(kFrameTime), *GameAt<f32>(kSlowTimer), scale)) {
        // The floor keeps the inverse finite, at most 1000.
        const f32 effective = std::max(0.001f, scale);
        *GameAt<f32>(kTimeScale) = effective;
        *GameAt<f32>(kInverseTimeScale) = 1.0f / effective;
    }
    QteWatch();
    if (Links.update_live_prompts != nullptr) {
        Links.update_live_prompts();
    }
    return reinterpret_cast<Call4>(ZephTrampoline_FrameUpdate)(a0, a1, a2, a3);
}

u64 ReflexSleepHook(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    if (Links.reflex_sleep != nullptr) {
        Links.reflex_sleep();
    }
    return reinterpret_cast<Call6>(ZephTrampoline_ReflexSleep)(a0, a1, a2, a3, a4, a5);
}

void ResetFrameTimingForTest() {
    g_delta = {};
    g_hold = {};
    g_frame = 0;
    g_frequency = 0.0f;
    ResetQteWatch();
}

} // namespace Zeph::Patches
