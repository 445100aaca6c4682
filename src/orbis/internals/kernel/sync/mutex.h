#pragma once
// The guest's mutexes: a record per mutex behind the guest's 64-bit handle word, a three-state
// lock word (0 free, 1 held, 2 held and maybe waited on) with optional spin and yield phases,
// and blocking on that word. POSIX forms return the platform errno; sce forms add 0x80020000.
#include <atomic>
#include <string>

#include "orbis/common/types.h"
#include "orbis/internals/kernel/sync/sync_common.h"

namespace Libraries::Kernel {

// Handle word values below 3 are markers.
inline constexpr u64 kMutexStaticDefault = 0;
inline constexpr u64 kMutexStaticAdaptive = 1;
inline constexpr u64 kMutexDestroyed = 2;

inline constexpr s32 kMutexErrorCheck = 1;
inline constexpr s32 kMutexRecursive = 2;
inline constexpr s32 kMutexNormal = 3;
inline constexpr s32 kMutexAdaptive = 4;
// Flags bit: a condition-variable signaller left deferred wakes for its unlock.
inline constexpr s32 kMutexDeferredWakes = 0x200;
inline constexpr s32 kAdaptiveSpins = 2000;

struct PthreadMutexAttr {
    s32 type = kMutexErrorCheck;
    s32 protocol = 0;
    s32 prio_ceiling = 0;
};

struct PthreadMutex {
    std::atomic<const void*> owner{nullptr}; // CallerId() of the holder
    s32 recursion = 0;                       // acquisitions beyond the first (recursive type)
    s32 spin_count = 0;
    s32 yield_count = 0;
    s32 protocol = 0;
    s32 flags = 0; // low byte the type; written only by the holder
    std::atomic<u32> lock{0};
    // Threads inside the blocking path; destroy refuses while any is there.
    std::atomic<u32> waiters{0};
    std::string name;

    s32 Type() const { return flags & 0xFF; }
    // Acquires for `caller`; `abstime` for Absolute, `micros` for Relative.
    int Lock(const void* caller, WaitKind kind, const GuestTimespec* abstime, s64 micros);
    // Releases; 1 (EPERM) when the caller does not hold it.
    int Unlock(const void* caller);
    bool TryFast(const void* caller) {
        u32 expected = 0;
        if (lock.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            owner.store(caller, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

private:
    int SelfLock(WaitKind kind, const GuestTimespec* abstime, s64 micros);
    int Block(const void* caller, WaitKind kind, const GuestTimespec* abstime, s64 micros);
    int TimedLoop(const DeadlineClock& clock, s64 deadline);
};

using MutexHandle = u64; // the guest's handle word
using MutexAttrHandle = u64;

// The live record behind a handle word's value, or null (markers, stale or foreign values).
PthreadMutex* LookupMutex(u64 handle_value);
// Creates the record for a handle holding 0 or 1; anything else is left alone and gives 0.
int InitStaticMutex(MutexHandle* handle);
int InitMutex(MutexHandle* handle, const PthreadMutexAttr* attr, const char* name);
// The unnamed mutex counter (names "Mutex0", "Mutex1", ...).
u32 NextMutexNameNumber();

int posix_pthread_mutex_init(MutexHandle* handle, const MutexAttrHandle* attr);
int scePthreadMutexInit(MutexHandle* handle, const MutexAttrHandle* attr, const char* name);
int posix_pthread_mutex_destroy(MutexHandle* handle);
int posix_pthread_mutex_lock(MutexHandle* handle);
int posix_pthread_mutex_timedlock(MutexHandle* handle, const GuestTimespec* abstime);
int posix_pthread_mutex_reltimedlock_np(MutexHandle* handle, s64 micros);
int posix_pthread_mutex_trylock(MutexHandle* handle);
int posix_pthread_mutex_unlock(MutexHandle* handle);
int posix_pthread_mutex_isowned_np(MutexHandle* handle);
int posix_pthread_mutex_getspinloops_np(MutexHandle* handle, s32* count);
int posix_pthread_mutex_setspinloops_np(MutexHandle* handle, s32 count);
int posix_pthread_mutex_getyieldloops_np(MutexHandle* handle, s32* count);
int posix_pthread_mutex_setyieldloops_np(MutexHandle* handle, s32 count);

int posix_pthread_mutexattr_init(MutexAttrHandle* attr);
int posix_pthread_mutexattr_destroy(MutexAttrHandle* attr);
int posix_pthread_mutexattr_gettype(const MutexAttrHandle* attr, s32* type);
int posix_pthread_mutexattr_settype(MutexAttrHandle* attr, s32 type);
int posix_pthread_mutexattr_getprotocol(const MutexAttrHandle* attr, s32* protocol);
int posix_pthread_mutexattr_setprotocol(MutexAttrHandle* attr, s32 protocol);
int posix_pthread_mutexattr_getprioceiling(const MutexAttrHandle* attr, s32* ceiling);
int posix_pthread_mutexattr_setprioceiling(MutexAttrHandle* attr, s32 ceiling);
int posix_pthread_mutexattr_getpshared(const MutexAttrHandle* attr, s32* pshared);
int posix_pthread_mutexattr_setpshared(MutexAttrHandle* attr, s32 pshared);
int posix_pthread_mutexattr_getkind_np(MutexAttrHandle attr);
int posix_pthread_mutexattr_setkind_np(MutexAttrHandle* attr, s32 kind);

} // namespace Libraries::Kernel
