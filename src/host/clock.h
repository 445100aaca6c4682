#pragma once
// Host time sources. All steady times are nanoseconds of CLOCK_MONOTONIC_RAW (frequency 1e9).
#include <cstdint>

namespace Host {

// Nanoseconds of the steady clock; never goes back.
std::int64_t SteadyNanos();
// Nanoseconds since 1970-01-01 UTC.
std::int64_t RealtimeNanos();
// CPU time consumed by the calling thread, nanoseconds.
std::int64_t ThreadCpuNanos();
// The coarse system clock: nanoseconds since 1970-01-01 UTC at the host tick's granularity, and
// that granularity.
std::int64_t CoarseRealtimeNanos();
std::int64_t CoarseRealtimeResolutionNanos();
// CPU time of the whole process, split into user and kernel time; false when the host refuses.
bool ProcessCpuTimes(std::int64_t* user_ns, std::int64_t* kernel_ns);
// The steady clock's time when the process started (the kernel counts it in scheduler ticks, so
// to 10 ms or so); 0 when the host does not tell.
std::int64_t ProcessStartSteadyNanos();
// Frequency of SteadyNanos: always 1e9.
constexpr std::int64_t kSteadyFrequency = 1'000'000'000;

// Sleeps until the steady clock reaches `deadline_ns`. Returns false when a signal interrupted
// the wait and `restart_on_signal` is false.
bool SleepUntil(std::int64_t deadline_ns, bool restart_on_signal);

// One pause instruction, for spin loops.
inline void CpuRelax() { __builtin_ia32_pause(); }

} // namespace Host
