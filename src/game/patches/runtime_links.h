#pragma once
// What the hooks reach of the rest of the runtime, handed down at start-up (the game library
// includes none of its peers). Every entry may stay empty: the hooks then use the stand-in named.
#include <atomic>

#include "orbis/common/types.h"

namespace Zeph::Patches {

struct RuntimeLinks {
    // The frame capture's step of the frame now passing (microseconds, -1 empty): none while null.
    std::atomic<s32>* frame_step_override = nullptr;
    // Submissions made and the last one whose guest memory was copied: no back-pressure while null.
    const std::atomic<u64>* submit_count = nullptr;
    const std::atomic<u64>* captured_submit = nullptr;
    // Back-pressure statistics the GPU thread reports (debug); not counted while null.
    std::atomic<u64>* back_pressure_waits = nullptr;
    std::atomic<u64>* back_pressure_us = nullptr;
    // The four resting arena descriptors the submission reads; not published while null.
    std::atomic<u64>* resting_arenas = nullptr;
    // LiveBoom's release of the guards over the two arenas a flip is about to reset (descriptor
    // addresses, main and side): none while null.
    void (*release_arena_guards)(u64 main_descriptor, u64 side_descriptor) = nullptr;
    // The time-stamp counter's calibrated frequency in Hz: 1e9 while null.
    u64 (*tsc_frequency)() = nullptr;
    // The Reflex sleep before the game's simulation step: none while null.
    void (*reflex_sleep)() = nullptr;
    // Whether a renderer exists and counts as low on video memory: two spare arena pairs while null.
    bool (*low_vram_gpu)() = nullptr;
    // The end of the guest memory the GPU mirrors: 32 GiB while null.
    u64 (*mirror_end)() = nullptr;
    // The live prompt update, once per frame: none while null.
    void (*update_live_prompts)() = nullptr;
    // The clock and the wait on the captured counter that tests replace: the host's while null.
    s64 (*now_ns_for_test)() = nullptr;
    void (*wait_captured_for_test)(const std::atomic<u64>* counter, u64 seen, s64 timeout_ns) = nullptr;
};

extern RuntimeLinks Links;

} // namespace Zeph::Patches
