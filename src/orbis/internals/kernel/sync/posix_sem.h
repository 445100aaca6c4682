#pragma once
// POSIX semaphores: a counter taken by compare-and-swap, and a list of the guest threads that
// went to sleep on it; a post wakes every sleeper and they compete again. The guest's 64-bit
// semaphore word holds the record's address.
#include <atomic>
#include <mutex>
#include <vector>

#include "orbis/common/types.h"
#include "orbis/internals/kernel/sync/sync_common.h"

namespace Libraries::Kernel {

inline constexpr s32 kSemValueMax = 0x7FFFFFFF;

struct PthreadSem {
    std::atomic<s32> value{0};
    std::mutex mutex; // guards `waiters`
    std::vector<Pthread*> waiters;
    // The length of `waiters`, changed under `mutex` and read without it: a post that finds 0
    // after adding its unit takes no lock. A sleeper counts itself before its last look at the
    // value, so either it sees the unit or the post sees it.
    std::atomic<u32> sleepers{0};
    // Threads inside a slow wait; destroy refuses while any is there.
    std::atomic<u32> users{0};
};

using SemHandle = u64;

PthreadSem* LookupSem(u64 handle_value);
// The one wait behind every POSIX and sce wait: 0, or -1 with the guest errno.
int PthreadSemWait(PthreadSem* sem, WaitKind kind, const GuestTimespec* abstime, u32 micros);

int posix_sem_init(SemHandle* sem, s32 pshared, u32 value);
int posix_sem_destroy(SemHandle* sem);
int posix_sem_wait(SemHandle* sem);
int posix_sem_trywait(SemHandle* sem);
int posix_sem_timedwait(SemHandle* sem, const GuestTimespec* abstime);
int posix_sem_reltimedwait_np(SemHandle* sem, u32 micros);
int posix_sem_post(SemHandle* sem);
int posix_sem_getvalue(SemHandle* sem, s32* value);

s32 scePthreadSemInit(SemHandle* sem, s32 flag, u32 value, const char* name);
s32 scePthreadSemDestroy(SemHandle* sem);
s32 scePthreadSemWait(SemHandle* sem);
s32 scePthreadSemTrywait(SemHandle* sem);
s32 scePthreadSemTimedwait(SemHandle* sem, u32 micros);
s32 scePthreadSemPost(SemHandle* sem);
s32 scePthreadSemGetvalue(SemHandle* sem, s32* value);

} // namespace Libraries::Kernel
