#include "orbis/internals/kernel/sync/kernel_sema.h"

#include <sched.h>

#include "host/virtual_memory.h"
#include "orbis/common/assert.h"
#include "orbis/common/error_codes.h"
#include "orbis/common/log.h"
#include "orbis/internals/kernel/sync/sync_bodies.h"
#include "orbis/internals/kernel/sync/sync_common.h"

namespace Libraries::Kernel {

namespace {

using Waiter = KernelSema::Waiter;

void Unlink(KernelSema* s, Waiter* w) {
    (w->prev != nullptr ? w->prev->next : s->waiters_head) = w->next;
    (w->next != nullptr ? w->next->prev : s->waiters_tail) = w->prev;
    w->prev = w->next = nullptr;
    w->in_queue = false;
    s->num_waiters.fetch_sub(1);
}

void Link(KernelSema* s, Waiter* w) {
    Waiter* before = nullptr;
    if (!s->fifo) {
        // In front of the first waiter of lower urgency (a larger number); equals keep arrival order.
        for (Waiter* it = s->waiters_head; it != nullptr; it = it->next) {
            if (it->priority > w->priority) {
                before = it;
                break;
            }
        }
    }
    if (before == nullptr) {
        w->prev = s->waiters_tail;
        (s->waiters_tail != nullptr ? s->waiters_tail->next : s->waiters_head) = w;
        s->waiters_tail = w;
    } else {
        w->next = before;
        w->prev = before->prev;
        (before->prev != nullptr ? before->prev->next : s->waiters_head) = w;
        before->prev = w;
    }
    s->num_waiters.fetch_add(1);
}

// Sets each waiter's wake word; a waiter may be gone the moment its word is set, so its link is
// read first.
void WakeList(Waiter* head) {
    while (head != nullptr) {
        Waiter* next = head->next;
        head->state.store(1, std::memory_order_release);
        Host::WakeByAddressSingle(&head->state);
        head = next;
    }
}

// Takes every waiter out with one flag set, in list order, as a chain for WakeList.
Waiter* TakeAll(KernelSema* s, bool Waiter::*flag) {
    Waiter* head = s->waiters_head;
    for (Waiter* w = head; w != nullptr; w = w->next) {
        w->*flag = true;
        w->in_queue = false;
    }
    s->waiters_head = s->waiters_tail = nullptr;
    s->num_waiters.store(0);
    return head;
}

// Waits on the word until the steady deadline; true when the word was set.
bool WaitUntil(std::atomic<u32>& state, s64 deadline) {
    for (u32 round = 0;;) {
        if (state.load(std::memory_order_acquire) != 0) {
            return true;
        }
        const s64 remaining = deadline - SteadyNow();
        if (remaining <= 0) {
            return false;
        }
        if (remaining > 999'999) {
            Host::WaitOnAddress(&state, 0, WaitSliceNanos(remaining, kSteadyClock));
            continue;
        }
        Host::CpuRelax();
        if ((round & 31) == 31 && remaining >= 200'001) {
            sched_yield();
        }
        ++round;
    }
}

// The live semaphore of a handle, with its mutex held.
class LockedSema {
public:
    explicit LockedSema(s32 handle) : sema_(KernelSemaphores().Get(handle)) {
        if (sema_ != nullptr) {
            lock_ = std::unique_lock(sema_->mutex);
            if (!sema_->live) {
                lock_.unlock();
                sema_ = nullptr;
            }
        }
    }
    KernelSema* get() const { return sema_; }
    KernelSema* operator->() const { return sema_; }
    void unlock() { lock_.unlock(); }

private:
    KernelSema* sema_;
    std::unique_lock<std::mutex> lock_;
};

// Takes `need` units when there are that many; the count also moves without the mutex.
bool TryTake(KernelSema* sema, s32 need) {
    s32 c = sema->count.load();
    while (c >= need) {
        if (sema->count.compare_exchange_weak(c, c - need)) {
            return true;
        }
    }
    return false;
}

// Adds `n` units unless the count would pass the maximum (compared in 64 bits, so a large signal
// cannot wrap past it).
bool TryGive(KernelSema* sema, s32 n) {
    s32 c = sema->count.load();
    do {
        if (s64{c} + n > sema->max_count) {
            return false;
        }
    } while (!sema->count.compare_exchange_weak(c, static_cast<s32>(c + n)));
    return true;
}

// Under the mutex: takes out every waiter whose need the count now covers, in list order, as a
// chain for WakeList.
Waiter* TakeServed(KernelSema* sema) {
    Waiter* wake_head = nullptr;
    Waiter* wake_tail = nullptr;
    for (Waiter* w = sema->waiters_head; w != nullptr;) {
        Waiter* next = w->next;
        if (TryTake(sema, w->need_count)) {
            Unlink(sema, w);
            w->signaled = true;
            (wake_tail != nullptr ? wake_tail->next : wake_head) = w;
            wake_tail = w;
        }
        w = next;
    }
    return wake_head;
}

// The record of a handle that names a live semaphore at this moment, without its mutex; for the
// paths that only move the count.
KernelSema* LiveSema(s32 handle) {
    KernelSema* s = KernelSemaphores().Get(handle);
    return s != nullptr && s->live.load(std::memory_order_acquire) ? s : nullptr;
}

// What a wait and a poll do first, under the semaphore's mutex: EINVAL for a need of nothing or
// of more than the maximum (it could be granted at once or never), else the units are taken when
// there are enough (`taken`).
s32 TakeAtOnce(KernelSema* sema, s32 need_count, bool* taken) {
    if (need_count <= 0 || need_count > sema->max_count) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    *taken = TryTake(sema, need_count);
    return 0;
}

SlotVector g_semaphores;

} // namespace

SlotVector& KernelSemaphores() { return g_semaphores; }

void SlotVector::Reset() {
    std::scoped_lock lock(lock_);
    if (storage_ == nullptr) {
        void* base = nullptr;
        ASSERT_MSG(Host::ReserveAnywhere(kStorageSize, &base) == 0, "Unable to reserve the semaphore store");
        storage_ = static_cast<u8*>(base);
    }
    // Records of committed chunks are kept: their mutexes may still be reached through stale
    // handles. Their slots become free again.
    free_.clear();
    for (u32 i = created_.load(std::memory_order_relaxed); i-- > 0;) {
        Slot(i)->live.store(false);
        Slot(i)->occupied.store(false, std::memory_order_release);
        free_.push_back(i);
    }
}

bool SlotVector::AddChunk() {
    if (chunks_ == kChunks) {
        return false;
    }
    const u64 start = u64{chunks_} * kChunkSize;
    ASSERT_MSG(Host::ProtectRange(reinterpret_cast<std::uintptr_t>(storage_ + start), kChunkSize,
                                  Host::kAccessRead | Host::kAccessWrite) == 0,
               "Unable to commit semaphore storage");
    ++chunks_;
    const u32 created = static_cast<u32>(u64{chunks_} * kChunkSize / kSlotSize);
    const u32 before = created_.load(std::memory_order_relaxed);
    for (u32 i = before; i < created; ++i) {
        new (Slot(i)) KernelSema();
    }
    for (u32 i = created; i-- > before;) {
        free_.push_back(i);
    }
    created_.store(created, std::memory_order_release);
    return true;
}

s32 SlotVector::Add() {
    std::scoped_lock lock(lock_);
    if (storage_ == nullptr) {
        void* base = nullptr;
        if (Host::ReserveAnywhere(kStorageSize, &base) != 0) {
            return -1;
        }
        storage_ = static_cast<u8*>(base);
    }
    if (free_.empty() && !AddChunk()) {
        return -1;
    }
    const u32 index = free_.back();
    free_.pop_back();
    Slot(index)->occupied.store(true, std::memory_order_release);
    return static_cast<s32>(index);
}

KernelSema* SlotVector::Get(s32 handle) {
    if (handle < 0 || static_cast<u32>(handle) >= created_.load(std::memory_order_acquire)) {
        return nullptr;
    }
    KernelSema* s = Slot(static_cast<u32>(handle));
    return s->occupied.load(std::memory_order_acquire) ? s : nullptr;
}

void SlotVector::Release(s32 handle) {
    std::scoped_lock lock(lock_);
    KernelSema* s = Slot(static_cast<u32>(handle));
    s->name.clear();
    free_.push_back(static_cast<u32>(handle));
    s->occupied.store(false, std::memory_order_release);
}

s32 sceKernelCreateSema(s32* handle, const char* name, u32 attr, s32 init_count, s32 max_count,
                        const void* option) {
    // The option record (its size word first) is ignored, but one that cannot be read is refused.
    if (Core::BadGuestOut(handle) || BadSyncName(name) || Core::BadGuestIn(option, sizeof(u64))) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (handle == nullptr || name == nullptr || attr >= 3 || init_count < 0 || max_count <= 0 ||
        init_count > max_count) {
        LOG_ERROR(Lib_Kernel, "Semaphore creation parameters are invalid!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    const s32 index = KernelSemaphores().Add();
    if (index < 0) {
        LOG_ERROR(Lib_Kernel, "the semaphore store is full");
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    KernelSema* s = KernelSemaphores().Get(index);
    {
        std::scoped_lock lock(s->mutex);
        s->waiters_head = s->waiters_tail = nullptr;
        s->num_waiters.store(0);
        s->name = name;
        s->count.store(init_count);
        s->max_count = max_count;
        s->init_count = init_count;
        s->fifo = attr == 1;
        s->live.store(true, std::memory_order_release);
    }
    *handle = index;
    return 0;
}

s32 sceKernelDeleteSema(s32 handle) {
    LockedSema s(handle);
    if (s.get() == nullptr) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    KernelSema* sema = s.get();
    Waiter* woken = TakeAll(sema, &Waiter::deleted);
    sema->live.store(false);
    s.unlock();
    WakeList(woken);
    // Woken waiters read nothing more of the record, but a waiter whose deadline passed at this
    // moment may still take the mutex: the slot is handed out again only once all have left.
    while (sema->inside.load(std::memory_order_acquire) != 0) {
        sched_yield();
    }
    KernelSemaphores().Release(handle);
    return 0;
}

namespace {

// A wait that the units at hand do not satisfy at once, under the mutex.
[[gnu::noinline]] s32 WaitLocked(s32 handle, s32 need_count, u32* timeout) {
    LockedSema s(handle);
    if (s.get() == nullptr) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    KernelSema* sema = s.get();
    bool taken = false;
    if (const s32 r = TakeAtOnce(sema, need_count, &taken); r != 0 || taken) {
        return r;
    }
    if (timeout != nullptr && *timeout == 0) {
        return ORBIS_KERNEL_ERROR_ETIMEDOUT;
    }
    Waiter waiter;
    waiter.need_count = need_count;
    waiter.in_queue = true;
    const Pthread* self = CurrentThread();
    waiter.priority = !sema->fifo && self != nullptr ? static_cast<u32>(self->attr.priority) : 0;
    Link(sema, &waiter);
    // A signal that added without the mutex before this waiter was counted left its units here.
    if (TryTake(sema, need_count)) {
        Unlink(sema, &waiter);
        return 0;
    }
    sema->inside.fetch_add(1, std::memory_order_acq_rel);
    s.unlock();

    s64 elapsed_micros = 0;
    if (timeout == nullptr) {
        while (waiter.state.load(std::memory_order_acquire) == 0) {
            Host::WaitOnAddress(&waiter.state, 0);
        }
    } else {
        const s64 start = SteadyNow();
        const s64 deadline = start + s64{*timeout} * 1000;
        if (WaitUntil(waiter.state, deadline)) {
            elapsed_micros = (SteadyNow() - start) / 1000;
        } else {
            std::unique_lock lock(sema->mutex);
            if (waiter.in_queue) {
                Unlink(sema, &waiter);
                lock.unlock();
                sema->inside.fetch_sub(1, std::memory_order_acq_rel);
                *timeout = 0;
                return ORBIS_KERNEL_ERROR_ETIMEDOUT;
            }
            // Taken out at this very moment: its waker sets the word next.
            lock.unlock();
            while (waiter.state.load(std::memory_order_acquire) == 0) {
                Host::WaitOnAddress(&waiter.state, 0);
            }
            elapsed_micros = *timeout;
        }
    }
    sema->inside.fetch_sub(1, std::memory_order_acq_rel);
    if (waiter.signaled) {
        if (timeout != nullptr) {
            *timeout = static_cast<u32>(std::max<s64>(0, s64{*timeout} - elapsed_micros));
        }
        return 0;
    }
    if (timeout != nullptr) {
        *timeout = 0;
    }
    if (waiter.deleted) {
        return ORBIS_KERNEL_ERROR_EACCES;
    }
    return waiter.cancelled ? ORBIS_KERNEL_ERROR_ECANCELED : ORBIS_KERNEL_ERROR_ETIMEDOUT;
}

} // namespace

namespace {

// Units that are there are taken without the mutex.
bool TakeFromLive(s32 handle, s32 need_count) {
    KernelSema* live = LiveSema(handle);
    return live != nullptr && need_count > 0 && need_count <= live->max_count && TryTake(live, need_count);
}

// A wait with a time-out, whose pointer is checked first.
[[gnu::noinline]] s32 WaitWithTimeout(s32 handle, s32 need_count, u32* timeout) {
    if (Core::BadGuestOut(timeout)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return TakeFromLive(handle, need_count) ? 0 : WaitLocked(handle, need_count, timeout);
}

} // namespace

s32 sceKernelWaitSema(s32 handle, s32 need_count, u32* timeout) {
    if (timeout != nullptr) {
        return WaitWithTimeout(handle, need_count, timeout);
    }
    return TakeFromLive(handle, need_count) ? 0 : WaitLocked(handle, need_count, nullptr);
}

s32 sceKernelPollSema(s32 handle, s32 need_count) {
    LockedSema s(handle);
    if (s.get() == nullptr) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    bool taken = false;
    if (const s32 r = TakeAtOnce(s.get(), need_count, &taken); r != 0 || taken) {
        return r;
    }
    return ORBIS_KERNEL_ERROR_EBUSY;
}

namespace {

// A signal while threads wait, under the mutex.
[[gnu::noinline]] s32 SignalLocked(s32 handle, s32 signal_count) {
    LockedSema s(handle);
    if (s.get() == nullptr) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    if (!TryGive(s.get(), signal_count)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    Waiter* woken = TakeServed(s.get());
    s.unlock();
    WakeList(woken);
    return 0;
}

// Wakes the waiters that the count now covers.
[[gnu::noinline]] void ServeWaiters(KernelSema* sema) {
    Waiter* woken = nullptr;
    {
        std::scoped_lock lock(sema->mutex);
        woken = TakeServed(sema);
    }
    WakeList(woken);
}

} // namespace

s32 sceKernelSignalSema(s32 handle, s32 signal_count) {
    // While nobody waits, the units are added without the mutex; a waiter that counted itself
    // meanwhile is served under it below.
    if (KernelSema* live = LiveSema(handle); live != nullptr && live->num_waiters.load() == 0) {
        if (!TryGive(live, signal_count)) {
            return ORBIS_KERNEL_ERROR_EINVAL;
        }
        if (live->num_waiters.load() != 0) {
            ServeWaiters(live);
        }
        return 0;
    }
    return SignalLocked(handle, signal_count);
}

s32 sceKernelCancelSema(s32 handle, s32 set_count, s32* num_waiters) {
    if (Core::BadGuestOut(num_waiters)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LockedSema s(handle);
    if (s.get() == nullptr) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    KernelSema* sema = s.get();
    if (num_waiters != nullptr) {
        *num_waiters = sema->num_waiters.load();
    }
    Waiter* woken = TakeAll(sema, &Waiter::cancelled);
    sema->count.exchange(set_count < 0 ? sema->init_count : set_count);
    s.unlock();
    WakeList(woken);
    return 0;
}

} // namespace Libraries::Kernel

// The entries declared in sync_bodies.h, with the paths that need no list inside them.
template struct Core::HostCallWrapperImpl<&Libraries::Kernel::sceKernelWaitSema>;
template struct Core::HostCallWrapperImpl<&Libraries::Kernel::sceKernelSignalSema>;
