/*
 * Blocks guest threads on an address and passes them their wake-ups. Lookup, add, remove and drop
 * take no lock themselves, so the caller holds SleepqLock for the address around them. SleepqAdd
 * gives the thread's queue away and SleepqRemove or SleepqDrop hands one back, not necessarily the
 * same one. ThreadSleep and the deferred wakes touch no chain: they work on wait semaphores, and a
 * thread posts the wakes it owes before it blocks.
 */
#include "orbis/internals/kernel/threads/sleepq.h"

#include <algorithm>
#include <atomic>
#include <sched.h>
#include <time.h>

#include "host/clock.h"
#include "host/futex.h"
#include "orbis/common/assert.h"
#include "orbis/internals/kernel/sync/sync_common.h"
#include "orbis/internals/kernel/threads/pthread.h"

namespace Libraries::Kernel {

namespace {

struct Chain {
    std::atomic<u32> lock{0};
    SleepQueue* head = nullptr;
};
Chain g_chains[kSleepQueueChains];

// Address 0x10008 gives (0x2001 ^ 0x10) & 0x1FF = 17. Different addresses can share a chain, which
// is why SleepqLookup still compares wait_channel.
Chain& ChainOf(const void* address) { return g_chains[SleepqChainIndex(reinterpret_cast<u64>(address))]; }

void Unlink(SleepQueue* q, SleepQueue*& head) {
    if (q->prev != nullptr) {
        q->prev->next = q->next;
    } else if (head == q) {
        head = q->next;
    }
    if (q->next != nullptr) {
        q->next->prev = q->prev;
    }
    q->prev = q->next = nullptr;
}

void PushFront(SleepQueue* q, SleepQueue*& head) {
    q->prev = nullptr;
    q->next = head;
    if (head != nullptr) {
        head->prev = q;
    }
    head = q;
}

// Unlinks a thread's own queue from wherever it still is.
void Detach(SleepQueue* q) {
    // The chain is found again from the stored wait_channel, so that field must keep the address
    // the queue was linked under.
    if (q->linked) {
        Unlink(q, ChainOf(q->wait_channel).head);
        q->linked = false;
    }
}

SleepQueue* PopSpare(SleepQueue* q) {
    SleepQueue* spare = q->free_head;
    if (spare != nullptr) {
        Unlink(spare, q->free_head);
        spare->in_free_list = false;
    }
    return spare;
}

bool DefaultClock(s32 clock_id, GuestTimespec* now) {
    timespec ts{};
    // Guest clock 0 is the real-time clock; every other id reads the monotonic one.
    if (clock_gettime(clock_id == 0 ? CLOCK_REALTIME : CLOCK_MONOTONIC, &ts) != 0) {
        return false;
    }
    *now = {ts.tv_sec, ts.tv_nsec};
    return true;
}
std::atomic<ClockReader> g_clock{&DefaultClock};

} // namespace

void SleepqLock(const void* address) {
    // The level rises before the spin, so a thread still trying for a chain already counts as
    // holding one.
    if (Pthread* self = CurrentThread()) {
        self->lock_level.fetch_add(1, std::memory_order_acq_rel);
    }
    Chain& chain = ChainOf(address);
    while (chain.lock.exchange(1, std::memory_order_acquire) != 0) {
        Host::CpuRelax();
    }
}

void SleepqUnlock(const void* address) {
    ChainOf(address).lock.store(0, std::memory_order_release);
    Pthread* self = CurrentThread();
    if (self == nullptr) {
        return;
    }
    // With two chains held, the first unlock reads 2 here and the second reads 1, so only the last
    // one can act on a cancellation.
    const s32 old = self->lock_level.fetch_sub(1, std::memory_order_acq_rel);
    ASSERT_MSG(old > 0, "");
    if (old == 1 && self->at_cancel_point.load() == 0 && self->cancel_asynchronous.load() != 0) {
        // A pending asynchronous cancellation acts once no chain lock is held any more.
        TestCancel(self);
    }
}

SleepQueue* SleepqLookup(const void* address) {
    for (SleepQueue* q = ChainOf(address).head; q != nullptr; q = q->next) {
        if (q->wait_channel == address) {
            return q;
        }
    }
    return nullptr;
}

void SleepqAdd(const void* address, Pthread* thread) {
    SleepQueue* own = thread->sleep_queue;
    ASSERT(own != nullptr);
    SleepQueue* queue = SleepqLookup(address);
    Detach(own);
    if (queue != nullptr) {
        PushFront(own, queue->free_head);
        own->in_free_list = true;
    } else {
        Chain& chain = ChainOf(address);
        PushFront(own, chain.head);
        own->linked = true;
        own->wait_channel = address;
        queue = own;
    }
    // The thread owns no queue while it is blocked. With A, B and C waiting in that order, A's
    // queue is in the chain and those of B and C are in its free list.
    thread->sleep_queue = nullptr;
    thread->wait_channel = const_cast<void*>(address);
    queue->blocked.push_back(thread);
}

bool SleepqRemove(SleepQueue* queue, Pthread* thread) {
    const std::size_t before = queue->blocked.size();
    queue->blocked.erase(std::remove(queue->blocked.begin(), queue->blocked.end(), thread), queue->blocked.end());
    ASSERT_MSG(before - queue->blocked.size() == 1, "Thread is missing from its sleep queue");
    thread->wait_channel = nullptr;
    if (!queue->blocked.empty()) {
        // If A leaves while B and C wait, its old queue stays linked for them and A takes a spare.
        // The spares number one less than the waiters, so one must be there.
        SleepQueue* spare = PopSpare(queue);
        ASSERT_MSG(spare != nullptr, "Sleep queue free list is empty while waiters remain");
        thread->sleep_queue = spare;
        return true;
    }
    Detach(queue);
    thread->sleep_queue = queue;
    return false;
}

void SleepqDrop(SleepQueue* queue, void (*callback)(Pthread*, void*), void* context) {
    if (queue->blocked.empty()) {
        return;
    }
    Detach(queue);
    bool first = true;
    for (Pthread* t : queue->blocked) {
        callback(t, context);
        // The first thread takes the queue itself and later ones take spares. The callback has run
        // by now, so it still saw wait_channel set.
        t->sleep_queue = first ? queue : PopSpare(queue);
        t->wait_channel = nullptr;
        first = false;
    }
    queue->blocked.clear();
    while (PopSpare(queue) != nullptr) {
    }
}

void SetSleepClockReader(ClockReader reader) { g_clock.store(reader != nullptr ? reader : &DefaultClock); }

bool ThreadSleep(Pthread* thread, SleepTimeout kind, u64 micros, const GuestTimespec* abstime, s32 clock_id) {
    thread->will_sleep = 0;
    WakeDeferred(thread);
    WaitSemaphore& s = thread->wait_semaphore;
    switch (kind) {
    case SleepTimeout::None:
        s.Acquire();
        return true;
    case SleepTimeout::Relative:
        // The cap is the largest microsecond count whose nanoseconds, at 1000 each, still fit in
        // an s64.
        return s.TryAcquireFor(static_cast<s64>(std::min<u64>(micros, 9'223'372'036'854'775)));
    case SleepTimeout::Absolute:
        break;
    }
    GuestTimespec now{};
    if (abstime == nullptr || !g_clock.load()(clock_id, &now)) {
        return false;
    }
    if (abstime->tv_sec < now.tv_sec || (abstime->tv_sec == now.tv_sec && abstime->tv_nsec <= now.tv_nsec)) {
        // A deadline already reached does not block, but a wake posted earlier still counts as
        // woken.
        return s.TryAcquire();
    }
    s64 sec = abstime->tv_sec - now.tv_sec;
    s64 nsec = abstime->tv_nsec - now.tv_nsec;
    // From 10 s 900,000,000 ns to 12 s 100,000,000 ns gives 2 s and -800,000,000 ns; the borrow
    // makes it 1 s and 200,000,000 ns.
    if (nsec < 0) {
        --sec;
        nsec += 1'000'000'000;
    }
    // A deadline further ahead than the count holds waits without end.
    const s64 nanos = SaturatingAdd(SaturatingMul(sec, kNanosPerSecond), nsec);
    if (s.TryAcquire()) {
        return true;
    }
    return s.TryAcquireForNanos(nanos);
}

void DeferWake(Pthread* thread, WaitSemaphore* semaphore) {
    // A full array is flushed first, which resets the count to 0 and keeps the index below within
    // bounds.
    if (thread->deferred_wake_count >= kMaxDeferredWakes) {
        WakeDeferred(thread);
    }
    thread->deferred_wakes[thread->deferred_wake_count++] = semaphore;
}

void WakeDeferred(Pthread* thread) {
    for (s32 i = 0; i < thread->deferred_wake_count; ++i) {
        WaitSemaphore* s = thread->deferred_wakes[i];
        thread->deferred_wakes[i] = nullptr;
        if (s != nullptr) {
            s->release();
        }
    }
    thread->deferred_wake_count = 0;
}

} // namespace Libraries::Kernel
