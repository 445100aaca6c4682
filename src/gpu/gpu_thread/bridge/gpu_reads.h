#pragma once
// The guest ranges the renderer reads per submission, kept while the glitch checker is armed with
// its arena guards: eight slots, one per submission number modulo 8, under one spin lock. The
// checker sorts and merges a slot's list once and tests its guarded ranges against it.
#include <atomic>
#include <span>
#include <vector>

#include "diagnostics/live_boom.h"
#include "gpu/gpu_thread/arena_guards.h"
#include "orbis/common/types.h"

namespace Zeph::LiveBoom {

struct ReadRange {
    u64 begin;
    u64 end;
    bool operator==(const ReadRange&) const = default;
};

struct ReadSlot {
    u64 owner = 0;      // the submission whose reads the slot holds
    u64 sortedMark = 0; // the submission whose list the checker last sorted
    std::vector<ReadRange> list;
};

struct ReadLists {
    // Taken by exchanging in 1, spinning on plain reads while it is held.
    void Lock();
    void Unlock();

    std::atomic<u32> lock{0};
    ReadSlot slots[8];
    std::atomic<u64> current{0}; // the submission being read; 0 when none
};

// The process's read lists.
ReadLists& TheReadLists();

// What the GPU read of `runs` (offsets from `base`) for `submission`: the shortest read range
// overlapping them, from the slot's list sorted and deduplicated once per submission.
void FindGpuReads(GpuReadInfo& out, u64 submission, u64 base, std::span<const Run> runs);

} // namespace Zeph::LiveBoom

namespace Zeph::GpuThread {

// The renderer's read-recording hook: appends [begin, end) to the current submission's list while
// the checker is armed with arena guards.
void RecordGpuRead(u64 begin, u64 end);
// Opens the list of submission `submit` (0 for a replay: nothing is recorded) and makes it the
// current one, when the checker is armed with arena guards.
void OpenReadList(u64 submit);

} // namespace Zeph::GpuThread
