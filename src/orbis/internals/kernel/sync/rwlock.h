#pragma once
// The guest's read-write locks: one state word (0 free, 1..0x7FFFFFFF readers, the sign bit a
// writer) that sleepers wait on; readers enter whenever no writer holds the lock, a writer only
// when it is free, and every release that leaves sleepers wakes them all.
#include <atomic>

#include "orbis/common/types.h"
#include "orbis/internals/kernel/sync/sync_common.h"

namespace Libraries::Kernel {

inline constexpr u64 kRwlockStatic = 0;
inline constexpr u64 kRwlockDestroyed = 1;
inline constexpr u32 kRwlockWriter = 0x80000000u;
// From this compiled SDK version on, init refuses an attribute of an unknown type.
inline constexpr u32 kRwlockTypeCheckSdk = 0x4500000;

struct PthreadRwlockAttr {
    s32 pshared = 0;
    s32 type = 0;
};

struct PthreadRwlock {
    std::atomic<u32> state{0};
    std::atomic<s32> waiters{0}; // registered sleepers on `state`
    std::atomic<const void*> owner{nullptr};
    // Threads anywhere in a slow acquisition; destroy refuses while any is there.
    std::atomic<u32> users{0};

    // 0, 22 (bad nanoseconds) or 60; `deadline` in wall-clock 100-ns ticks, null for none.
    int AcquireRead(const s64* deadline, const GuestTimespec* abstime);
    int AcquireWrite(const void* caller, const s64* deadline, const GuestTimespec* abstime);
    bool TryRead();
    bool TryWrite(const void* caller);
    int Unlock(const void* caller);

private:
    int WaitReadUntil(s64 deadline);
    int WaitWriteUntil(const void* caller, s64 deadline);
};

using RwlockHandle = u64;
using RwlockAttrHandle = u64;

PthreadRwlock* LookupRwlock(u64 handle_value);
PthreadRwlockAttr* LookupRwlockAttr(u64 handle_value);
int InitStaticRwlock(RwlockHandle* handle);

int posix_pthread_rwlock_init(RwlockHandle* handle, const RwlockAttrHandle* attr);
int posix_pthread_rwlock_destroy(RwlockHandle* handle);
int posix_pthread_rwlock_rdlock(RwlockHandle* handle);
int posix_pthread_rwlock_tryrdlock(RwlockHandle* handle);
int posix_pthread_rwlock_timedrdlock(RwlockHandle* handle, const GuestTimespec* abstime);
int posix_pthread_rwlock_reltimedrdlock_np(RwlockHandle* handle, u32 micros);
int posix_pthread_rwlock_wrlock(RwlockHandle* handle);
int posix_pthread_rwlock_trywrlock(RwlockHandle* handle);
int posix_pthread_rwlock_timedwrlock(RwlockHandle* handle, const GuestTimespec* abstime);
int posix_pthread_rwlock_reltimedwrlock_np(RwlockHandle* handle, u32 micros);
int posix_pthread_rwlock_unlock(RwlockHandle* handle);

int posix_pthread_rwlockattr_init(RwlockAttrHandle* attr);
int posix_pthread_rwlockattr_destroy(RwlockAttrHandle* attr);
int posix_pthread_rwlockattr_getpshared(const RwlockAttrHandle* attr, s32* pshared);
int posix_pthread_rwlockattr_setpshared(RwlockAttrHandle* attr, s32 pshared);
int posix_pthread_rwlockattr_gettype_np(const RwlockAttrHandle* attr, s32* type);
int posix_pthread_rwlockattr_settype_np(RwlockAttrHandle* attr, s32 type);

} // namespace Libraries::Kernel
