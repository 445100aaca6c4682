#pragma once
// Kernel semaphores: named counting semaphores with a maximum count, multi-unit waits, FIFO or
// priority order and cancellation, identified by an index into a store of fixed slots. Waiters
// block on a wake word of their own that lives on their stack.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Libraries::Kernel {

struct KernelSema {
    struct Waiter {
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
        std::atomic<u32> state{0}; // set to 1 by whoever takes the waiter out
        u32 priority = 0;
        s32 need_count = 0;
        bool in_queue = false;
        bool signaled = false;
        bool deleted = false;
        bool cancelled = false;
    };

    Waiter* waiters_head = nullptr;
    Waiter* waiters_tail = nullptr;
    // Changed under the mutex; read without it by a signal, which leaves the mutex alone while
    // nobody waits.
    std::atomic<s32> num_waiters{0};
    std::string name;
    // Taken and given without the mutex by the waits and signals that need no list: a waiter
    // counts itself in num_waiters before it looks at the count a last time, and a signal looks
    // at num_waiters after it added, so one of the two always sees the other.
    std::atomic<s32> count{0};
    std::mutex mutex;
    s32 max_count = 1;
    s32 init_count = 0;
    bool fifo = false;
    // Lives across deletions: a slot's record (and its mutex) is built once and reused, so a
    // caller that validated a handle just before a delete still locks a valid mutex and then
    // sees the semaphore is gone. Set (release) after the fields above, so a call that finds it
    // set without the mutex reads them whole.
    std::atomic<bool> live{false};
    // Waiters that may still touch this record; delete waits for them before the slot is reused.
    std::atomic<s32> inside{0};
    // The slot is handed out to a handle; changed under the store's lock, read by Get without it.
    std::atomic<bool> occupied{false};
};

// The store of kernel semaphores: 10 MiB reserved, committed 2 MiB at a time, 160-byte slots.
class SlotVector {
public:
    static constexpr u64 kStorageSize = 0xA00000;
    static constexpr u64 kChunkSize = 0x200000;
    static constexpr u64 kChunks = kStorageSize / kChunkSize;
    static constexpr u64 kSlotSize = 160;

    // Empties the store (all slots free, nothing committed) and reserves its storage.
    void Reset();
    // A free slot's index with its record made live, or -1 when the store is full.
    s32 Add();
    // The record of an occupied slot, or null; takes no lock (the caller still checks `live`
    // under the record's mutex).
    KernelSema* Get(s32 handle);
    void Release(s32 handle);
    u32 CreatedSlots() const { return created_.load(std::memory_order_acquire); }

private:
    KernelSema* Slot(u32 index) const { return reinterpret_cast<KernelSema*>(storage_ + u64{index} * kSlotSize); }
    bool AddChunk();

    std::mutex lock_;
    u8* storage_ = nullptr; // set once, before the first slot is counted in created_
    u32 chunks_ = 0;
    // Slots built so far; only grows (records stay built across Reset), so a handle below it
    // always names a built record.
    std::atomic<u32> created_{0};
    std::vector<u32> free_;
};
static_assert(sizeof(KernelSema) <= SlotVector::kSlotSize);

SlotVector& KernelSemaphores();

s32 sceKernelCreateSema(s32* handle, const char* name, u32 attr, s32 init_count, s32 max_count, const void* option);
s32 sceKernelDeleteSema(s32 handle);
s32 sceKernelWaitSema(s32 handle, s32 need_count, u32* timeout);
s32 sceKernelPollSema(s32 handle, s32 need_count);
s32 sceKernelSignalSema(s32 handle, s32 signal_count);
s32 sceKernelCancelSema(s32 handle, s32 set_count, s32* num_waiters);

} // namespace Libraries::Kernel
