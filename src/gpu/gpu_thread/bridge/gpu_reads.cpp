/*
 * Records the guest ranges each submission reads and later finds which of them overlap given runs.
 * Opening a list claims a slot and then publishes the submission number, under which the recorder
 * appends its ranges. The search copies that slot's list once per thread and submission and works
 * on the copy. Slots are reused, so each access compares the owner first.
 */
#include "gpu/gpu_thread/bridge/gpu_reads.h"

#include <algorithm>

#include "gpu/gpu_thread/draw_checks.h"
#include "host/clock.h"

namespace Zeph::LiveBoom {

namespace {

// The draws of `submission` whose buffers overlap the runs, from the draw checks' list.
void FindDrawReads(GpuReadInfo& out, u64 submission, u64 base, std::span<const Run> runs) {
    DrawReadLists& lists = TheDrawReads();
    lists.Lock();
    const DrawReadSlot& slot = lists.slots[submission & 7];
    // Submissions 1 and 9 share slot 1, so the owner tells whether the list is still the wanted
    // one.
    if (slot.owner == submission) {
        out.drawReadsKnown = 1;
        for (const DrawRead& r : slot.list) {
            const bool hit = std::any_of(runs.begin(), runs.end(), [&](const Run& run) {
                // Both ranges are half-open: a read ending at 0x200 does not hit a run that starts
                // there.
                return r.begin < base + run.end && base + run.begin < r.end;
            });
            if (hit && out.drawReads++ == 0) {
                out.firstDrawIdx = r.drawIdx;
                out.firstVsAddr = r.vsAddr;
            }
        }
    }
    lists.Unlock();
}

} // namespace

void ReadLists::Lock() { SpinLock(lock); }

void ReadLists::Unlock() { SpinUnlock(lock); }

void FindGpuReads(GpuReadInfo& out, u64 submission, u64 base, std::span<const Run> runs) {
    out = {};
    if (submission == 0) {
        return;
    }
    FindDrawReads(out, submission, base, runs);
    ReadLists& lists = TheReadLists();
    ReadSlot& slot = lists.slots[submission & 7];
    // The merged copy: made once per submission, read without the lock afterwards on this thread.
    thread_local std::vector<ReadRange> merged;
    thread_local u64 mergedFor = 0;
    // If the slot has passed to another submission, the result stays unknown. Reads appended after
    // the copy are not seen by this thread.
    if (mergedFor != submission) {
        lists.Lock();
        const bool owned = slot.owner == submission;
        if (owned) {
            merged = slot.list;
            slot.sortedMark = submission;
        }
        lists.Unlock();
        if (!owned) {
            return;
        }
        std::sort(merged.begin(), merged.end(),
                  [](const ReadRange& a, const ReadRange& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
        // Drops exact duplicates only; overlapping ranges stay apart because the shortest one is
        // wanted.
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
        mergedFor = submission;
    }
    out.gpuReadsKnown = 1;
    for (const Run& run : runs) {
        for (const ReadRange& r : merged) {
            // The list is sorted by begin, so no later range can reach this run either.
            if (r.begin >= base + run.end) {
                break;
            }
            // Equal bounds mean nothing was found yet. Of [0x100, 0x900) and [0x180, 0x200), both
            // overlapping, the second wins with 0x80 bytes against 0x800.
            if (r.end > base + run.begin && (out.gpuHi == out.gpuLo || r.end - r.begin < out.gpuHi - out.gpuLo)) {
                out.gpuLo = r.begin;
                out.gpuHi = r.end;
            }
        }
    }
    out.readByGpu = out.gpuLo < out.gpuHi ? 1 : 0;
}

ReadLists& TheReadLists() {
    // Never destroyed: recorder threads may still record while the process ends.
    static ReadLists* lists = new ReadLists();
    return *lists;
}

} // namespace Zeph::LiveBoom

namespace Zeph::GpuThread {

namespace {
bool Recording() {
    constexpr u32 kBoth = LiveBoom::kOn | LiveBoom::kGuards;
    return (LiveBoom::ModeWord.load(std::memory_order_relaxed) & kBoth) == kBoth;
}
} // namespace

void RecordGpuRead(u64 begin, u64 end) {
    if (!Recording()) {
        return;
    }
    LiveBoom::ReadLists& lists = LiveBoom::TheReadLists();
    const u64 n = lists.current.load(std::memory_order_acquire);
    if (n == 0 || end <= begin) {
        return;
    }
    lists.Lock();
    LiveBoom::ReadSlot& slot = lists.slots[n & 7];
    // Checked under the lock, since the slot may have been reopened for a newer submission after
    // the number was loaded.
    if (slot.owner == n) {
        slot.list.push_back({begin, end});
    }
    lists.Unlock();
}

void OpenReadList(u64 submit) {
    if (!Recording()) {
        return;
    }
    LiveBoom::ReadLists& lists = LiveBoom::TheReadLists();
    if (submit != 0) {
        lists.Lock();
        LiveBoom::ReadSlot& slot = lists.slots[submit & 7];
        slot.list.clear();
        slot.owner = submit;
        slot.sortedMark = 0;
        lists.Unlock();
    }
    // Published last, so a recorder that sees the number finds the slot already owned by it.
    // Storing 0 makes recorders return early.
    lists.current.store(submit, std::memory_order_release);
}

} // namespace Zeph::GpuThread
