/*
 * Implements the guest's read-write locks on one atomic state word, which counts readers or
 * carries a writer bit. A call checks the guest's pointer, turns the handle word into a pooled
 * record, building one for a static word on its first lock call, and then acquires or releases
 * through the record's methods. Acquisition first tries a plain compare-and-swap and then sleeps
 * on the state word, with the thread counted in the record. Unlock reads that count to decide
 * whether to wake the sleepers, who compete again. Destroy refuses a record while it is held or
 * such counts are non-zero.
 */
#include "orbis/internals/kernel/sync/rwlock.h"

#include <mutex>

#include "orbis/internals/kernel/sync/record_pool.h"
#include "orbis/internals/kernel/time/tsc.h"

namespace Libraries::Kernel {

namespace {

// Built at start-up, before any guest code runs, so the lookup needs no first-use check.
RecordPool<PthreadRwlock> g_records(1u << 19);
RecordPool<PthreadRwlock>& Rwlocks() { return g_records; }
// Built on the first attribute call, with room for 65,536 records. The language runs the
// construction once even when several threads get here together.
RecordPool<PthreadRwlockAttr>& Attrs() {
    static RecordPool<PthreadRwlockAttr> pool(1u << 16);
    return pool;
}
// One lock for all static handles. It makes threads that race for the first use of the same word
// end up with one shared record.
std::mutex g_init_lock;


// Takes the address of the guest's word, while LookupRwlockAttr takes the value held in it. Null
// comes back for a missing word as well as for a dead record.
PthreadRwlockAttr* LookupAttr(const RwlockAttrHandle* attr) { return Attrs().LookupWord(attr); }

// A writer gets in only from state 0 and readers only while this bit is clear, so the bit and a
// reader count do not occur together.
bool Negative(u32 state) { return (state & kRwlockWriter) != 0; }

// The prologue of every acquisition: destroyed words fail, static ones are created.
int Resolve(RwlockHandle* handle, PthreadRwlock** out) {
    if (handle == nullptr) {
        return POSIX_EINVAL;
    }
    u64 value = LoadHandleWord(handle);
    if (value == kRwlockDestroyed) {
        return POSIX_EINVAL;
    }
    if (value == kRwlockStatic) {
        if (const int e = InitStaticRwlock(handle); e != 0) {
            return e;
        }
        // Read again because the record may come from another thread that won the race.
        // InitStaticRwlock returns 0 in that case too, and the value read earlier is still the
        // static marker.
        value = LoadHandleWord(handle);
    }
    *out = LookupRwlock(value);
    return *out != nullptr ? 0 : POSIX_EINVAL;
}

// Counts a thread in the slow path for as long as it may still touch the record.
class SlowPath {
public:
    // This count stays up during the polled last millisecond of a timed wait, when the thread has
    // already left `waiters`. Without it destroy could free the record under a polling thread.
    explicit SlowPath(PthreadRwlock* l) : l_(l) { l_->users.fetch_add(1, std::memory_order_acq_rel); }
    ~SlowPath() { l_->users.fetch_sub(1, std::memory_order_acq_rel); }
    // A copy would subtract a second time for a single add.
    SlowPath(const SlowPath&) = delete;
    SlowPath& operator=(const SlowPath&) = delete;

private:
    PthreadRwlock* l_;
};

// Wall ticks are 100 ns long, so 1500 microseconds become 15,000 ticks. The value is widened
// before the multiplication because large u32 inputs times 10 do not fit in 32 bits.
s64 RelativeDeadline(u32 micros) { return WallTicksNow() + s64{micros} * 10; }

} // namespace

// Adds one reader, for example from state 2 to 3, and retries while other readers change the
// count. It gives up only when a writer holds the lock; writers that merely wait are not
// considered.
bool PthreadRwlock::TryRead() {
    u32 s = state.load(std::memory_order_relaxed);
    while (!Negative(s)) {
        if (state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

bool PthreadRwlock::TryWrite(const void* caller) {
    u32 expected = 0;
    // The strong form matters: a weak exchange may fail on a free lock, and trywrlock would then
    // report EBUSY for no reason.
    if (state.compare_exchange_strong(expected, kRwlockWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
        owner.store(caller, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// A null `deadline` means waiting without limit. `abstime` is passed along only so that its
// nanoseconds can be checked; the waiting itself uses `deadline`.
int PthreadRwlock::AcquireRead(const s64* deadline, const GuestTimespec* abstime) {
    if (TryRead() || TryRead()) {
        return 0;
    }
    SlowPath slow(this);
    if (deadline == nullptr) {
        // Counted before the state is looked at, since Unlock skips the wake call when it finds no
        // waiters.
        waiters.fetch_add(1, std::memory_order_acq_rel);
        for (;;) {
            u32 s = state.load(std::memory_order_relaxed);
            while (Negative(s)) {
                // Sleeps only while the word still equals `s`, so a release between the load and
                // this call is not slept through. Waking proves nothing, hence the new load.
                Host::WaitOnAddress(&state, s);
                s = state.load(std::memory_order_relaxed);
            }
            // A failure here usually means another reader came in first. The loop then looks at
            // the state again without sleeping.
            if (state.compare_exchange_strong(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                break;
            }
        }
        waiters.fetch_sub(1, std::memory_order_acq_rel);
        return 0;
    }
    // Checked only after the quick tries failed: a lock that is free at once is granted even when
    // the timespec is malformed.
    if (abstime != nullptr && !ValidNanos(abstime->tv_nsec)) {
        return POSIX_EINVAL;
    }
    return WaitReadUntil(*deadline);
}

int PthreadRwlock::WaitReadUntil(s64 deadline) {
    if (TryRead()) {
        return 0;
    }
    // Each way out below takes this back exactly once. A count left behind would make destroy
    // answer EBUSY for good.
    waiters.fetch_add(1, std::memory_order_acq_rel);
    for (;;) {
        u32 s = state.load(std::memory_order_relaxed);
        if (!Negative(s) &&
            state.compare_exchange_strong(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            waiters.fetch_sub(1, std::memory_order_acq_rel);
            return 0;
        }
        const s64 remaining = deadline - WallTicksNow();
        if (remaining <= 0) {
            waiters.fetch_sub(1, std::memory_order_acq_rel);
            // One last try, so a lock released right at the deadline is still taken. A relative
            // wait of 0 microseconds ends here as well.
            return TryRead() ? 0 : POSIX_ETIMEDOUT;
        }
        // A 500 microsecond wait is below this limit from its first pass, so it polls and does not
        // sleep at all.
        if (remaining < kWallTickClock.per_milli) {
            // The last millisecond is polled: spinners are not registered and not woken.
            waiters.fetch_sub(1, std::memory_order_acq_rel);
            for (;;) {
                if (WallTicksNow() >= deadline) {
                    return TryRead() ? 0 : POSIX_ETIMEDOUT;
                }
                Host::CpuRelax();
                u32 now = state.load(std::memory_order_relaxed);
                if (!Negative(now) &&
                    state.compare_exchange_strong(now, now + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                    return 0;
                }
            }
        }
        Host::WaitOnAddress(&state, s, WaitSliceNanos(remaining, kWallTickClock));
    }
}

int PthreadRwlock::AcquireWrite(const void* caller, const s64* deadline, const GuestTimespec* abstime) {
    if (TryWrite(caller) || TryWrite(caller)) {
        return 0;
    }
    SlowPath slow(this);
    if (deadline == nullptr) {
        waiters.fetch_add(1, std::memory_order_acq_rel);
        for (;;) {
            u32 s = 0;
            // On failure `s` receives the state that was in the way, and that is the value slept
            // on below. A weak exchange could fail with `s` still 0 and put the thread to sleep on
            // a free lock.
            if (state.compare_exchange_strong(s, kRwlockWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
                break;
            }
            Host::WaitOnAddress(&state, s);
        }
        waiters.fetch_sub(1, std::memory_order_acq_rel);
        // Stored only after the state is won, as Unlock tells a writer's release from a reader's
        // by this field.
        owner.store(caller, std::memory_order_relaxed);
        return 0;
    }
    if (abstime != nullptr && !ValidNanos(abstime->tv_nsec)) {
        return POSIX_EINVAL;
    }
    return WaitWriteUntil(caller, *deadline);
}

int PthreadRwlock::WaitWriteUntil(const void* caller, s64 deadline) {
    if (TryWrite(caller)) {
        return 0;
    }
    waiters.fetch_add(1, std::memory_order_acq_rel);
    for (;;) {
        u32 s = 0;
        if (state.compare_exchange_strong(s, kRwlockWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
            waiters.fetch_sub(1, std::memory_order_acq_rel);
            owner.store(caller, std::memory_order_relaxed);
            return 0;
        }
        const s64 remaining = deadline - WallTicksNow();
        if (remaining <= 0) {
            waiters.fetch_sub(1, std::memory_order_acq_rel);
            return TryWrite(caller) ? 0 : POSIX_ETIMEDOUT;
        }
        if (remaining < kWallTickClock.per_milli) {
            waiters.fetch_sub(1, std::memory_order_acq_rel);
            for (;;) {
                if (WallTicksNow() >= deadline) {
                    return TryWrite(caller) ? 0 : POSIX_ETIMEDOUT;
                }
                Host::CpuRelax();
                // The plain load comes first so that polling a held lock does not claim its cache
                // line for writing on every turn.
                if (state.load(std::memory_order_relaxed) == 0 && TryWrite(caller)) {
                    return 0;
                }
            }
        }
        Host::WaitOnAddress(&state, s, WaitSliceNanos(remaining, kWallTickClock));
    }
}

int PthreadRwlock::Unlock(const void* caller) {
    const void* holder = owner.load(std::memory_order_relaxed);
    if (holder == caller) {
        // Cleared while the lock is still held. After the state is released a new writer may store
        // its own id, which a late clear would wipe out.
        owner.store(nullptr, std::memory_order_relaxed);
        state.exchange(0, std::memory_order_release);
        if (waiters.load(std::memory_order_acquire) != 0) {
            Host::WakeByAddressAll(&state);
        }
        return 0;
    }
    // Another thread writes, or nobody holds the lock: dropping a read hold that does not exist
    // would turn the word into a writer's for good.
    if (holder != nullptr) {
        return POSIX_EPERM;
    }
    u32 s = state.load(std::memory_order_relaxed);
    do {
        if (s == 0 || Negative(s)) {
            return POSIX_EPERM;
        }
    } while (!state.compare_exchange_weak(s, s - 1, std::memory_order_release, std::memory_order_relaxed));
    // `s` is the count before the decrement, so 1 means the last reader left. Going from 3 to 2
    // wakes nobody, because a writer needs 0 and readers do not block each other.
    if (s == 1 && waiters.load(std::memory_order_acquire) != 0) {
        Host::WakeByAddressAll(&state);
    }
    return 0;
}

PthreadRwlock* LookupRwlock(u64 handle_value) { return Rwlocks().Lookup(handle_value); }
PthreadRwlockAttr* LookupRwlockAttr(u64 handle_value) { return Attrs().Lookup(handle_value); }

int InitStaticRwlock(RwlockHandle* handle) {
    // The lock calls checked the word only as input, but here it gets written.
    if (!Core::GuestWritable(handle)) {
        return POSIX_EFAULT;
    }
    std::scoped_lock lock(g_init_lock);
    // Another thread created the record while this one waited for the lock. Allocating again would
    // replace a lock that may already be held.
    if (LoadHandleWord(handle) != kRwlockStatic) {
        return 0;
    }
    PthreadRwlock* l = Rwlocks().Allocate();
    if (l == nullptr) {
        return POSIX_ENOMEM;
    }
    // The release store publishes a finished record: a thread that loads this address also sees
    // the constructed contents.
    StoreHandleWord(handle, reinterpret_cast<u64>(l));
    return 0;
}

int posix_pthread_rwlock_init(RwlockHandle* handle, const RwlockAttrHandle* attr) {
    if (Core::BadGuestOut(handle) || Core::BadGuestIn(attr)) {
        return POSIX_EFAULT;
    }
    if (handle == nullptr) {
        return POSIX_EINVAL;
    }
    // Cleared before the steps that can fail, so after a refused type or a full pool the word
    // holds 0 and not its earlier content.
    StoreHandleWord(handle, 0);
    if (attr != nullptr) {
        const PthreadRwlockAttr* a = LookupAttr(attr);
        // An attribute word that names no live record is ignored and the lock is made with
        // defaults. The type is only checked here; it is not handed to the new record.
        if (a != nullptr && RwlockSdkVersion() >= kRwlockTypeCheckSdk && a->type >= 3) {
            return POSIX_EINVAL;
        }
    }
    PthreadRwlock* l = Rwlocks().Allocate();
    if (l == nullptr) {
        return POSIX_ENOMEM;
    }
    StoreHandleWord(handle, reinterpret_cast<u64>(l));
    return 0;
}

int posix_pthread_rwlock_destroy(RwlockHandle* handle) {
    if (Core::BadGuestOut(handle)) {
        return POSIX_EFAULT;
    }
    if (handle == nullptr) {
        return POSIX_EINVAL;
    }
    const u64 value = LoadHandleWord(handle);
    // A static word that was not locked yet has no record to free. It keeps its marker, so a later
    // lock call can still create one.
    if (value == kRwlockStatic) {
        return 0;
    }
    PthreadRwlock* l = LookupRwlock(value);
    if (l == nullptr) {
        return POSIX_EINVAL;
    }
    // Held or waited on: its holders and sleepers would be left on freed memory.
    if (l->state.load() != 0 || l->users.load() != 0 || l->waiters.load() != 0) {
        return POSIX_EBUSY;
    }
    // The marker makes later lock calls fail in Resolve, where a static marker would have them
    // build a new record.
    StoreHandleWord(handle, kRwlockDestroyed);
    Rwlocks().Free(l);
    return 0;
}

int posix_pthread_rwlock_rdlock(RwlockHandle* handle) {
    if (Core::BadGuestIn(handle)) {
        return POSIX_EFAULT;
    }
    PthreadRwlock* l = nullptr;
    if (const int e = Resolve(handle, &l); e != 0) {
        return e;
    }
    return l->AcquireRead(nullptr, nullptr);
}

int posix_pthread_rwlock_tryrdlock(RwlockHandle* handle) {
    if (Core::BadGuestIn(handle)) {
        return POSIX_EFAULT;
    }
    PthreadRwlock* l = nullptr;
    if (const int e = Resolve(handle, &l); e != 0) {
        return e;
    }
    return l->TryRead() ? 0 : POSIX_EBUSY;
}

int posix_pthread_rwlock_timedrdlock(RwlockHandle* handle, const GuestTimespec* abstime) {
    if (Core::BadGuestIn(handle) || Core::BadGuestIn(abstime)) {
        return POSIX_EFAULT;
    }
    PthreadRwlock* l = nullptr;
    if (const int e = Resolve(handle, &l); e != 0) {
        return e;
    }
    if (abstime == nullptr) {
        return l->AcquireRead(nullptr, nullptr);
    }
    // Nanoseconds to 100 ns wall ticks, rounded down: 2,500,000,050 ns become 25,000,000 ticks.
    const s64 deadline = TimespecNanos(*abstime) / 100;
    return l->AcquireRead(&deadline, abstime);
}

int posix_pthread_rwlock_reltimedrdlock_np(RwlockHandle* handle, u32 micros) {
    if (Core::BadGuestIn(handle)) {
        return POSIX_EFAULT;
    }
    PthreadRwlock* l = nullptr;
    if (const int e = Resolve(handle, &l); e != 0) {
        return e;
    }
    const s64 deadline = RelativeDeadline(micros);
    // With no timespec given, the nanosecond check is skipped.
    return l->AcquireRead(&deadline, nullptr);
}

int posix_pthread_rwlock_wrlock(RwlockHandle* handle) {
    if (Core::BadGuestIn(handle)) {
        return POSIX_EFAULT;
    }
    PthreadRwlock* l = nullptr;
    if (const int e = Resolve(handle, &l); e != 0) {
        return e;
    }
    return l->AcquireWrite(CallerId(), nullptr, nullptr);
}

int posix_pthread_rwlock_trywrlock(RwlockHandle* handle) {
    if (Core::BadGuestIn(handle)) {
        return POSIX_EFAULT;
    }
    PthreadRwlock* l = nullptr;
    if (const int e = Resolve(handle, &l); e != 0) {
        return e;
    }
    return l->TryWrite(CallerId()) ? 0 : POSIX_EBUSY;
}

int posix_pthread_rwlock_timedwrlock(RwlockHandle* handle, const GuestTimespec* abstime) {
    if (Core::BadGuestIn(handle) || Core::BadGuestIn(abstime)) {
        return POSIX_EFAULT;
    }
    PthreadRwlock* l = nullptr;
    if (const int e = Resolve(handle, &l); e != 0) {
        return e;
    }
    if (abstime == nullptr) {
        // A missing timespec turns the call into an untimed wait and is not an error.
        return l->AcquireWrite(CallerId(), nullptr, nullptr);
    }
    const s64 deadline = TimespecNanos(*abstime) / 100;
    return l->AcquireWrite(CallerId(), &deadline, abstime);
}

int posix_pthread_rwlock_reltimedwrlock_np(RwlockHandle* handle, u32 micros) {
    if (Core::BadGuestIn(handle)) {
        return POSIX_EFAULT;
    }
    PthreadRwlock* l = nullptr;
    if (const int e = Resolve(handle, &l); e != 0) {
        return e;
    }
    const s64 deadline = RelativeDeadline(micros);
    return l->AcquireWrite(CallerId(), &deadline, nullptr);
}

int posix_pthread_rwlock_unlock(RwlockHandle* handle) {
    if (Core::BadGuestIn(handle)) {
        return POSIX_EFAULT;
    }
    if (handle == nullptr) {
        return POSIX_EINVAL;
    }
    // Resolve is not used here: a static word without a record cannot be held, so there is no
    // point in creating one just to unlock it.
    PthreadRwlock* l = LookupRwlock(LoadHandleWord(handle));
    if (l == nullptr) {
        return POSIX_EINVAL;
    }
    return l->Unlock(CallerId());
}

int posix_pthread_rwlockattr_init(RwlockAttrHandle* attr) { return Attrs().AllocateInto(attr); }

int posix_pthread_rwlockattr_destroy(RwlockAttrHandle* attr) { return Attrs().FreeFrom(attr); }

int posix_pthread_rwlockattr_getpshared(const RwlockAttrHandle* attr, s32* pshared) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(pshared)) {
        return POSIX_EFAULT;
    }
    const PthreadRwlockAttr* a = LookupAttr(attr);
    if (a == nullptr || pshared == nullptr) {
        return POSIX_EINVAL;
    }
    *pshared = a->pshared;
    return 0;
}

int posix_pthread_rwlockattr_setpshared(RwlockAttrHandle* attr, s32 pshared) {
    if (Core::BadGuestIn(attr)) {
        return POSIX_EFAULT;
    }
    // Zero is the one accepted value, and it is not stored; the record keeps the value it was
    // built with.
    if (LookupAttr(attr) == nullptr || pshared != 0) {
        return POSIX_EINVAL;
    }
    return 0;
}

int posix_pthread_rwlockattr_gettype_np(const RwlockAttrHandle* attr, s32* type) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(type)) {
        return POSIX_EFAULT;
    }
    const PthreadRwlockAttr* a = LookupAttr(attr);
    if (a == nullptr || a->type > 2 || type == nullptr) {
        return POSIX_EINVAL;
    }
    *type = a->type;
    return 0;
}

int posix_pthread_rwlockattr_settype_np(RwlockAttrHandle* attr, s32 type) {
    if (Core::BadGuestIn(attr)) {
        return POSIX_EFAULT;
    }
    PthreadRwlockAttr* a = LookupAttr(attr);
    if (a == nullptr || type > 2) {
        return POSIX_EINVAL;
    }
    a->type = type;
    return 0;
}

} // namespace Libraries::Kernel
