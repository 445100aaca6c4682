#pragma once
// Sleep queues: the threads blocked on one address, found through 512 spin-locked chains. Every
// thread owns one queue while it does not wait; the first waiter on an address links its queue in
// the chain, later waiters park theirs in that queue's free list, and each leaver takes one back.
#include <deque>

#include "orbis/common/types.h"

namespace Libraries::Kernel {

struct Pthread;
struct WaitSemaphore;

struct SleepQueue {
    SleepQueue* prev = nullptr; // links in a chain, or in another queue's free list
    SleepQueue* next = nullptr;
    std::deque<Pthread*> blocked; // oldest first
    SleepQueue* free_head = nullptr;
    const void* wait_channel = nullptr;
    bool linked = false;
    bool in_free_list = false;
};

inline constexpr u32 kSleepQueueChains = 512;
constexpr u32 SleepqChainIndex(u64 address) { return static_cast<u32>(((address >> 3) ^ (address >> 12)) & 0x1FF); }

void SleepqLock(const void* address);
void SleepqUnlock(const void* address);
SleepQueue* SleepqLookup(const void* address);
void SleepqAdd(const void* address, Pthread* thread);
// True when threads remain blocked on the queue.
bool SleepqRemove(SleepQueue* queue, Pthread* thread);
void SleepqDrop(SleepQueue* queue, void (*callback)(Pthread* thread, void* context), void* context);

// Absolute guest time {seconds, nanoseconds}.
struct GuestTimespec {
    s64 tv_sec;
    s64 tv_nsec;
};
enum class SleepTimeout { None, Relative, Absolute };
// Reads a guest clock by id into {seconds, nanoseconds}; false when it cannot.
using ClockReader = bool (*)(s32 clock_id, GuestTimespec* now);
void SetSleepClockReader(ClockReader reader);
// Sleeps on the thread's wait semaphore: true when woken, false when the time-out passed.
bool ThreadSleep(Pthread* thread, SleepTimeout kind, u64 micros, const GuestTimespec* abstime, s32 clock_id);
void DeferWake(Pthread* thread, WaitSemaphore* semaphore);
void WakeDeferred(Pthread* thread);

} // namespace Libraries::Kernel
