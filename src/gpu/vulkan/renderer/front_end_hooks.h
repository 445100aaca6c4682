#pragma once
// What the GPU front end hands the renderer when it creates it on the GPU thread: the calls back
// into guest memory and the GPU thread, and the per-frame inputs of the walk.
#include <functional>
#include <mutex>

#include "orbis/common/types.h"

namespace Gpu {

// The bytes of the live switches the draw path reads.
inline constexpr u32 kLiveMotionBlur = 8;
inline constexpr u32 kLiveDepthOfField = 9;

struct FrontEndHooks {
    // Starts write tracking for a guest range about to be read; true when pages were newly tracked.
    std::function<bool(u64 begin, u64 end)> trackPages;
    // Writes bytes into guest memory; returns their piece hash.
    std::function<u64(u64 guest, const void* data, u64 length)> guestWrite;
    // True when guest memory is mapped under every byte of [begin, end); images larger than what
    // lies under them are refused before anything is allocated. Null: not known (no guest memory
    // behind the renderer), nothing refused for it.
    bool (*guestBacked)(u64 begin, u64 end) = nullptr;
    // Records a guest range the GPU read (debug level above 0 only, else null).
    void (*recordRead)(u64 begin, u64 end) = nullptr;
    // Wakes the GPU thread; the retire thread may read it, hence the lock.
    std::mutex hookMutex;
    std::function<void()> wake;

    f32 maxAnisotropy = 1.0f;
    bool smaaAvailable = false;
    // The player's live effect switches (kLiveMotionBlur, kLiveDepthOfField; 0 off), written by the
    // options menu while frames run and read at each submission's start; null: every effect on.
    const u8* liveSwitches = nullptr;
    // Per frame, set before Submit.
    u64 queryBegin = 0;
    u64 queryEnd = 0;
    f32 frameRateScale = 1.0f;
};

} // namespace Gpu
