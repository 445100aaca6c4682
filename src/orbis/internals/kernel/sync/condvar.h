#pragma once
// The guest's condition variables: a waiter enqueues itself on the sleep queue of the record's
// address under its chain lock, releases its mutex and sleeps on its own wait semaphore; a signal
// releases that semaphore, or leaves the release to the signaller's unlock when the signaller
// holds the waiter's mutex.
#include <atomic>
#include <string>

#include "orbis/common/types.h"
#include "orbis/internals/kernel/sync/sync_common.h"

namespace Libraries::Kernel {

inline constexpr u64 kCondStatic = 0;
inline constexpr u64 kCondDestroyed = 1;

struct PthreadCondAttr {
    s32 pshared = 0;
    s32 clock_id = 0;
};

struct PthreadCond {
    s32 clock_id = 0;
    std::string name;
    // Threads inside a wait from before they release their mutex until they are off the sleep
    // queue: a signal or broadcast that reads 0 has nobody to wake and takes no lock.
    std::atomic<u32> waiters{0};
};

using CondHandle = u64;
using CondAttrHandle = u64;

PthreadCond* LookupCond(u64 handle_value);
int InitCond(CondHandle* handle, const CondAttrHandle* attr, const char* name);
int InitStaticCond(CondHandle* handle);
// Waits on `cond` with the mutex whose handle word holds `mutex_value`.
int CondWait(PthreadCond* cond, u64 mutex_value, WaitKind kind, const GuestTimespec* abstime, u64 micros);
// Wakes the oldest waiter, or `target` when given.
int CondSignal(PthreadCond* cond, Pthread* target);
int CondBroadcast(PthreadCond* cond);

int posix_pthread_cond_init(CondHandle* handle, const CondAttrHandle* attr);
int scePthreadCondInit(CondHandle* handle, const CondAttrHandle* attr, const char* name);
int posix_pthread_cond_destroy(CondHandle* handle);
int posix_pthread_cond_wait(CondHandle* handle, const u64* mutex);
int posix_pthread_cond_timedwait(CondHandle* handle, const u64* mutex, const GuestTimespec* abstime);
int posix_pthread_cond_reltimedwait_np(CondHandle* handle, const u64* mutex, u64 micros);
int posix_pthread_cond_signal(CondHandle* handle);
int posix_pthread_cond_signalto_np(CondHandle* handle, Pthread* thread);
int posix_pthread_cond_broadcast(CondHandle* handle);

int posix_pthread_condattr_init(CondAttrHandle* attr);
int posix_pthread_condattr_destroy(CondAttrHandle* attr);
int posix_pthread_condattr_getclock(const CondAttrHandle* attr, s32* clock_id);
int posix_pthread_condattr_setclock(CondAttrHandle* attr, s32 clock_id);
int posix_pthread_condattr_getpshared(const CondAttrHandle* attr, s32* pshared);
int posix_pthread_condattr_setpshared(CondAttrHandle* attr, s32 pshared);

} // namespace Libraries::Kernel
