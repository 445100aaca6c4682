/*
 * Carries out the guest's mutex calls, from creating a record behind a handle word through
 * locking, unlocking and destroying it to editing attribute records. A lock call first swaps the
 * lock word from 0 to 1; if that fails, Lock deals with a thread that already holds the mutex or
 * counts the caller as a waiter and lets Block spin, yield and then sleep on the word. Unlock
 * clears the owner, sets the word to 0 and wakes one sleeper if the word was 2. The owner field is
 * written by the thread that holds the word, so a thread can trust a match with its own id without
 * further ordering. A handle still holding a static initialiser gets its record on first use,
 * under one shared lock.
 */
#include "orbis/internals/kernel/sync/mutex.h"

#include <sched.h>

#include "orbis/common/log.h"
#include "orbis/internals/kernel/sync/record_pool.h"
#include "orbis/internals/kernel/sync/sync_bodies.h"

namespace Libraries::Kernel {

namespace {

// Serves both an init call without attributes and a handle word of 0.
constexpr PthreadMutexAttr kDefaultAttr{kMutexErrorCheck, 0, 0};
constexpr PthreadMutexAttr kStaticAdaptiveAttr{kMutexAdaptive, 0, 0};
// Recursion counts acquisitions beyond the first, so a thread can hold a recursive mutex
// 0x7FFFFFFF + 1 times before EAGAIN; one more step would overflow the signed counter.
constexpr s32 kMaxRecursion = 0x7FFFFFFF;
// Caps one sleep towards a wall-clock time, so a change of the clock is noticed within a day at
// the latest.
constexpr s64 kOneDayMillis = 86'400'000;

// Built at start-up, before any guest code runs, so the lookup needs no first-use check.
RecordPool<PthreadMutex> g_records(1u << 19);
RecordPool<PthreadMutex>& Mutexes() { return g_records; }
RecordPool<PthreadMutexAttr>& Attrs() {
    static RecordPool<PthreadMutexAttr> pool(1u << 16);
    return pool;
}
// Without it, two threads making the first lock call on one static handle could each create a
// record and end up holding different mutexes.
std::mutex g_init_lock; // creation of statically initialised handles
std::atomic<u32> g_name_counter{0};


PthreadMutexAttr* LookupAttr(const MutexAttrHandle* attr) { return Attrs().LookupWord(attr); }

// The attribute record an init call takes: none without a handle or for a handle of 0. A handle
// that names no record is refused, as thread creation refuses one, rather than taken as defaults.
int InitAttr(const MutexAttrHandle* attr, const PthreadMutexAttr** out) {
    *out = LookupAttr(attr);
    // The whole && chain is the condition of the ?:. When this gives 0 with *out null, InitMutex
    // falls back on kDefaultAttr.
    return *out == nullptr && attr != nullptr && LoadHandleWord(attr) != 0 ? POSIX_EINVAL : 0;
}

// The handle check of every operation but init, unlock, destroy and isowned.
int Resolve(MutexHandle* handle, PthreadMutex** out) {
    if (handle == nullptr) {
        return POSIX_EINVAL;
    }
    u64 value = LoadHandleWord(handle);
    if (value == kMutexDestroyed) {
        return POSIX_EINVAL;
    }
    // The destroyed marker 2 was refused above, so this leaves 0 and 1, the static initialisers.
    if (value < kMutexDestroyed) {
        if (const int e = InitStaticMutex(handle); e != 0) {
            return e;
        }
        // Read again because the word now holds a record's address, stored by this thread or by
        // another that reached InitStaticMutex first.
        value = LoadHandleWord(handle);
    }
    *out = LookupMutex(value);
    return *out != nullptr ? 0 : POSIX_EINVAL;
}

void SleepSteady(s64 micros) {
    if (micros > 0) {
        Host::SleepUntil(SteadyDeadlineMicros(micros));
    }
}

// Sleeps until the wall clock reaches the absolute time, one day at most per sleep.
void SleepUntilWall(const GuestTimespec& abstime) {
    // Deadline in wall ticks of 100 ns, the unit of WallTicksNow.
    const s64 deadline = TimespecNanos(abstime) / 100;
    for (;;) {
        const s64 remaining = deadline - WallTicksNow();
        if (remaining <= 0) {
            return;
        }
        // Ticks to milliseconds, rounded up so that the sleep does not end short of the deadline:
        // 25'000 ticks are 2.5 ms, giving 2 + 1 = 3 ms. The loop then reads the wall clock again
        // and sleeps on if time is left.
        const s64 millis = std::min(remaining / 10'000 + (remaining % 10'000 != 0), kOneDayMillis);
        Host::SleepUntil(SaturatingAdd(SteadyNow(), millis * 1'000'000));
    }
}

// Takes the lock word only from 0. Callers pass 1 when they know of no sleeper, and 2 when one may
// exist and the next unlock has to wake it.
bool TryCas(std::atomic<u32>& word, u32 desired) {
    u32 expected = 0;
    return word.compare_exchange_strong(expected, desired, std::memory_order_acquire, std::memory_order_relaxed);
}

} // namespace

// Relaxed is enough: the numbers need to differ, not to order other memory.
u32 NextMutexNameNumber() { return g_name_counter.fetch_add(1, std::memory_order_relaxed); }

PthreadMutex* LookupMutex(u64 handle_value) { return Mutexes().Lookup(handle_value); }

int InitMutex(MutexHandle* handle, const PthreadMutexAttr* attr, const char* name) {
    if (handle == nullptr) {
        return POSIX_EINVAL;
    }
    // A static initialiser is replaced in place, so even a lock call writes the handle here.
    if (!Core::GuestWritable(handle)) {
        return POSIX_EFAULT;
    }
    // Checks come before the allocation, so a refused call leaves the handle word as it was.
    const PthreadMutexAttr& a = attr != nullptr ? *attr : kDefaultAttr;
    // The cast to unsigned also refuses negative protocols: -1 becomes 4294967295, which is above
    // 2.
    if (a.type < kMutexErrorCheck || a.type > kMutexAdaptive || static_cast<u32>(a.protocol) > 2) {
        return POSIX_EINVAL;
    }
    // A handle that still names a live mutex is replaced only when nobody holds or waits on it;
    // replacing it then would strand the holder and the waiters.
    PthreadMutex* old = LookupMutex(LoadHandleWord(handle));
    if (old != nullptr && (old->owner.load() != nullptr || old->waiters.load() != 0)) {
        return POSIX_EBUSY;
    }
    PthreadMutex* m = Mutexes().Allocate();
    if (m == nullptr) {
        return POSIX_ENOMEM;
    }
    // The fields are filled in before the handle word is stored, so the word does not lead to a
    // half-built record.
    m->protocol = a.protocol;
    m->flags = a.type;
    // Other types start with no spinning and go on to the yield and sleep phases, until a
    // setspinloops call changes the count.
    m->spin_count = a.type == kMutexAdaptive ? kAdaptiveSpins : 0;
    m->name = name != nullptr ? std::string(name) : "Mutex" + std::to_string(NextMutexNameNumber());
    StoreHandleWord(handle, reinterpret_cast<u64>(m));
    // Freed after the handle names the new record, so the word does not point at a freed one in
    // between.
    if (old != nullptr) {
        Mutexes().Free(old);
    }
    return 0;
}

// Reads the word again under the lock: a thread that lost the race finds a record address instead
// of 0 or 1, creates nothing and returns 0. The caller must then reload the word, as Resolve does.
// InitMutex does not take g_init_lock, so calling it from here cannot deadlock.
int InitStaticMutex(MutexHandle* handle) {
    std::scoped_lock lock(g_init_lock);
    const u64 value = LoadHandleWord(handle);
    if (value == kMutexStaticAdaptive) {
        return InitMutex(handle, &kStaticAdaptiveAttr, nullptr);
    }
    if (value == kMutexStaticDefault) {
        return InitMutex(handle, &kDefaultAttr, nullptr);
    }
    return 0;
}

// Runs when the caller already owns the mutex, so recursion is changed without atomics. A
// recursive mutex counts one more acquisition; the other types wait out their time or fail at
// once. Neither the lock word nor the waiter count is touched.
int PthreadMutex::SelfLock(WaitKind kind, const GuestTimespec* abstime, s64 micros) {
    switch (Type()) {
    case kMutexRecursive:
        if (recursion == kMaxRecursion) {
            return POSIX_EAGAIN;
        }
        ++recursion;
        return 0;
    case kMutexErrorCheck:
    case kMutexAdaptive:
    case kMutexNormal:
        // Unlock refuses everyone but the owner, and the owner is the thread waiting here, so the
        // mutex cannot come free: the full time is slept and reported as a timeout.
        if (kind == WaitKind::Relative) {
            SleepSteady(micros);
            return POSIX_ETIMEDOUT;
        }
        if (kind == WaitKind::Absolute) {
            // A bad time is refused before any sleep.
            if (abstime->tv_sec < 0 || !ValidNanos(abstime->tv_nsec)) {
                return POSIX_EINVAL;
            }
            SleepUntilWall(*abstime);
            return POSIX_ETIMEDOUT;
        }
        if (Type() == kMutexNormal) {
            // The thread can never get this lock; it is told so instead of hanging for good.
            LOG_ERROR(Kernel_Pthread, "thread locked normal mutex {} that it already holds", name);
        }
        return POSIX_EDEADLK;
    default:
        return POSIX_EINVAL;
    }
}

// Out of line: the lock entry contains the uncontended path only.
[[gnu::noinline]] int PthreadMutex::Lock(const void* caller, WaitKind kind, const GuestTimespec* abstime, s64 micros) {
    if (owner.load(std::memory_order_relaxed) == caller) {
        return SelfLock(kind, abstime, micros);
    }
    // Counted before blocking, so that destroy and a repeated init see the waiter and answer EBUSY
    // instead of freeing the record under it.
    waiters.fetch_add(1, std::memory_order_acq_rel);
    const int result = Block(caller, kind, abstime, micros);
    // The owner is stored while this thread still counts as a waiter, so the record shows at least
    // one of the two from the count above until the unlock.
    if (result == 0) {
        owner.store(caller, std::memory_order_relaxed);
    }
    waiters.fetch_sub(1, std::memory_order_acq_rel);
    return result;
}

// Gets the lock word in up to three phases: spinning, yielding, then the wait that `kind` asks
// for. On 0 the word is held with value 1 or 2, and Lock still has to store the owner.
int PthreadMutex::Block(const void* caller, WaitKind kind, const GuestTimespec* abstime, s64 micros) {
    (void)caller;
    // A mutex with a protocol skips the spin and yield phases and goes straight to the wait.
    if (protocol == 0) {
        // The count is read once, so a setter call does not alter a loop already running.
        for (u32 i = static_cast<u32>(spin_count); i != 0; --i) {
            if (TryCas(lock, 1)) {
                return 0;
            }
            Host::CpuRelax();
        }
        for (u32 i = static_cast<u32>(yield_count); i != 0; --i) {
            sched_yield();
            if (TryCas(lock, 1)) {
                return 0;
            }
        }
    }
    switch (kind) {
    case WaitKind::None: {
        // A failed swap leaves the value it found in `seen`, which decides whether the word still
        // has to be marked.
        u32 seen = 0;
        if (lock.compare_exchange_strong(seen, 1, std::memory_order_acquire)) {
            return 0;
        }
        // Marks a held word as waited on, so the unlock issues a wake. If the exchange returns 0,
        // the holder let go in between and this thread now owns the lock, with 2 in the word. A
        // word already at 2 needs no write.
        if (seen != 2 && lock.exchange(2, std::memory_order_acquire) == 0) {
            return 0;
        }
        // Taken with 2, not 1, since others may still sleep. Say A holds the word and B and C
        // sleep: A's unlock sets 0 and wakes B, B writes 2, and B's own unlock sees 2 and wakes C.
        // Had B written 1, C would sleep on.
        do {
            Host::WaitOnAddress(&lock, 2);
        } while (lock.exchange(2, std::memory_order_acquire) != 0);
        return 0;
    }
    case WaitKind::Relative: {
        // Tried before the time is looked at, so a zero or negative timeout still gets a free
        // mutex.
        if (TryCas(lock, 1)) {
            return 0;
        }
        if (micros <= 0) {
            return POSIX_ETIMEDOUT;
        }
        const s64 deadline = SteadyDeadlineMicros(micros);
        if (TryCas(lock, 1)) {
            return 0;
        }
        return TimedLoop(kSteadyClock, deadline);
    }
    case WaitKind::Absolute: {
        // Checked this late, a bad nanosecond field goes unreported when the fast path, spinning
        // or yielding already got the lock.
        if (!ValidNanos(abstime->tv_nsec)) {
            return POSIX_EINVAL;
        }
        // In 100 ns ticks to match kWallTickClock: 1.5 s is 1'500'000'000 ns, or 15'000'000 ticks.
        const s64 deadline = TimespecNanos(*abstime) / 100;
        if (TryCas(lock, 1)) {
            return 0;
        }
        return TimedLoop(kWallTickClock, deadline);
    }
    }
    return POSIX_EINVAL;
}

// Repeats try, mark and sleep until the lock is taken or the deadline, given in the clock's own
// units, has passed. Success leaves the word at 2, because this thread cannot tell whether others
// sleep; at worst the next unlock issues a wake nobody needs.
int PthreadMutex::TimedLoop(const DeadlineClock& clock, s64 deadline) {
    bool waited = false;
    for (;;) {
        u32 seen = lock.load(std::memory_order_relaxed);
        if (seen == 0) {
            if (lock.compare_exchange_strong(seen, 2, std::memory_order_acquire)) {
                return 0;
            }
            // Another thread was faster, or the word was changed; look again before thinking of
            // sleep.
            continue;
        }
        const s64 remaining = deadline - clock.now();
        if (remaining <= 0) {
            break;
        }
        if (remaining < clock.per_milli) {
            // The last millisecond is spun: a sleep would overshoot the deadline.
            for (u32 round = 0;; ++round) {
                Host::CpuRelax();
                // The plain load comes first so that spinning does not keep pulling the cache line
                // away from the holder with failed swaps.
                if (lock.load(std::memory_order_relaxed) == 0 && TryCas(lock, 2)) {
                    return 0;
                }
                const s64 left = deadline - clock.now();
                if (left <= 0) {
                    goto timed_out;
                }
                // Yields on rounds 31, 63, 95 and so on, and not when so little time is left that
                // giving up the processor could overrun the deadline.
                if ((round & 31) == 31 && left > clock.yield_floor) {
                    sched_yield();
                }
            }
        }
        // The word must read 2 before sleeping on it, or the unlock would skip the wake; getting 0
        // back means the lock was free and is now taken.
        if (seen != 2 && lock.exchange(2, std::memory_order_acquire) == 0) {
            return 0;
        }
        // May return early or after a partial slice; the loop checks the word and the clock afresh
        // either way.
        Host::WaitOnAddress(&lock, 2, WaitSliceNanos(remaining, clock));
        waited = true;
    }
timed_out:
    if (waited) {
        // Having slept, this thread may have taken a wake meant for it: the word stays at 2 so
        // the next unlock passes the wake on.
        if (lock.exchange(2, std::memory_order_acquire) == 0) {
            return 0;
        }
    } else if (TryCas(lock, 2)) {
        // Without a sleep there is no wake to pass on, so a failed swap may leave the word as it
        // is.
        return 0;
    }
    return POSIX_ETIMEDOUT;
}

namespace {
// Waiters signalled while this thread held the mutex run now that they can take it. Out of line,
// so that the unlock entry takes in the common path.
[[gnu::noinline]] void WakeDeferredOfCaller() {
    Pthread* self = CurrentThread();
    // With will_sleep set, the wakes are left to the thread's coming sleep, which clears the flag
    // and issues them, as the relative wait in PthreadSemWait does.
    if (self != nullptr && self->will_sleep == 0) {
        WakeDeferred(self);
    }
}

// The release, in line wherever it is used here: the unlock entry takes it in.
[[gnu::always_inline]] inline int ReleaseMutex(PthreadMutex& m, const void* caller) {
    if (m.owner.load(std::memory_order_relaxed) != caller) {
        return POSIX_EPERM;
    }
    // Undoes one nested acquisition: after three locks recursion is 2, so two unlocks bring it to
    // 0 and the third gives the mutex up.
    if (m.Type() == kMutexRecursive && m.recursion > 0) {
        --m.recursion;
        return 0;
    }
    // The flag is read and cleared while the mutex is still held, since flags belong to the holder
    // and the next one may be running as soon as the word is 0.
    const bool deferred = (m.flags & kMutexDeferredWakes) != 0;
    if (deferred) {
        m.flags &= ~kMutexDeferredWakes;
    }
    // Must come before the word is released: a later store could wipe out the id the next holder
    // has just written.
    m.owner.store(nullptr, std::memory_order_relaxed);
    // The old value tells whether anyone may be asleep. At 1 the wake call is saved; at 2 one
    // sleeper is woken, and it sets 2 again for those behind it.
    if (m.lock.exchange(0, std::memory_order_release) == 2) {
        Host::WakeByAddressSingle(&m.lock);
    }
    // Issued after the release, so the woken threads do not run straight into a mutex that is
    // still held.
    if (deferred) {
        WakeDeferredOfCaller();
    }
    return 0;
}

} // namespace

int PthreadMutex::Unlock(const void* caller) { return ReleaseMutex(*this, caller); }

// ---- guest entries ----

int posix_pthread_mutex_init(MutexHandle* handle, const MutexAttrHandle* attr) {
    if (Core::BadGuestOut(handle) || Core::BadGuestIn(attr)) {
        return POSIX_EFAULT;
    }
    const PthreadMutexAttr* record = nullptr;
    if (const int e = InitAttr(attr, &record); e != 0) {
        return e;
    }
    return InitMutex(handle, record, nullptr);
}

// Differs from the POSIX form by the name, which is checked like the pointers; for a null name
// InitMutex makes one up from the counter.
int scePthreadMutexInit(MutexHandle* handle, const MutexAttrHandle* attr, const char* name) {
    if (Core::BadGuestOut(handle) || Core::BadGuestIn(attr) || BadSyncName(name)) {
        return POSIX_EFAULT;
    }
    const PthreadMutexAttr* record = nullptr;
    if (const int e = InitAttr(attr, &record); e != 0) {
        return e;
    }
    return InitMutex(handle, record, name);
}

int posix_pthread_mutex_destroy(MutexHandle* handle) {
    if (Core::BadGuestOut(handle)) {
        return POSIX_EFAULT;
    }
    if (handle == nullptr) {
        return POSIX_EINVAL;
    }
    const u64 value = LoadHandleWord(handle);
    // A static handle that was not used yet has no record to free. Its word stays 0 or 1, so a
    // later lock still creates the mutex.
    if (value < kMutexDestroyed) {
        return 0;
    }
    PthreadMutex* m = LookupMutex(value);
    if (m == nullptr) {
        return POSIX_EINVAL;
    }
    // Held, or threads still blocked on its lock word: freeing it would leave them on freed memory.
    if (m->owner.load() != nullptr || m->waiters.load() != 0 || m->lock.load() != 0) {
        return POSIX_EBUSY;
    }
    // The marker goes in before the record is freed, so later calls on the handle find 2 rather
    // than the address of a record that may be handed out again.
    StoreHandleWord(handle, kMutexDestroyed);
    Mutexes().Free(m);
    return 0;
}

namespace {
// What the lock calls share past their handle: the swap when the mutex is free, else the full
// lock with the call's kind of wait.
[[gnu::noinline]] int LockAs(MutexHandle* handle, WaitKind kind, const GuestTimespec* abstime, s64 micros) {
    if (Core::BadGuestIn(handle) || Core::BadGuestIn(abstime)) {
        return POSIX_EFAULT;
    }
    PthreadMutex* m = nullptr;
    if (const int e = Resolve(handle, &m); e != 0) {
        return e;
    }
    const void* caller = CallerId();
    // A holder skips the swap, which would fail, and goes to Lock for the recursion or deadlock
    // answer. A mutex with a protocol goes there too.
    if (m->protocol == 0 && m->owner.load(std::memory_order_relaxed) != caller && m->TryFast(caller)) {
        return 0;
    }
    return m->Lock(caller, kind, abstime, micros);
}
} // namespace

int posix_pthread_mutex_lock(MutexHandle* handle) {
    // The uncontended path stays here: one lookup and one compare-and-swap.
    // A mutex the caller already holds fails the swap and reaches the owner check in Lock.
    if (handle != nullptr) {
        u64 word = 0;
        if (!Core::LoadGuestWord(handle, &word)) {
            return POSIX_EFAULT;
        }
        // Null handles, markers and stale words fall through to LockAs, which creates a static
        // mutex or picks the error.
        PthreadMutex* m = LookupMutex(word);
        if (m != nullptr && m->protocol == 0) {
            const void* caller = CallerId();
            if (m->TryFast(caller)) [[likely]] {
                return 0;
            }
            return m->Lock(caller, WaitKind::None, nullptr, 0);
        }
    }
    return LockAs(handle, WaitKind::None, nullptr, 0);
}

int posix_pthread_mutex_timedlock(MutexHandle* handle, const GuestTimespec* abstime) {
    // Without a time this is a plain lock that waits with no limit.
    return LockAs(handle, abstime == nullptr ? WaitKind::None : WaitKind::Absolute, abstime, 0);
}

int posix_pthread_mutex_reltimedlock_np(MutexHandle* handle, s64 micros) {
    return LockAs(handle, WaitKind::Relative, nullptr, micros);
}

int posix_pthread_mutex_trylock(MutexHandle* handle) {
    if (Core::BadGuestIn(handle)) {
        return POSIX_EFAULT;
    }
    PthreadMutex* m = nullptr;
    if (const int e = Resolve(handle, &m); e != 0) {
        return e;
    }
    const void* caller = CallerId();
    // The holder gets one more level on a recursive mutex, with the same limit as SelfLock; on the
    // other types it gets EBUSY, where a blocking lock answers EDEADLK.
    if (m->owner.load(std::memory_order_relaxed) == caller) {
        switch (m->Type()) {
        case kMutexRecursive:
            if (m->recursion == kMaxRecursion) {
                return POSIX_EAGAIN;
            }
            ++m->recursion;
            return 0;
        case kMutexErrorCheck:
        case kMutexNormal:
        case kMutexAdaptive:
            return POSIX_EBUSY;
        default:
            return POSIX_EINVAL;
        }
    }
    // One swap and no waiting, so the caller is not counted as a waiter and the word is not marked
    // 2.
    return m->TryFast(caller) ? 0 : POSIX_EBUSY;
}

int posix_pthread_mutex_unlock(MutexHandle* handle) {
    if (handle == nullptr) {
        return POSIX_EINVAL;
    }
    u64 value = 0;
    if (!Core::LoadGuestWord(handle, &value)) {
        return POSIX_EFAULT;
    }
    // A static handle without a record has not been locked, so nobody can own it: EPERM, and no
    // record is created. The destroyed marker fails the lookup below and gives EINVAL.
    if (value < kMutexDestroyed) {
        return POSIX_EPERM;
    }
    PthreadMutex* m = LookupMutex(value);
    if (m == nullptr) {
        return POSIX_EINVAL;
    }
    return ReleaseMutex(*m, CallerId());
}

int posix_pthread_mutex_isowned_np(MutexHandle* handle) {
    if (Core::BadGuestIn(handle)) {
        return POSIX_EFAULT;
    }
    if (handle == nullptr) {
        return 0;
    }
    const PthreadMutex* m = LookupMutex(LoadHandleWord(handle));
    // A handle without a record answers 0, and a static one is not turned into a mutex by the
    // question.
    return m != nullptr && m->owner.load(std::memory_order_relaxed) == CallerId() ? 1 : 0;
}

namespace {

// The spin and yield counts share one getter and one setter over the record's field.
int GetLoops(MutexHandle* handle, s32 PthreadMutex::*field, s32* count) {
    PthreadMutex* m = nullptr;
    // Resolve creates the record of a static handle, so even a getter can write the handle word
    // and report ENOMEM.
    if (const int e = Resolve(handle, &m); e != 0) {
        return e;
    }
    // A null count is accepted and the call still succeeds.
    if (count != nullptr) {
        *count = m->*field;
    }
    return 0;
}

int SetLoops(MutexHandle* handle, s32 PthreadMutex::*field, s32 count) {
    PthreadMutex* m = nullptr;
    if (const int e = Resolve(handle, &m); e != 0) {
        return e;
    }
    // Stored without a range check; it counts for lock calls that enter Block later and has no
    // effect on a mutex with a protocol.
    m->*field = count;
    return 0;
}

} // namespace

int posix_pthread_mutex_getspinloops_np(MutexHandle* handle, s32* count) {
    if (Core::BadGuestIn(handle) || Core::BadGuestOut(count)) {
        return POSIX_EFAULT;
    }
    return GetLoops(handle, &PthreadMutex::spin_count, count);
}

int posix_pthread_mutex_setspinloops_np(MutexHandle* handle, s32 count) {
    if (Core::BadGuestIn(handle)) {
        return POSIX_EFAULT;
    }
    return SetLoops(handle, &PthreadMutex::spin_count, count);
}

int posix_pthread_mutex_getyieldloops_np(MutexHandle* handle, s32* count) {
    if (Core::BadGuestIn(handle) || Core::BadGuestOut(count)) {
        return POSIX_EFAULT;
    }
    return GetLoops(handle, &PthreadMutex::yield_count, count);
}

int posix_pthread_mutex_setyieldloops_np(MutexHandle* handle, s32 count) {
    if (Core::BadGuestIn(handle)) {
        return POSIX_EFAULT;
    }
    return SetLoops(handle, &PthreadMutex::yield_count, count);
}

// ---- attributes ----

int posix_pthread_mutexattr_init(MutexAttrHandle* attr) { return Attrs().AllocateInto(attr); }

int posix_pthread_mutexattr_destroy(MutexAttrHandle* attr) { return Attrs().FreeFrom(attr); }

int posix_pthread_mutexattr_gettype(const MutexAttrHandle* attr, s32* type) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(type)) {
        return POSIX_EFAULT;
    }
    const PthreadMutexAttr* a = LookupAttr(attr);
    // The unsigned comparison refuses negative types and those above 4, which setkind_np can
    // store.
    if (a == nullptr || static_cast<u32>(a->type) > kMutexAdaptive || type == nullptr) {
        return POSIX_EINVAL;
    }
    *type = a->type;
    return 0;
}

int posix_pthread_mutexattr_settype(MutexAttrHandle* attr, s32 type) {
    if (Core::BadGuestIn(attr)) {
        return POSIX_EFAULT;
    }
    PthreadMutexAttr* a = LookupAttr(attr);
    if (a == nullptr || type < kMutexErrorCheck || type > kMutexAdaptive) {
        return POSIX_EINVAL;
    }
    a->type = type;
    return 0;
}

int posix_pthread_mutexattr_getprotocol(const MutexAttrHandle* attr, s32* protocol) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(protocol)) {
        return POSIX_EFAULT;
    }
    const PthreadMutexAttr* a = LookupAttr(attr);
    if (a == nullptr || protocol == nullptr) {
        return POSIX_EINVAL;
    }
    *protocol = a->protocol;
    return 0;
}

int posix_pthread_mutexattr_setprotocol(MutexAttrHandle* attr, s32 protocol) {
    if (Core::BadGuestIn(attr)) {
        return POSIX_EFAULT;
    }
    PthreadMutexAttr* a = LookupAttr(attr);
    if (a == nullptr || static_cast<u32>(protocol) > 2) {
        return POSIX_EINVAL;
    }
    a->protocol = protocol;
    // Setting the protocol resets the ceiling, even when the protocol stays the same. The ceiling
    // therefore has to be set afterwards: 300 followed by another setprotocol(2) reads back as
    // 767.
    a->prio_ceiling = 767;
    return 0;
}

int posix_pthread_mutexattr_getprioceiling(const MutexAttrHandle* attr, s32* ceiling) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(ceiling)) {
        return POSIX_EFAULT;
    }
    const PthreadMutexAttr* a = LookupAttr(attr);
    // The ceiling can be read under protocol 2 alone, matching the condition for setting it.
    if (a == nullptr || a->protocol != 2 || ceiling == nullptr) {
        return POSIX_EINVAL;
    }
    *ceiling = a->prio_ceiling;
    return 0;
}

int posix_pthread_mutexattr_setprioceiling(MutexAttrHandle* attr, s32 ceiling) {
    if (Core::BadGuestIn(attr)) {
        return POSIX_EFAULT;
    }
    PthreadMutexAttr* a = LookupAttr(attr);
    // Accepts 256 to 767 inclusive, and requires protocol 2 to be in place first.
    if (a == nullptr || ceiling < 256 || ceiling > 767 || a->protocol != 2) {
        return POSIX_EINVAL;
    }
    a->prio_ceiling = ceiling;
    return 0;
}

int posix_pthread_mutexattr_getpshared(const MutexAttrHandle* attr, s32* pshared) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(pshared)) {
        return POSIX_EFAULT;
    }
    if (LookupAttr(attr) == nullptr || pshared == nullptr) {
        return POSIX_EINVAL;
    }
    *pshared = 0;
    return 0;
}

int posix_pthread_mutexattr_setpshared(MutexAttrHandle* attr, s32 pshared) {
    if (Core::BadGuestIn(attr)) {
        return POSIX_EFAULT;
    }
    // Zero is the one value accepted, so nothing is stored and the getter can answer a constant 0.
    if (LookupAttr(attr) == nullptr || pshared != 0) {
        return POSIX_EINVAL;
    }
    return 0;
}

// Takes the handle word by value and returns the type itself, so a failure is reported through
// errno instead of as a returned code.
int posix_pthread_mutexattr_getkind_np(MutexAttrHandle attr) {
    const PthreadMutexAttr* a = Attrs().Lookup(attr);
    if (a == nullptr) {
        return FailWithErrno(POSIX_EINVAL);
    }
    return a->type;
}

int posix_pthread_mutexattr_setkind_np(MutexAttrHandle* attr, s32 kind) {
    if (Core::BadGuestIn(attr)) {
        return POSIX_EFAULT;
    }
    PthreadMutexAttr* a = LookupAttr(attr);
    if (a == nullptr) {
        return FailWithErrno(POSIX_EINVAL);
    }
    // The kind is stored as given. A value outside 1 to 4 comes to light when InitMutex refuses
    // the attribute with EINVAL.
    a->type = kind;
    return 0;
}

} // namespace Libraries::Kernel

// The entries declared in sync_bodies.h, with the lock and unlock bodies inside them.
template struct Core::HostCallWrapperImpl<&Libraries::Kernel::posix_pthread_mutex_lock>;
template struct Core::HostCallWrapperImpl<&Libraries::Kernel::posix_pthread_mutex_unlock>;
template struct Core::HostCallWrapperImpl<
    &Libraries::Kernel::OrbisWrapperImpl<&Libraries::Kernel::posix_pthread_mutex_lock>::wrap>;
template struct Core::HostCallWrapperImpl<
    &Libraries::Kernel::OrbisWrapperImpl<&Libraries::Kernel::posix_pthread_mutex_unlock>::wrap>;
