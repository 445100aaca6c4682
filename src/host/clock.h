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

// Asked on the sleeping thread after a signal interrupted its sleep: whether a call queued to the
// thread ends its alertable waits early.
using SleepAlert = bool (*)();

// Sleeps until the steady clock reaches `deadline_ns`. A signal does not end the sleep: it goes on
// for the time left, unless `alerted` is given and answers true after the signal, when the sleep
// returns false. False too when the host refuses the sleep.
bool SleepUntil(std::int64_t deadline_ns, SleepAlert alerted = nullptr);

// One pause instruction, for spin loops.
inline void CpuRelax() { __builtin_ia32_pause(); }

} // namespace Host
