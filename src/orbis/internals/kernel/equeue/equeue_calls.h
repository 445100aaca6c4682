#pragma once
// The kernel library's event-queue functions. A queue is a guest descriptor of kind Equeue;
// closing that descriptor by any call deletes the queue.
#include <span>

#include "orbis/common/types.h"
#include "orbis/core/file_sys/file_types.h"
#include "orbis/internals/kernel/equeue/equeue.h"

namespace Libraries::Kernel {

using SceKernelEqueue = s64;

s32 posix_kqueue();
s32 posix_kevent(s32 kq, const OrbisKernelEvent* changelist, s32 nchanges, OrbisKernelEvent* eventlist,
                 s32 nevents, const OrbisKernelTimespec* timeout);
s32 sceKernelCreateEqueue(SceKernelEqueue* eq, const char* name);
s32 sceKernelDeleteEqueue(SceKernelEqueue eq);
s32 sceKernelWaitEqueue(SceKernelEqueue eq, OrbisKernelEvent* ev, s32 num, s32* out, const u32* timeout_us);
s32 sceKernelAddUserEvent(SceKernelEqueue eq, s32 id);
s32 sceKernelAddUserEventEdge(SceKernelEqueue eq, s32 id);
s32 sceKernelTriggerUserEvent(SceKernelEqueue eq, s32 id, u64 udata);
s32 sceKernelDeleteUserEvent(SceKernelEqueue eq, s32 id);
s32 sceKernelAddTimerEvent(SceKernelEqueue eq, s32 id, u32 microseconds, u64 udata);
s32 sceKernelDeleteTimerEvent(SceKernelEqueue eq, s32 id);
s32 sceKernelAddHRTimerEvent(SceKernelEqueue eq, s32 id, const OrbisKernelTimespec* ts, u64 udata);
s32 sceKernelDeleteHRTimerEvent(SceKernelEqueue eq, s32 id);
u64 sceKernelGetEventId(const OrbisKernelEvent* ev);
s32 sceKernelGetEventFilter(const OrbisKernelEvent* ev);
s64 sceKernelGetEventData(const OrbisKernelEvent* ev);
u64 sceKernelGetEventUserData(const OrbisKernelEvent* ev);

// High-resolution timers up to this many nanoseconds are polled by the waiting thread.
constexpr s64 kSmallTimerMaxNs = 1'199'999;


} // namespace Libraries::Kernel
