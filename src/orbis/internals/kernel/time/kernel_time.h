#pragma once
// The game's clocks, sleeps, time-stamp-counter readings and time-zone conversions. POSIX forms
// fail with -1 and the guest errno; sceKernel forms with 0x80020000 + errno.
#include <span>

#include "orbis/common/types.h"
#include "orbis/core/file_sys/file_types.h"
// The guest's time records (seconds with nano- or microseconds) are shared with the file calls.
#include "orbis/internals/kernel/fs/file_system.h"

namespace Libraries::Kernel {

struct OrbisKernelTimezone {
    s32 tz_minuteswest; // minutes east of UTC, as the platform fills it
    s32 tz_dsttime;
};
struct OrbisTimesec {
    u64 t;
    s32 westsec;
    s32 dstsec;
};
static_assert(sizeof(OrbisKernelTimeval) == 16 && sizeof(OrbisTimesec) == 16);

// Counter reading c at frequency f as seconds and nanoseconds.
OrbisKernelTimespec CounterToTimespec(u64 counter, u64 frequency);
// The resolution of a counter of frequency f: its period to the nearest nanosecond, at least 1.
s64 CounterResolutionNs(u64 frequency);
// seconds * 10^9 + nanoseconds, saturated to the signed 64-bit range.
s64 TimespecToNanosSaturated(s64 seconds, s64 nanoseconds);

s32 posix_clock_gettime(s32 clock_id, OrbisKernelTimespec* tp);
s32 sceKernelClockGettime(s32 clock_id, OrbisKernelTimespec* tp);
s32 posix_clock_getres(s32 clock_id, OrbisKernelTimespec* res);
s32 sceKernelClockGetres(s32 clock_id, OrbisKernelTimespec* res);
s32 posix_gettimeofday(OrbisKernelTimeval* tp, OrbisKernelTimezone* tz);
s32 sceKernelGettimeofday(OrbisKernelTimeval* tp);
s32 sceKernelGettimezone(OrbisKernelTimezone* tz);
s32 sceKernelConvertLocaltimeToUtc(s64 local, s64 unused, u64* utc, OrbisKernelTimezone* tz, s32* dst_sec);
s32 sceKernelConvertUtcToLocaltime(s64 utc, u64* local, OrbisTimesec* st, u64* dst_sec);
s32 sceKernelSettimeofday(const OrbisKernelTimeval* tp, const OrbisKernelTimezone* tz);
s32 posix_settimeofday(const OrbisKernelTimeval* tp, const OrbisKernelTimezone* tz);
s32 posix_clock_settime(s32 clock_id);

u64 sceKernelReadTsc();
u64 sceKernelGetTscFrequency();
u64 sceKernelGetProcessTimeCounter();
u64 sceKernelGetProcessTimeCounterFrequency();
u64 sceKernelGetProcessTime();

s32 posix_nanosleep(const OrbisKernelTimespec* rqtp, OrbisKernelTimespec* rmtp);
s32 sceKernelNanosleep(const OrbisKernelTimespec* rqtp, OrbisKernelTimespec* rmtp);
s32 posix_usleep(u32 microseconds);
s32 sceKernelUsleep(u32 microseconds);
u32 posix_sleep(u32 seconds);
s32 sceKernelSleep(u32 seconds);

// Whole seconds left of an interrupted sleep, a partial second counting as one.
u32 SleepSecondsLeft(s64 left_ns);


} // namespace Libraries::Kernel
