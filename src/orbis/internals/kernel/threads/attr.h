/*
 * Declares the calls that read and change an attribute record through the guest's handle, and the
 * lookup that tells a live record from a stale pointer. The posix_ calls return 0 or a plain errno
 * value, the sce ones a translated error code.
 */
#pragma once
// Thread-attribute records behind the guest's attribute handles.
#include "orbis/internals/kernel/threads/pthread.h"

namespace Libraries::Kernel {

// The guest's scheduling parameter, which carries nothing but the priority.
struct SchedParam {
    s32 priority;
};

// `record` when the attribute calls made it and it is not destroyed yet, else null.
PthreadAttr* LiveAttrRecord(PthreadAttr* record);

int posix_pthread_attr_getdetachstate(PthreadAttr** attr, s32* state);
int posix_pthread_attr_setdetachstate(PthreadAttr** attr, s32 state);
int posix_pthread_attr_getguardsize(PthreadAttr** attr, u64* size);
int posix_pthread_attr_setguardsize(PthreadAttr** attr, u64 size);
int posix_pthread_attr_getinheritsched(PthreadAttr** attr, s32* mode);
int posix_pthread_attr_setinheritsched(PthreadAttr** attr, s32 mode);
int posix_pthread_attr_getschedparam(PthreadAttr** attr, SchedParam* param);
// Checked against the record's current policy, so call it after posix_pthread_attr_setschedpolicy,
// which resets the priority.
int posix_pthread_attr_setschedparam(PthreadAttr** attr, const SchedParam* param);
int posix_pthread_attr_getschedpolicy(PthreadAttr** attr, s32* policy);
int posix_pthread_attr_setschedpolicy(PthreadAttr** attr, s32 policy);
int posix_pthread_attr_getscope(PthreadAttr** attr, s32* scope);
int posix_pthread_attr_setscope(PthreadAttr** attr, s32 scope);
int posix_pthread_attr_getstack(PthreadAttr** attr, u64* addr, u64* size);
int posix_pthread_attr_setstack(PthreadAttr** attr, u64 addr, u64 size);
int posix_pthread_attr_getstackaddr(PthreadAttr** attr, u64* addr);
int posix_pthread_attr_setstackaddr(PthreadAttr** attr, u64 addr);
int posix_pthread_attr_getstacksize(PthreadAttr** attr, u64* size);
int posix_pthread_attr_setstacksize(PthreadAttr** attr, u64 size);
int posix_pthread_attr_setcreatesuspend_np(PthreadAttr** attr);
// `size` is the length of `mask` in bytes.
int posix_pthread_attr_getaffinity_np(PthreadAttr** attr, u64 size, u8* mask);
int posix_pthread_attr_setaffinity_np(PthreadAttr** attr, u64 size, const u8* mask);
int scePthreadAttrGetaffinity(PthreadAttr** attr, u64* mask);
int scePthreadAttrSetaffinity(PthreadAttr** attr, u64 mask);
// `attr` must already hold a live record, which is overwritten with the thread's current
// attributes.
int posix_pthread_attr_get_np(Pthread* thread, PthreadAttr** attr);

} // namespace Libraries::Kernel
