#pragma once
// What the kernel's locks share: the caller's identity, the guest's time records and the
// saturating deadline arithmetic of timed waits.
#include <atomic>
#include <limits>

#include "host/clock.h"
#include "host/futex.h"
#include "orbis/common/errno.h"
#include "orbis/common/types.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "orbis/internals/kernel/threads/sleepq.h"

namespace Libraries::Kernel {

// Who holds a lock: the guest thread object, or for host threads that never ran guest code
// (the runtime's own C library locks) an odd number unique to the thread for the life of the
// process, so that host threads own locks too and a thread that ended is never taken for a new one.
// A host thread becomes a guest thread only when it starts, so the answer is kept per thread.
const void* FirstCallerId();
inline constinit thread_local const void* t_caller_id = nullptr;
inline const void* CallerId() {
    const void* id = t_caller_id;
    return id != nullptr ? id : FirstCallerId();
}

enum class WaitKind { None, Absolute, Relative };

inline constexpr s64 kNanosPerSecond = 1'000'000'000;
inline constexpr s64 kMaxS64 = std::numeric_limits<s64>::max();
// One address wait sleeps at most this many milliseconds before the deadline is looked at again.
inline constexpr s64 kMaxWaitMillis = 4'294'967'294;

// a + b for b >= 0, saturated at the largest s64.
constexpr s64 SaturatingAdd(s64 a, s64 b) { return b > kMaxS64 - a ? kMaxS64 : a + b; }
// a * b for a, b >= 0, saturated.
constexpr s64 SaturatingMul(s64 a, s64 b) { return b != 0 && a > kMaxS64 / b ? kMaxS64 : a * b; }
// A nanosecond field the platform accepts: 0..999,999,999 read as unsigned.
constexpr bool ValidNanos(s64 nanos) { return static_cast<u64>(nanos) <= 999'999'999; }
// seconds * 10^9 + nanoseconds, saturated to the s64 range.
constexpr s64 TimespecNanos(const GuestTimespec& t) {
    if (t.tv_sec > kMaxS64 / kNanosPerSecond) {
        return kMaxS64;
    }
    if (t.tv_sec < std::numeric_limits<s64>::min() / kNanosPerSecond) {
        return std::numeric_limits<s64>::min();
    }
    const s64 whole = t.tv_sec * kNanosPerSecond;
    return t.tv_nsec > 0 ? SaturatingAdd(whole, t.tv_nsec) : whole + t.tv_nsec;
}

// The clock a timed wait counts its deadline on, with its units.
struct DeadlineClock {
    s64 (*now)();
    s64 per_milli;       // units in one millisecond
    s64 yield_floor;     // spin rounds yield only while more than this remains
};
// Steady-clock nanoseconds (relative time-outs).
inline s64 SteadyNow() { return Host::SteadyNanos(); }
// Wall-clock 100-ns ticks since 1970 (absolute deadlines).
inline s64 WallTicksNow() { return Host::RealtimeNanos() / 100; }
inline constexpr DeadlineClock kSteadyClock{&SteadyNow, 1'000'000, 200'000};
inline constexpr DeadlineClock kWallTickClock{&WallTicksNow, 10'000, 2'000};

// The address-wait time-out for `remaining` units: whole milliseconds rounded down, capped, in ns.
constexpr s64 WaitSliceNanos(s64 remaining, const DeadlineClock& clock) {
    const s64 millis = remaining / clock.per_milli;
    return (millis > kMaxWaitMillis ? kMaxWaitMillis : millis) * 1'000'000;
}

// Relative micros from now on the steady clock, saturated.
inline s64 SteadyDeadlineMicros(s64 micros) { return SaturatingAdd(SteadyNow(), SaturatingMul(micros, 1000)); }

// The guest's errno word; the POSIX-style calls that report through it return -1.
// A name the sync calls copy whole: given, but unreadable before its terminator or without one
// within 4 KiB.
inline bool BadSyncName(const char* name) {
    constexpr std::size_t kMaxNameScan = 4096;
    if (name == nullptr) {
        return false;
    }
    const s64 length = Core::GuestStringLength(name, kMaxNameScan);
    return length < 0 || length == static_cast<s64>(kMaxNameScan);
}

inline s32 FailWithErrno(s32 e) {
    GuestErrno = e;
    return -1;
}

// Critical section of a guest thread: asynchronous cancellation waits until it is left.
class ScopedPthreadCritical {
public:
    explicit ScopedPthreadCritical(Pthread* self) : self_(self) {
        std::atomic_ref<s32>(self_->critical_count).fetch_add(1, std::memory_order_acq_rel);
    }
    ~ScopedPthreadCritical();
    ScopedPthreadCritical(const ScopedPthreadCritical&) = delete;
    ScopedPthreadCritical& operator=(const ScopedPthreadCritical&) = delete;

private:
    Pthread* self_;
};

// A cancellation is requested, enabled and not blocked.
bool CancelDue(const Pthread* self);

} // namespace Libraries::Kernel
