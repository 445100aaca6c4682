#pragma once
// Per-thread scheduling values, names, affinity and identity. Policies, priorities and masks are
// stored and reported; host threads keep their own scheduling.
#include "orbis/internals/kernel/threads/attr.h"

namespace Libraries::Kernel {

int posix_pthread_getschedparam(Pthread* thread, s32* policy, SchedParam* param);
int posix_pthread_setschedparam(Pthread* thread, s32 policy, const SchedParam* param);
int posix_pthread_setprio(Pthread* thread, s32 priority);
int scePthreadGetprio(Pthread* thread, s32* priority);
int posix_sched_get_priority_max(s32 policy);
int posix_sched_get_priority_min(s32 policy);
int posix_pthread_rename_np(Pthread* thread, const char* name);
int posix_pthread_getname_np(Pthread* thread, char* buffer);
int posix_pthread_getaffinity_np(Pthread* thread, u64 size, u8* mask);
int posix_pthread_setaffinity_np(Pthread* thread, u64 size, const u8* mask);
int scePthreadGetaffinity(Pthread* thread, u64* mask);
int scePthreadSetaffinity(Pthread* thread, u64 mask);
Pthread* posix_pthread_self();
int posix_pthread_equal(Pthread* a, Pthread* b);
s32 posix_pthread_getthreadid_np();
int posix_pthread_yield();
int posix_getpid();

} // namespace Libraries::Kernel
