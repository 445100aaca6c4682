#pragma once
// What the renderer collects per submission for the load trace while the glitch switch is on:
// exploded draws with their traced loads, the ranges draws read and blocks torn during their copy.
#include <compare>
#include <string>
#include <vector>

#include "gpu/gpu_thread/submit.h"
#include "orbis/common/types.h"

namespace Zeph::LoadTrace {

using Range = GpuThread::GuestRange;

// A draw whose vertex stage exported exploded positions, found when its frame completed.
struct ExplodedDraw {
    u64 key = 0;      // the same draw has the same key in every frame
    std::string text; // the report line, logged as it is
    // Six words per traced load: pc, guest address / 4, value read, writers (bit 2: the frame's
    // upload covered the dword, bit 3: the next frame's did), upload value, next upload value.
    std::vector<u32> loads;
};
inline constexpr u32 kLoadWords = 6;

// A guest range a draw read, with the draw's vertex program.
struct DrawRead {
    u64 begin = 0;
    u64 end = 0; // exclusive
    u64 vs = 0;
    auto operator<=>(const DrawRead&) const = default;
};

// A block whose guest bytes differed from its copy right after the copy.
struct TornSnapshot {
    u64 block = 0;
    // The first draw read that covers the change, written by the trace.
    u64 vs = 0;
    u64 begin = 0;
    u64 end = 0;
    u32 size = 512;
    u32 firstChanged = 0; // offsets in the block
    u32 lastChanged = 0;
    u32 changedBytes = 0;
    u32 coveringReads = 0; // written by the trace
};

} // namespace Zeph::LoadTrace
