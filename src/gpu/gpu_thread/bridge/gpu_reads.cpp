#include "gpu/gpu_thread/bridge/gpu_reads.h"

#include "host/clock.h"

namespace Zeph::LiveBoom {

void ReadLists::Lock() { SpinLock(lock); }

void ReadLists::Unlock() { SpinUnlock(lock); }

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
    lists.current.store(submit, std::memory_order_release);
}

} // namespace Zeph::GpuThread
