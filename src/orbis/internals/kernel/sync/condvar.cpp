/*
 * Implements guest condition variables on top of sleep queues keyed by the record's address. A
 * handle word is resolved to a pooled record, statically initialised handles getting theirs on
 * first use. A waiter counts itself, releases its mutex, queues itself and sleeps on its own
 * semaphore. Signallers take waiters off the queue under the same chain lock, then release their
 * semaphores or hand the wake to their own later mutex unlock. Being off the queue, not the
 * semaphore itself, is what proves a wake-up.
 */
#include "orbis/internals/kernel/sync/condvar.h"

#include <algorithm>
#include <mutex>

#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/internals/kernel/sync/mutex.h"
#include "orbis/internals/kernel/sync/record_pool.h"

namespace Libraries::Kernel {

namespace {

// Microseconds handed to one semaphore wait at most: beyond this the wait has no practical end.
constexpr u64 kMaxSleepMicros = 9'223'372'036'854'775;
// A broadcast that must release 51 waiters finds the batch full at the 51st, so the first 50 are
// released while the chain lock is still held and the last one after it.
constexpr int kWakeBatch = 50;

// Built at start-up, before any guest code runs, so the lookup needs no first-use check.
RecordPool<PthreadCond> g_records(1u << 19);
RecordPool<PthreadCond>& Conds() { return g_records; }
RecordPool<PthreadCondAttr>& Attrs() {
    static RecordPool<PthreadCondAttr> pool(1u << 16);
    return pool;
}
// Serialises the first use of statically initialised handles, so that racing threads end up with
// one record.
std::mutex g_init_lock;
std::atomic<u32> g_name_counter{0};


PthreadCondAttr* LookupAttr(const CondAttrHandle* attr) { return Attrs().LookupWord(attr); }

// Inlined into every entry: a signal with nobody waiting is this and one load.
[[gnu::always_inline]] inline int Resolve(CondHandle* handle, PthreadCond** out) {
    // Null and destroyed handles are refused before the pool is consulted.
    if (handle == nullptr) {
        return POSIX_EINVAL;
    }
    u64 value = LoadHandleWord(handle);
    if (value == kCondDestroyed) {
        return POSIX_EINVAL;
    }
    if (value == kCondStatic) [[unlikely]] {
        if (const int e = InitStaticCond(handle); e != 0) {
            return e;
        }
        // Read again because the word now holds a record pointer, stored either by this thread or
        // by one that won the race in InitStaticCond.
        value = LoadHandleWord(handle);
    }
    *out = g_records.Lookup(value);
    return *out != nullptr ? 0 : POSIX_EINVAL;
}

// Read without the chain lock. It pairs with the increment CondWait makes before giving up the
// mutex, so a signaller that changed the condition under that mutex cannot miss the waiter.
bool NobodyWaits(const PthreadCond* cond) { return cond->waiters.load(std::memory_order_seq_cst) == 0; }

bool CancelMayAct(const Pthread* self) {
    return CancelDue(self) && self->lock_level.load() <= 0 && self->critical_count <= 0;
}

struct WakeBatch {
    Pthread* self;
    WaitSemaphore* items[kWakeBatch];
    int count = 0;

    void ReleaseAll() {
        for (int i = 0; i < count; ++i) {
            items[i]->release();
        }
        // Emptied so that DropWaiter can go on filling the same batch in the middle of a
        // broadcast.
        count = 0;
    }
};

// Collects one waiter of a broadcast: deferred to the caller's unlock when the caller holds the
// waiter's mutex, else released once the chain lock is dropped.
void DropWaiter(Pthread* thread, void* context) {
    auto* batch = static_cast<WakeBatch*>(context);
    auto* m = static_cast<PthreadMutex*>(thread->wait_mutex);
    // A waiter whose mutex the broadcaster holds would wake just to block on it. Its wake is
    // queued on the broadcaster instead, and the flag marks the mutex as having such wakes.
    if (m != nullptr && batch->self != nullptr && m->owner.load() == batch->self) {
        DeferWake(batch->self, &thread->wait_semaphore);
        m->flags |= kMutexDeferredWakes;
        return;
    }
    if (batch->count == kWakeBatch) {
        batch->ReleaseAll();
    }
    batch->items[batch->count++] = &thread->wait_semaphore;
}

// Woken means a signaller took the thread off the queue; in the other two cases the thread is
// still queued and has to remove itself.
enum class Outcome { Woken, TimedOut, Cancelled };

} // namespace

PthreadCond* LookupCond(u64 handle_value) { return Conds().Lookup(handle_value); }

// The handle word is written last, once clock and name are set, so a thread that reads the new
// pointer finds a complete record. An attribute handle without a record is no error and gives
// clock 0. Unnamed records are numbered: "Cond0", "Cond1" and so on.
int InitCond(CondHandle* handle, const CondAttrHandle* attr, const char* name) {
    if (!Core::GuestWritable(handle)) {
        return POSIX_EFAULT;
    }
    PthreadCond* c = Conds().Allocate();
    if (c == nullptr) {
        return POSIX_ENOMEM;
    }
    const PthreadCondAttr* a = LookupAttr(attr);
    c->clock_id = a != nullptr ? a->clock_id : 0;
    c->name = name != nullptr ? std::string(name) : "Cond" + std::to_string(g_name_counter.fetch_add(1));
    StoreHandleWord(handle, reinterpret_cast<u64>(c));
    return 0;
}

[[gnu::noinline, gnu::cold]] int InitStaticCond(CondHandle* handle) {
    std::scoped_lock lock(g_init_lock);
    // Tested again under the lock: of two threads arriving together, the second finds the word
    // already replaced and returns 0. Without this each would allocate a record, and a signal on
    // one would miss waiters on the other.
    if (LoadHandleWord(handle) != kCondStatic) {
        return 0;
    }
    return InitCond(handle, nullptr, nullptr);
}

// The caller must own the mutex, else the result is EPERM; a null mutex pointer arrives as value 0
// and ends the same way. The mutex is given up while waiting and locked again before returning on
// time-out and cancellation as well.
int CondWait(PthreadCond* cond, u64 mutex_value, WaitKind kind, const GuestTimespec* abstime, u64 micros) {
    PthreadMutex* m = mutex_value <= kMutexDestroyed ? nullptr : LookupMutex(mutex_value);
    Pthread* self = CurrentThread();
    if (m == nullptr || m->owner.load() != CallerId()) {
        return POSIX_EPERM;
    }
    if (self == nullptr) {
        // Only guest threads have the wait semaphore a condition wait sleeps on.
        LOG_ERROR(Kernel_Pthread, "condition variable wait from a host thread");
        return POSIX_EPERM;
    }
    ASSERT_MSG(self->wait_channel == nullptr, "Thread was already on queue.");
    // Done before the counter, the queue or the mutex is touched, so a cancellation acted on here
    // has nothing to undo.
    TestCancel(self);

    const void* address = cond;
    const s32 clock_id = cond->clock_id;
    // Held from before the mutex is released until the thread is queued. A signaller that gets the
    // mutex in between blocks on this lock and then finds the waiter, so the signal is not lost.
    SleepqLock(address);
    self->will_sleep = 1;
    // Set to zero so that a single Unlock releases the mutex whatever its nesting depth; the saved
    // depth is put back after relocking.
    const s32 saved_recursion = m->recursion;
    m->recursion = 0;
    // Counted before the mutex is released: a signaller that takes the mutex after this sees it.
    cond->waiters.fetch_add(1, std::memory_order_seq_cst);
    m->Unlock(self);
    // Signallers read this under the chain lock to decide whether to defer the wake, so it must be
    // set before that lock is dropped.
    self->wait_mutex = m;
    SleepqAdd(address, self);

    // Fixed once in nanoseconds, so rounds that end without a wake-up do not lengthen the wait:
    // 2500 microseconds become now + 2,500,000. Huge values saturate instead of wrapping into the
    // past.
    const s64 deadline = kind == WaitKind::Relative
                             ? SaturatingAdd(SteadyNow(), SaturatingMul(static_cast<s64>(std::min<u64>(
                                                                            micros, kMaxS64 / 1000)),
                                                                        1000))
                             : 0;
    Outcome outcome;
    for (bool first = true;; first = false) {
        self->at_cancel_point.exchange(1);
        // Discards a permit left from an earlier wait. No wake for this wait can be wiped out,
        // because the thread is still queued and a signaller needs the chain lock to pick it. A
        // stale permit that arrives later merely costs another round.
        self->wait_semaphore.count.store(0);
        SleepqUnlock(address);
        bool timed_out = false;
        if (!CancelDue(self)) {
            if (kind != WaitKind::Relative) {
                timed_out = !ThreadSleep(self, kind == WaitKind::None ? SleepTimeout::None : SleepTimeout::Absolute,
                                         0, abstime, clock_id);
            } else {
                s64 sleep_micros = 0;
                if (first) {
                    sleep_micros = static_cast<s64>(std::min(micros, kMaxSleepMicros));
                } else {
                    const s64 remaining = deadline - SteadyNow();
                    // Rounded up: with 1500 ns left the sleep is 2 microseconds, and with 1 ns
                    // left it is 1, not 0, which would count as a time-out before the deadline.
                    sleep_micros = remaining <= 0 ? 0 : std::min<s64>(remaining / 1000 + (remaining % 1000 != 0),
                                                                    static_cast<s64>(kMaxSleepMicros));
                }
                // A round that ends without sleeping leaves the wake state as a sleep would: with
                // will_sleep left set, every later unlock of this thread would hold back its wakes.
                self->will_sleep = 0;
                // Lets go of the wakes held back by the Unlock above; the threads they belong to
                // must not wait for this one to wake.
                WakeDeferred(self);
                if (sleep_micros <= 0) {
                    timed_out = true;
                } else {
                    timed_out = !self->wait_semaphore.TryAcquireFor(sleep_micros);
                }
            }
        }
        SleepqLock(address);
        // Tested first so that a signal wins over a simultaneous time-out or cancellation: the
        // signaller has already spent its wake on this thread. If none of the three tests holds,
        // the wake-up was spurious and the thread, still queued, sleeps again.
        if (self->wait_channel == nullptr) {
            outcome = Outcome::Woken;
            break;
        }
        if (CancelDue(self)) {
            outcome = Outcome::Cancelled;
            break;
        }
        if (timed_out) {
            outcome = Outcome::TimedOut;
            break;
        }
    }

    if (outcome != Outcome::Woken) {
        SleepQueue* queue = SleepqLookup(address);
        if (outcome == Outcome::TimedOut) {
            ASSERT_MSG(queue != nullptr, "Timed-out condition-variable waiter has no sleep queue");
        } else {
            ASSERT_MSG(queue != nullptr, "Cancelled condition-variable waiter has no sleep queue");
        }
        SleepqRemove(queue, self);
    }
    // A signalled waiter stays counted until it gets here, so the count can be above zero while
    // the queue is already gone.
    cond->waiters.fetch_sub(1, std::memory_order_seq_cst);
    SleepqUnlock(address);
    // A cancellation seen before any sleep also leaves the loop with will_sleep set.
    if (self->will_sleep != 0) {
        self->will_sleep = 0;
        WakeDeferred(self);
    }
    self->wait_mutex = nullptr;
    int relock;
    // The fast attempt is limited to mutexes with protocol 0 that this thread does not own;
    // everything else takes the full Lock path.
    if (m->owner.load() != self && m->protocol == 0 && m->TryFast(self)) {
        relock = 0;
    } else {
        relock = m->Lock(self, WaitKind::None, nullptr, 0);
    }
    if (relock == 0) {
        m->recursion = saved_recursion;
    }
    self->at_cancel_point.exchange(0);
    if (outcome == Outcome::Cancelled) {
        // Acted on after the relock attempt, not at the point of detection. If cancellation may
        // not act now, the caller gets 0, the same as for a wake-up.
        if (CancelMayAct(self)) {
            TestCancel(self);
        }
        return 0;
    }
    if (self->cancel_asynchronous.load() != 0 && CancelMayAct(self)) {
        TestCancel(self);
    }
    return outcome == Outcome::TimedOut ? POSIX_ETIMEDOUT : relock;
}

// Without a target the front of the queue is woken, and having no waiter is success. With a
// target, a thread that is not waiting on this variable gives EPERM.
int CondSignal(PthreadCond* cond, Pthread* target) {
    if (target == nullptr && NobodyWaits(cond)) {
        return 0;
    }
    Pthread* self = CurrentThread();
    if (target != nullptr) {
        if (const int e = GetThreadState().FindThread(self, target, false); e != 0) {
            return e;
        }
        // FindThread leaves the target locked on success. The lookup serves just to confirm that
        // the thread exists, so the lock is dropped before the chain lock is taken.
        target->lock->unlock();
        if (NobodyWaits(cond)) {
            return POSIX_EPERM;
        }
    }
    const void* address = cond;
    SleepqLock(address);
    SleepQueue* queue = SleepqLookup(address);
    // Possible despite a non-zero count: the last waiter may have been dequeued but not yet have
    // counted itself out.
    if (queue == nullptr) {
        SleepqUnlock(address);
        return target != nullptr ? POSIX_EPERM : 0;
    }
    ASSERT_MSG(!queue->blocked.empty(), "Condition variable has a linked sleep queue with no blocked threads");
    Pthread* waiter = queue->blocked.front();
    if (target != nullptr) {
        const auto it = std::find(queue->blocked.begin(), queue->blocked.end(), target);
        if (it == queue->blocked.end()) {
            SleepqUnlock(address);
            return POSIX_EPERM;
        }
        waiter = *it;
    }
    // Read while the chain lock is held, since the waiter clears the field after leaving the
    // queue.
    auto* m = static_cast<PthreadMutex*>(waiter->wait_mutex);
    SleepqRemove(queue, waiter);
    if (m != nullptr && self != nullptr && m->owner.load() == self) {
        // The waiter could only block on the mutex this thread holds: it runs after the unlock.
        DeferWake(self, &waiter->wait_semaphore);
        m->flags |= kMutexDeferredWakes;
        SleepqUnlock(address);
        return 0;
    }
    // Dropped before the release, because the woken thread's first step is to take this same lock.
    SleepqUnlock(address);
    waiter->wait_semaphore.release();
    return 0;
}

int CondBroadcast(PthreadCond* cond) {
    if (NobodyWaits(cond)) {
        return 0;
    }
    WakeBatch batch{CurrentThread(), {}, 0};
    const void* address = cond;
    SleepqLock(address);
    SleepQueue* queue = SleepqLookup(address);
    if (queue == nullptr) {
        SleepqUnlock(address);
        return 0;
    }
    // Empties the whole queue under one hold of the chain lock; threads that start waiting
    // afterwards are not part of this broadcast.
    SleepqDrop(queue, &DropWaiter, &batch);
    SleepqUnlock(address);
    batch.ReleaseAll();
    return 0;
}

// ---- guest entries ----

int posix_pthread_cond_init(CondHandle* handle, const CondAttrHandle* attr) {
    if (Core::BadGuestOut(handle) || Core::BadGuestIn(attr)) {
        return POSIX_EFAULT;
    }
    if (handle == nullptr) {
        return POSIX_EINVAL;
    }
    // If the allocation then fails, the handle is left at 0 and not at its previous contents.
    StoreHandleWord(handle, 0);
    return InitCond(handle, attr, nullptr);
}

int scePthreadCondInit(CondHandle* handle, const CondAttrHandle* attr, const char* name) {
    if (Core::BadGuestOut(handle) || Core::BadGuestIn(attr) || BadSyncName(name)) {
        return POSIX_EFAULT;
    }
    if (handle == nullptr) {
        return POSIX_EINVAL;
    }
    StoreHandleWord(handle, 0);
    return InitCond(handle, attr, name);
}

int posix_pthread_cond_destroy(CondHandle* handle) {
    if (Core::BadGuestOut(handle)) {
        return POSIX_EFAULT;
    }
    if (handle == nullptr) {
        return POSIX_EINVAL;
    }
    const u64 value = LoadHandleWord(handle);
    // A static handle that was not used yet has no record to free, and its word is left as it is.
    if (value == kCondStatic) {
        return 0;
    }
    PthreadCond* c = LookupCond(value);
    if (c == nullptr) {
        return POSIX_EINVAL;
    }
    // Threads still queued on the record's address would wake on freed memory.
    SleepqLock(c);
    const bool waited_on = SleepqLookup(c) != nullptr;
    SleepqUnlock(c);
    if (waited_on) {
        return POSIX_EBUSY;
    }
    // Marked before the record goes back to the pool, so that later calls through this handle get
    // EINVAL from Resolve.
    StoreHandleWord(handle, kCondDestroyed);
    Conds().Free(c);
    return 0;
}

int posix_pthread_cond_wait(CondHandle* handle, const u64* mutex) {
    if (Core::BadGuestIn(handle) || Core::BadGuestIn(mutex)) {
        return POSIX_EFAULT;
    }
    PthreadCond* c = nullptr;
    if (const int e = Resolve(handle, &c); e != 0) {
        return e;
    }
    return CondWait(c, mutex != nullptr ? LoadHandleWord(mutex) : 0, WaitKind::None, nullptr, 0);
}

int posix_pthread_cond_timedwait(CondHandle* handle, const u64* mutex, const GuestTimespec* abstime) {
    if (Core::BadGuestIn(handle) || Core::BadGuestIn(mutex) || Core::BadGuestIn(abstime)) {
        return POSIX_EFAULT;
    }
    // Checked before Resolve, so a malformed time does not cause a static handle to be
    // initialised. A time already past is accepted here and left to the sleep.
    if (abstime == nullptr || abstime->tv_sec < 0 || !ValidNanos(abstime->tv_nsec)) {
        return POSIX_EINVAL;
    }
    PthreadCond* c = nullptr;
    if (const int e = Resolve(handle, &c); e != 0) {
        return e;
    }
    return CondWait(c, mutex != nullptr ? LoadHandleWord(mutex) : 0, WaitKind::Absolute, abstime, 0);
}

// A wait of 0 microseconds still releases and retakes the mutex; it reports a time-out unless a
// signaller or a cancellation gets in first.
int posix_pthread_cond_reltimedwait_np(CondHandle* handle, const u64* mutex, u64 micros) {
    if (Core::BadGuestIn(handle) || Core::BadGuestIn(mutex)) {
        return POSIX_EFAULT;
    }
    PthreadCond* c = nullptr;
    if (const int e = Resolve(handle, &c); e != 0) {
        return e;
    }
    return CondWait(c, mutex != nullptr ? LoadHandleWord(mutex) : 0, WaitKind::Relative, nullptr, micros);
}

int posix_pthread_cond_signal(CondHandle* handle) {
    if (Core::BadGuestIn(handle)) {
        return POSIX_EFAULT;
    }
    PthreadCond* c = nullptr;
    if (const int e = Resolve(handle, &c); e != 0) {
        return e;
    }
    return NobodyWaits(c) ? 0 : CondSignal(c, nullptr);
}

int posix_pthread_cond_signalto_np(CondHandle* handle, Pthread* thread) {
    if (Core::BadGuestIn(handle)) {
        return POSIX_EFAULT;
    }
    PthreadCond* c = nullptr;
    if (const int e = Resolve(handle, &c); e != 0) {
        return e;
    }
    // A null thread makes this an ordinary signal to the front waiter.
    return CondSignal(c, thread);
}

int posix_pthread_cond_broadcast(CondHandle* handle) {
    if (Core::BadGuestIn(handle)) {
        return POSIX_EFAULT;
    }
    PthreadCond* c = nullptr;
    if (const int e = Resolve(handle, &c); e != 0) {
        return e;
    }
    return NobodyWaits(c) ? 0 : CondBroadcast(c);
}

// ---- attributes ----

int posix_pthread_condattr_init(CondAttrHandle* attr) { return Attrs().AllocateInto(attr); }

int posix_pthread_condattr_destroy(CondAttrHandle* attr) { return Attrs().FreeFrom(attr); }

int posix_pthread_condattr_getclock(const CondAttrHandle* attr, s32* clock_id) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(clock_id)) {
        return POSIX_EFAULT;
    }
    const PthreadCondAttr* a = LookupAttr(attr);
    if (a == nullptr || clock_id == nullptr) {
        return POSIX_EINVAL;
    }
    *clock_id = a->clock_id;
    return 0;
}

int posix_pthread_condattr_setclock(CondAttrHandle* attr, s32 clock_id) {
    if (Core::BadGuestIn(attr)) {
        return POSIX_EFAULT;
    }
    PthreadCondAttr* a = LookupAttr(attr);
    // The unsigned cast also rejects negatives: -1 becomes 4294967295. That leaves 0, 1, 2 and 4.
    // InitCond copies the value, so a later change does not affect existing condition variables.
    if (a == nullptr || static_cast<u32>(clock_id) > 4 || clock_id == 3) {
        return POSIX_EINVAL;
    }
    a->clock_id = clock_id;
    return 0;
}

int posix_pthread_condattr_getpshared(const CondAttrHandle* attr, s32* pshared) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(pshared)) {
        return POSIX_EFAULT;
    }
    if (LookupAttr(attr) == nullptr || pshared == nullptr) {
        return POSIX_EINVAL;
    }
    *pshared = 0;
    return 0;
}

int posix_pthread_condattr_setpshared(CondAttrHandle* attr, s32 pshared) {
    if (Core::BadGuestIn(attr)) {
        return POSIX_EFAULT;
    }
    // Zero is the one accepted value, so nothing needs storing and the getter can answer 0 for
    // every valid attribute.
    if (LookupAttr(attr) == nullptr || pshared != 0) {
        return POSIX_EINVAL;
    }
    return 0;
}

} // namespace Libraries::Kernel
