/*
 * Answers the guest's time calls from the host's clocks, the calibrated counter and the C
 * library's time-zone data. The clock calls check the guest pointer, pick a source by clock id and
 * split its reading into seconds and a remainder; their sceKernel forms run the POSIX form and
 * translate the guest errno it left. The sleeps share SleepNanos, and each form turns an early end
 * into its own kind of result. Time-zone records depend on the C library's `timezone`, so tzset()
 * has to run before one is built.
 */
#include "orbis/internals/kernel/time/kernel_time.h"

#include <ctime>
#include <limits>
#include <mutex>

#include "host/clock.h"
#include "orbis/common/error_codes.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/internals/kernel/time/time_bodies.h"
#include "orbis/internals/kernel/time/tsc.h"

namespace Libraries::Kernel {

namespace {

constexpr s64 kNsPerSecond = 1'000'000'000;
// The steady clock stands in for the performance counter at its own frequency.
constexpr u64 kCounterFrequency = static_cast<u64>(Host::kSteadyFrequency);

// Marks the host time-zone set-up as done; two first callers may both run it, harmlessly.
int g_tz_initialised = 0;

// Fills the C library's `timezone`, which ZoneRecord reads, so this has to come before any call to
// it.
void InitTimeZoneOnce() {
    if (g_tz_initialised == 0) {
        tzset();
        g_tz_initialised = 1;
    }
}

s32 Fail(s32 error) {
    GuestErrno = error;
    return -1;
}

// Reads the errno that the POSIX form has just stored, so nothing that could change GuestErrno may
// come between the two calls.
s32 ToSce(s32 result) { return result < 0 ? ErrnoToSceKernelError(GuestErrno) : 0; }

OrbisKernelTimespec NanosToTimespec(s64 ns) {
    const s64 sec = ns / kNsPerSecond;
    return {sec, ns - sec * kNsPerSecond};
}

// A failed conversion and an unknown state (negative tm_isdst) both count as standard time.
bool IsDaylightSaving(time_t t) {
    tm local{};
    return localtime_r(&t, &local) != nullptr && local.tm_isdst > 0;
}

// The zone record of the host's standard offset, with the daylight-saving state given.
OrbisKernelTimezone ZoneRecord(bool dst) {
    // `timezone` holds seconds west of UTC, hence the sign change: one hour east is -3600 there
    // and becomes 60 minutes here.
    return {static_cast<s32>(-(timezone / 60)), dst ? 60 : 0};
}

// Sleeps `ns`; false with the nanoseconds left when the sleep ended early.
bool SleepNanos(s64 ns, bool alertable, s64* left) {
    *left = 0;
    if (Common::GuestSleep(ns)) {
        return true;
    }
    // The game times its sleeps on its process clock, which counts at the snapped counter
    // frequency: where the counter's true rate lies below it, that clock runs a few parts per
    // million slow, and a sleep whole on the host's clock would end short on the game's. The sleep
    // goes on until the game's clock too has passed the time asked (a few top-ups at most, so that
    // a clock that stands still cannot hold it).
    const bool counted = ProcessTimeCounts();
    // Taken before the sleep, so that the top-ups below measure the whole of it on the process
    // clock.
    const s64 start_us = static_cast<s64>(ProcessTimeMicroseconds());
    if (!Common::PreciseSleep(ns, left, alertable, false)) {
        return false;
    }
    // Rounded up to whole microseconds, the unit of the process clock: 1,500 ns asks for 2.
    const s64 want_us = ns / 1000 + (ns % 1000 != 0 ? 1 : 0);
    for (int top_up = 0; counted && top_up < 4; ++top_up) {
        // With 10,000 us wanted and 9,998 counted, the next top-up sleeps 2 us, passed on as 2,000
        // ns. Without stored bases the process clock reads 0, which is why `counted` keeps the
        // loop from running at all.
        const s64 elapsed_us = static_cast<s64>(ProcessTimeMicroseconds()) - start_us;
        if (elapsed_us >= want_us) {
            break;
        }
        if (!Common::PreciseSleep((want_us - elapsed_us) * 1000, left, alertable, false)) {
            return false;
        }
    }
    return true;
}

// The unsigned comparison covers both ends of the range: a tv_nsec of -1 becomes a huge value and
// fails just as 1,000,000,000 does. It reads through the pointer, so callers check that a non-null
// one is readable first.
bool ValidRequest(const OrbisKernelTimespec* rq) {
    return rq != nullptr && rq->tv_sec >= 0 && static_cast<u64>(rq->tv_nsec) < static_cast<u64>(kNsPerSecond);
}

} // namespace

// Converting only the remainder keeps the product small. A counter of 7,500,000,000 at
// 3,000,000,000 Hz gives 2 seconds and a rest of 1,500,000,000, which is 500,000,000 ns. The
// frequency must not be 0.
OrbisKernelTimespec CounterToTimespec(u64 counter, u64 frequency) {
    const u64 sec = counter / frequency;
    const u64 rest = counter % frequency;
    u64 nsec;
    // A 32-bit rest times 10^9 stays below 2^62 and fits in 64 bits; a larger one needs the
    // 128-bit product.
    if (rest <= 0xFFFFFFFFu && frequency <= 0xFFFFFFFFu) {
        nsec = rest * static_cast<u64>(kNsPerSecond) / frequency;
    } else {
        nsec = static_cast<u64>(static_cast<unsigned __int128>(rest) * kNsPerSecond / frequency);
    }
    return {static_cast<s64>(sec), static_cast<s64>(nsec)};
}

s64 CounterResolutionNs(u64 frequency) {
    const u64 q = (static_cast<u64>(kNsPerSecond) + frequency / 2) / frequency;
    return q < 2 ? 1 : static_cast<s64>(q);
}

s64 TimespecToNanosSaturated(s64 seconds, s64 nanoseconds) {
    s64 ns = 0;
    // Either step can overflow, and the sign of the seconds then picks the end of the range:
    // 10,000,000,000 seconds gives the s64 maximum, which the sleeps take as their length.
    if (__builtin_mul_overflow(seconds, kNsPerSecond, &ns) || __builtin_add_overflow(ns, nanoseconds, &ns)) {
        return (seconds < 0) ? std::numeric_limits<s64>::min() : std::numeric_limits<s64>::max();
    }
    return ns;
}

// Accepts ids 0 to 19 except 3 and 6, the same set as posix_clock_getres; an id added to one
// switch belongs in the other too. Each failure leaves *tp unwritten.
s32 posix_clock_gettime(s32 clock_id, OrbisKernelTimespec* tp) {
    if (tp == nullptr || !Core::GuestWritable(tp)) {
        return Fail(POSIX_EFAULT);
    }
    switch (clock_id) {
    case 0:  // CLOCK_REALTIME
    case 9:  // CLOCK_REALTIME_PRECISE
        *tp = NanosToTimespec(Host::RealtimeNanos());
        return 0;
    case 10: // CLOCK_REALTIME_FAST
    case 13: // CLOCK_SECOND, nanoseconds included
        *tp = NanosToTimespec(Host::CoarseRealtimeNanos());
        return 0;
    case 1:    // CLOCK_VIRTUAL: user time
    case 2: {  // CLOCK_PROF: kernel time only
        s64 user = 0, kernel = 0;
        if (!Host::ProcessCpuTimes(&user, &kernel)) {
            return Fail(POSIX_EFAULT);
        }
        *tp = NanosToTimespec(clock_id == 1 ? user : kernel);
        return 0;
    }
    // These ids read the steady clock, treated as a counter running at kCounterFrequency.
    case 4: case 5: case 7: case 8: case 11: case 12:
        *tp = CounterToTimespec(static_cast<u64>(Host::SteadyNanos()), kCounterFrequency);
        return 0;
    case 14: // CLOCK_THREAD_CPUTIME_ID
        *tp = NanosToTimespec(Host::ThreadCpuNanos());
        return 0;
    case 15: { // process time: microseconds since the calibration
        // A reading of 2,345,678 us becomes 2 seconds and 345,678,000 ns.
        const u64 us = ProcessTimeMicroseconds();
        *tp = {static_cast<s64>(us / 1'000'000), static_cast<s64>(us % 1'000'000 * 1000)};
        return 0;
    }
    case 16: case 17: case 18: case 19: {
        // Wall time at the stored base plus the steady time passed since, so a later step of the
        // host's wall clock does not show here. The base counts units of 100 ns, hence the factor.
        const s64 n = static_cast<s64>(WallBase100ns() * 100) + (Host::SteadyNanos() - SteadyBaseNs());
        *tp = NanosToTimespec(n);
        return 0;
    }
    default:
        return Fail(POSIX_EFAULT);
    }
}

s32 sceKernelClockGettime(s32 clock_id, OrbisKernelTimespec* tp) { return ToSce(posix_clock_gettime(clock_id, tp)); }

s32 posix_clock_getres(s32 clock_id, OrbisKernelTimespec* res) {
    if (res == nullptr || !Core::GuestWritable(res)) {
        return Fail(POSIX_EFAULT);
    }
    switch (clock_id) {
    case 16: case 17: case 18: case 19:
        *res = {0, 1};
        return 0;
    case 0: case 4: case 5: case 7: case 8: case 9: case 11: case 12:
        *res = {0, CounterResolutionNs(kCounterFrequency)};
        return 0;
    case 10: case 13: {
        // Cuts the host's step down to whole 100 ns units: 1,000,050 ns is reported as 1,000,000.
        // A step below 100 ns comes out as 0 and is refused.
        const s64 increment_100ns = Host::CoarseRealtimeResolutionNanos() / 100;
        if (increment_100ns <= 0) {
            return Fail(POSIX_EFAULT);
        }
        *res = {0, increment_100ns * 100};
        return 0;
    }
    case 1: case 2: case 14:
        // CPU-time clocks count in nanoseconds.
        *res = {0, 1};
        return 0;
    case 15:
        // Process time counts whole microseconds.
        *res = {0, 1000};
        return 0;
    default:
        return Fail(POSIX_EFAULT);
    }
}

s32 sceKernelClockGetres(s32 clock_id, OrbisKernelTimespec* res) { return ToSce(posix_clock_getres(clock_id, res)); }

// Both pointers are checked before either record is written, so a failure changes neither. Either
// may be null and is then skipped.
s32 posix_gettimeofday(OrbisKernelTimeval* tp, OrbisKernelTimezone* tz) {
    if ((tp != nullptr && !Core::GuestWritable(tp)) || (tz != nullptr && !Core::GuestWritable(tz))) {
        return Fail(POSIX_EFAULT);
    }
    if (tp != nullptr) {
        const s64 us = Host::RealtimeNanos() / 1000;
        *tp = {us / 1'000'000, us % 1'000'000};
    }
    if (tz != nullptr) {
        sceKernelGettimezone(tz);
    }
    return 0;
}

// A null pointer succeeds without reading the clock.
s32 sceKernelGettimeofday(OrbisKernelTimeval* tp) {
    if (tp != nullptr && posix_gettimeofday(tp, nullptr) != 0) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return 0;
}

s32 sceKernelGettimezone(OrbisKernelTimezone* tz) {
    if (tz == nullptr) {
        return 0;
    }
    if (!Core::GuestWritable(tz)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    InitTimeZoneOnce();
    *tz = ZoneRecord(IsDaylightSaving(time(nullptr)));
    return 0;
}

// Takes the zone's offset from `timezone` and the daylight-saving part from the given local time,
// while the record in *tz carries the state of the present moment. Only `tz` is required; the
// other outputs may be null.
s32 sceKernelConvertLocaltimeToUtc(s64 local, s64 /*unused*/, u64* utc, OrbisKernelTimezone* tz, s32* dst_sec) {
    LOG_INFO(Kernel, "called");
    if (tz == nullptr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (!Core::GuestWritable(tz) || (utc != nullptr && !Core::GuestWritable(utc)) ||
        (dst_sec != nullptr && !Core::GuestWritable(dst_sec))) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    InitTimeZoneOnce();
    *tz = ZoneRecord(IsDaylightSaving(time(nullptr)));
    // The daylight-saving state is that of the given local time, so conversions across a
    // change-over are not off by an hour.
    const time_t as_utc = static_cast<time_t>(local);
    tm broken{};
    // gmtime_r serves only to split the local seconds into calendar fields without applying an
    // offset. With tm_isdst at -1, mktime then works out whether daylight saving holds for those
    // fields, and that flag is all that is used of its result.
    gmtime_r(&as_utc, &broken);
    broken.tm_isdst = -1;
    mktime(&broken);
    const s32 dst_minutes = broken.tm_isdst > 0 ? 60 : 0;
    // One hour east of UTC with daylight saving, local 36,000 loses (60 + 60) * 60 = 7,200 seconds
    // and gives 28,800.
    if (utc != nullptr) {
        *utc = static_cast<u64>(local - (static_cast<s64>(dst_minutes) + tz->tz_minuteswest) * 60);
    }
    if (dst_sec != nullptr) {
        *dst_sec = dst_minutes * 60;
    }
    return 0;
}

s32 sceKernelConvertUtcToLocaltime(s64 utc, u64* local, OrbisTimesec* st, u64* dst_sec) {
    LOG_TRACE(Kernel, "Called");
    if ((local != nullptr && !Core::GuestWritable(local)) || (st != nullptr && !Core::GuestWritable(st)) ||
        (dst_sec != nullptr && !Core::GuestWritable(dst_sec))) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    const s64 d = IsDaylightSaving(static_cast<time_t>(utc)) ? 3600 : 0;
    tzset();
    // Seconds west of UTC, so subtracting it moves eastern zones forward: with z = -3600 and d =
    // 3600, utc 28,800 becomes local 36,000. The record in *st gets the sign turned round,
    // positive to the east.
    const s64 z = timezone;
    if (local != nullptr) {
        *local = static_cast<u64>(utc - z + d);
    }
    if (st != nullptr) {
        *st = {static_cast<u64>(utc), static_cast<s32>(-z), static_cast<s32>(d)};
    }
    if (dst_sec != nullptr) {
        *dst_sec = static_cast<u64>(d);
    }
    return 0;
}

// The clock is never set; a record that cannot be read is refused as the other calls refuse it.
s32 posix_settimeofday(const OrbisKernelTimeval* tp, const OrbisKernelTimezone* tz) {
    if (Core::BadGuestIn(tp) || Core::BadGuestIn(tz)) {
        return Fail(POSIX_EFAULT);
    }
    LOG_ERROR(Lib_Kernel, "(STUBBED) called");
    return 0;
}

s32 sceKernelSettimeofday(const OrbisKernelTimeval* tp, const OrbisKernelTimezone* tz) {
    return posix_settimeofday(tp, tz) == 0 ? 0 : ORBIS_KERNEL_ERROR_EFAULT;
}

// Reports success for any id and changes no clock.
s32 posix_clock_settime(s32 clock_id) {
    LOG_ERROR(Lib_Kernel, "(STUBBED) called, clock_id: {}", clock_id);
    return 0;
}

u64 sceKernelReadTsc() { return ReadTsc(); }
// May block while a calibration started in the background is still running; once the frequency is
// known it is a plain load.
u64 sceKernelGetTscFrequency() { return TscFrequency(); }
// Raw ticks since the stored base; divided by the frequency from the call below they give seconds.
u64 sceKernelGetProcessTimeCounter() { return ReadTsc() - TscBase(); }
u64 sceKernelGetProcessTimeCounterFrequency() { return TscFrequency(); }
u64 sceKernelGetProcessTime() { return ProcessTimeMicroseconds(); }

// 2,300,000,000 ns left gives 3, exactly 2,000,000,000 gives 2, and 0 stays 0.
u32 SleepSecondsLeft(s64 left_ns) {
    const s64 whole = left_ns / kNsPerSecond;
    return static_cast<u32>(whole + (left_ns % kNsPerSecond != 0 ? 1 : 0));
}

// A null request passes the pointer check and is refused by ValidRequest, so it yields EINVAL
// where an unreadable one yields EFAULT. The sleep is alertable, unlike that of
// sceKernelNanosleep.
s32 posix_nanosleep(const OrbisKernelTimespec* rqtp, OrbisKernelTimespec* rmtp) {
    if ((rqtp != nullptr && !Core::GuestReadable(rqtp)) || (rmtp != nullptr && !Core::GuestWritable(rmtp))) {
        return Fail(POSIX_EFAULT);
    }
    if (!ValidRequest(rqtp)) {
        return Fail(POSIX_EINVAL);
    }
    s64 left = 0;
    const bool done = SleepNanos(TimespecToNanosSaturated(rqtp->tv_sec, rqtp->tv_nsec), true, &left);
    // Written before the result is chosen, so an interrupted caller finds the time left here.
    if (rmtp != nullptr) {
        *rmtp = {left / kNsPerSecond, left % kNsPerSecond};
    }
    return done ? 0 : Fail(POSIX_EINTR);
}

// Returns the kernel error codes directly but still sets the guest errno on each failure, as the
// POSIX form does.
s32 sceKernelNanosleep(const OrbisKernelTimespec* rqtp, OrbisKernelTimespec* rmtp) {
    if ((rqtp != nullptr && !Core::GuestReadable(rqtp)) || (rmtp != nullptr && !Core::GuestWritable(rmtp))) {
        GuestErrno = POSIX_EFAULT;
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (!ValidRequest(rqtp)) {
        GuestErrno = POSIX_EINVAL;
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    s64 left = 0;
    const bool done = SleepNanos(TimespecToNanosSaturated(rqtp->tv_sec, rqtp->tv_nsec), false, &left);
    if (rmtp != nullptr) {
        *rmtp = {left / kNsPerSecond, left % kNsPerSecond};
    }
    if (done) {
        return 0;
    }
    GuestErrno = POSIX_EINTR;
    return ORBIS_KERNEL_ERROR_EINTR;
}

s32 posix_usleep(u32 microseconds) {
    s64 left = 0;
    // Widened before the multiplication, since more than 4,294,967 us would overflow 32 bits once
    // in nanoseconds.
    return SleepNanos(s64{microseconds} * 1000, true, &left) ? 0 : Fail(POSIX_EINTR);
}

s32 sceKernelUsleep(u32 microseconds) {
    s64 left = 0;
    if (SleepNanos(s64{microseconds} * 1000, false, &left)) {
        return 0;
    }
    GuestErrno = POSIX_EINTR;
    return ORBIS_KERNEL_ERROR_EINTR;
}

// Unlike the other POSIX sleeps, an early end returns the seconds still left instead of -1, with
// EINTR in the guest errno. Even the largest u32 of seconds fits in s64 nanoseconds.
u32 posix_sleep(u32 seconds) {
    s64 left = 0;
    if (SleepNanos(s64{seconds} * kNsPerSecond, true, &left)) {
        return 0;
    }
    GuestErrno = POSIX_EINTR;
    return SleepSecondsLeft(left);
}

// The time left is dropped here: the caller learns only that the sleep was interrupted.
s32 sceKernelSleep(u32 seconds) {
    s64 left = 0;
    if (SleepNanos(s64{seconds} * kNsPerSecond, false, &left)) {
        return 0;
    }
    GuestErrno = POSIX_EINTR;
    return ORBIS_KERNEL_ERROR_EINTR;
}

} // namespace Libraries::Kernel

// The entries declared in time_bodies.h, with their bodies inside them.
template struct Core::HostCallWrapperImpl<&Libraries::Kernel::sceKernelGetTscFrequency>;
// These definitions pair with the extern template declarations in time_bodies.h, which keep other
// users of that header from instantiating the entries themselves.
template struct Core::HostCallWrapperImpl<&Libraries::Kernel::sceKernelGetProcessTimeCounterFrequency>;
