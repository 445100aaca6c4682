#include "orbis/internals/kernel/sync/posix_sem.h"

#include <algorithm>

#include "orbis/common/assert.h"
#include "orbis/common/error_codes.h"
#include "orbis/internals/kernel/sync/record_pool.h"

namespace Libraries::Kernel {

namespace {

constexpr s64 kMaxSleepMicros = 9'223'372'036'854'775;

// Built at start-up, before any guest code runs, so the lookup needs no first-use check.
RecordPool<PthreadSem> g_sems(1u << 18);
RecordPool<PthreadSem>& Sems() { return g_sems; }


// Inlined into every entry: a post nobody sleeps on, or a wait that finds a unit, is this and
// one atomic operation.
[[gnu::always_inline]] inline PthreadSem* Resolve(SemHandle* sem) {
    return sem == nullptr ? nullptr : g_sems.Lookup(LoadHandleWord(sem));
}

// Sequentially consistent with the sleeper count (see PthreadSem::sleepers).
bool TakeOne(PthreadSem* s) {
    s32 v = s->value.load(std::memory_order_seq_cst);
    while (v > 0) {
        if (s->value.compare_exchange_weak(v, v - 1, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
            return true;
        }
    }
    return false;
}

// Under the semaphore's mutex: counts the caller as a sleeper, then takes a unit if one is there
// (and no longer counts itself) or joins the waiters.
bool TakeOneOrSleep(PthreadSem* s, Pthread* self) {
    s->sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (TakeOne(s)) {
        s->sleepers.fetch_sub(1, std::memory_order_seq_cst);
        return true;
    }
    s->waiters.push_back(self);
    return false;
}

void RemoveWaiter(PthreadSem* s, Pthread* self) {
    const auto end = std::remove(s->waiters.begin(), s->waiters.end(), self);
    s->sleepers.fetch_sub(static_cast<u32>(s->waiters.end() - end), std::memory_order_seq_cst);
    s->waiters.erase(end, s->waiters.end());
}

void LeaveSem(void* sem) { static_cast<PthreadSem*>(sem)->users.fetch_sub(1, std::memory_order_acq_rel); }

// Counts the waiter in the semaphore's users until it leaves; a cancellation ends the thread
// without unwinding, so the count is dropped by a cleanup handler of the thread.
class Using {
public:
    Using(PthreadSem* s, Pthread* self) : self_(self), handler_{&LeaveSem, s, 0} {
        s->users.fetch_add(1, std::memory_order_acq_rel);
        CleanupPush(self_, &handler_);
    }
    ~Using() { CleanupPop(self_, true); }
    Using(const Using&) = delete;
    Using& operator=(const Using&) = delete;

private:
    Pthread* self_;
    CleanupHandler handler_;
};

// The sce form of a POSIX result: 0, or 0x80020000 plus the errno it set.
s32 SceResult(int result) { return result == 0 ? 0 : ErrnoToSceKernelError(GuestErrno); }

} // namespace

PthreadSem* LookupSem(u64 handle_value) { return Sems().Lookup(handle_value); }

int PthreadSemWait(PthreadSem* sem, WaitKind kind, const GuestTimespec* abstime, u32 micros) {
    if (TakeOne(sem)) {
        return 0;
    }
    if (kind == WaitKind::Absolute && !ValidNanos(abstime->tv_nsec)) {
        return FailWithErrno(POSIX_EINVAL);
    }
    Pthread* self = CurrentThread();
    ASSERT_MSG(self != nullptr, "POSIX semaphore wait requires a guest pthread");
    Using in_use(sem, self);
    s64 deadline = 0;
    for (bool first = true;; first = false) {
        if (!first && TakeOne(sem)) {
            return 0;
        }
        TestCancel(self);

        bool acquired = false;
        bool cancel_pending = false;
        {
            ScopedPthreadCritical critical(self);
            std::scoped_lock lock(sem->mutex);
            if (TakeOne(sem)) {
                acquired = true;
            } else {
                self->at_cancel_point.exchange(1);
                self->wait_semaphore.count.store(0);
                if (CancelDue(self)) {
                    self->at_cancel_point.exchange(0);
                    cancel_pending = true;
                } else {
                    acquired = TakeOneOrSleep(sem, self);
                    if (acquired) {
                        self->at_cancel_point.exchange(0);
                    }
                }
            }
        }
        if (acquired) {
            return 0;
        }
        if (cancel_pending) {
            TestCancel(self);
            // Still here: the thread is inside a critical section of its own and cannot act on
            // the cancellation yet, so it waits like any other sleeper. A post since the first
            // look found no sleeper to wake, so the value is looked at once more.
            ScopedPthreadCritical critical(self);
            std::scoped_lock lock(sem->mutex);
            if (TakeOneOrSleep(sem, self)) {
                return 0;
            }
            self->at_cancel_point.exchange(1);
        }

        bool woken;
        if (kind != WaitKind::Relative) {
            woken = ThreadSleep(self, kind == WaitKind::None ? SleepTimeout::None : SleepTimeout::Absolute, 0,
                                abstime, 0);
        } else {
            s64 sleep_micros;
            if (first) {
                deadline = SteadyDeadlineMicros(micros);
                sleep_micros = micros;
            } else {
                const s64 remaining = deadline - SteadyNow();
                sleep_micros = remaining <= 0 ? 0 : std::min(remaining / 1000 + (remaining % 1000 != 0), kMaxSleepMicros);
            }
            // Released whether or not this pass sleeps: a zero-time wait is a sleep to the
            // threads this one holds back.
            self->will_sleep = 0;
            WakeDeferred(self);
            if (sleep_micros <= 0) {
                woken = false;
            } else {
                woken = self->wait_semaphore.TryAcquireFor(sleep_micros);
            }
        }
        {
            ScopedPthreadCritical critical(self);
            std::scoped_lock lock(sem->mutex);
            RemoveWaiter(sem, self);
            self->at_cancel_point.exchange(0);
        }
        if (TakeOne(sem)) {
            return 0;
        }
        TestCancel(self);
        if (!woken) {
            return FailWithErrno(POSIX_ETIMEDOUT);
        }
    }
}

int posix_sem_init(SemHandle* sem, s32, u32 value) {
    if (Core::BadGuestOut(sem)) {
        return FailWithErrno(POSIX_EFAULT);
    }
    if (value > static_cast<u32>(kSemValueMax)) {
        return FailWithErrno(POSIX_EINVAL);
    }
    // No word to store the semaphore in: reporting success would leave the guest without one.
    if (sem == nullptr) {
        return FailWithErrno(POSIX_EINVAL);
    }
    PthreadSem* s = Sems().Allocate();
    if (s == nullptr) {
        return FailWithErrno(POSIX_ENOMEM);
    }
    s->value.store(static_cast<s32>(value));
    StoreHandleWord(sem, reinterpret_cast<u64>(s));
    return 0;
}

int posix_sem_destroy(SemHandle* sem) {
    if (Core::BadGuestOut(sem)) {
        return FailWithErrno(POSIX_EFAULT);
    }
    PthreadSem* s = Resolve(sem);
    if (s == nullptr) {
        return FailWithErrno(POSIX_EINVAL);
    }
    {
        std::scoped_lock lock(s->mutex);
        // Sleepers would wake on freed memory.
        if (!s->waiters.empty() || s->users.load() != 0) {
            return FailWithErrno(POSIX_EBUSY);
        }
    }
    StoreHandleWord(sem, 0);
    Sems().Free(s);
    return 0;
}

int posix_sem_wait(SemHandle* sem) {
    if (Core::BadGuestIn(sem)) {
        return FailWithErrno(POSIX_EFAULT);
    }
    PthreadSem* s = Resolve(sem);
    if (s == nullptr) {
        return FailWithErrno(POSIX_EINVAL);
    }
    return TakeOne(s) ? 0 : PthreadSemWait(s, WaitKind::None, nullptr, 0);
}

int posix_sem_trywait(SemHandle* sem) {
    if (Core::BadGuestIn(sem)) {
        return FailWithErrno(POSIX_EFAULT);
    }
    PthreadSem* s = Resolve(sem);
    if (s == nullptr) {
        return FailWithErrno(POSIX_EINVAL);
    }
    return TakeOne(s) ? 0 : FailWithErrno(POSIX_EAGAIN);
}

int posix_sem_timedwait(SemHandle* sem, const GuestTimespec* abstime) {
    if (Core::BadGuestIn(sem) || Core::BadGuestIn(abstime)) {
        return FailWithErrno(POSIX_EFAULT);
    }
    PthreadSem* s = Resolve(sem);
    if (s == nullptr) {
        return FailWithErrno(POSIX_EINVAL);
    }
    return PthreadSemWait(s, abstime != nullptr ? WaitKind::Absolute : WaitKind::None, abstime, 0);
}

int posix_sem_reltimedwait_np(SemHandle* sem, u32 micros) {
    if (Core::BadGuestIn(sem)) {
        return FailWithErrno(POSIX_EFAULT);
    }
    PthreadSem* s = Resolve(sem);
    if (s == nullptr) {
        return FailWithErrno(POSIX_EINVAL);
    }
    return PthreadSemWait(s, WaitKind::Relative, nullptr, micros);
}

int posix_sem_post(SemHandle* sem) {
    if (Core::BadGuestIn(sem)) {
        return FailWithErrno(POSIX_EFAULT);
    }
    PthreadSem* s = Resolve(sem);
    if (s == nullptr) {
        return FailWithErrno(POSIX_EINVAL);
    }
    s32 v = s->value.load(std::memory_order_relaxed);
    do {
        if (v == kSemValueMax) {
            return FailWithErrno(POSIX_EOVERFLOW);
        }
    } while (!s->value.compare_exchange_weak(v, v + 1, std::memory_order_seq_cst, std::memory_order_relaxed));
    if (s->sleepers.load(std::memory_order_seq_cst) == 0) {
        return 0;
    }
    // The lock is held inside a critical section: an asynchronous cancellation must not end the
    // thread while it holds it.
    auto wake_all = [s]() {
        std::scoped_lock lock(s->mutex);
        for (Pthread* t : s->waiters) {
            t->wait_semaphore.release();
        }
        s->waiters.clear();
        s->sleepers.store(0, std::memory_order_seq_cst);
    };
    if (Pthread* self = CurrentThread()) {
        ScopedPthreadCritical critical(self);
        wake_all();
    } else {
        wake_all();
    }
    return 0;
}

int posix_sem_getvalue(SemHandle* sem, s32* value) {
    if (Core::BadGuestIn(sem) || Core::BadGuestOut(value)) {
        return FailWithErrno(POSIX_EFAULT);
    }
    PthreadSem* s = Resolve(sem);
    if (s == nullptr) {
        return FailWithErrno(POSIX_EINVAL);
    }
    if (value != nullptr) {
        *value = s->value.load();
    }
    return 0;
}

s32 scePthreadSemInit(SemHandle* sem, s32 flag, u32 value, const char*) {
    if (Core::BadGuestOut(sem)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (flag != 0) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return SceResult(posix_sem_init(sem, 0, value));
}

s32 scePthreadSemDestroy(SemHandle* sem) { return SceResult(posix_sem_destroy(sem)); }
s32 scePthreadSemWait(SemHandle* sem) { return SceResult(posix_sem_wait(sem)); }
s32 scePthreadSemTrywait(SemHandle* sem) { return SceResult(posix_sem_trywait(sem)); }
s32 scePthreadSemTimedwait(SemHandle* sem, u32 micros) { return SceResult(posix_sem_reltimedwait_np(sem, micros)); }
s32 scePthreadSemPost(SemHandle* sem) { return SceResult(posix_sem_post(sem)); }
s32 scePthreadSemGetvalue(SemHandle* sem, s32* value) { return SceResult(posix_sem_getvalue(sem, value)); }

} // namespace Libraries::Kernel
