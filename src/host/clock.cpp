#include "host/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>

namespace Host {
namespace {
std::int64_t Read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
} // namespace

std::int64_t SteadyNanos() { return Read(CLOCK_MONOTONIC_RAW); }
std::int64_t RealtimeNanos() { return Read(CLOCK_REALTIME); }
std::int64_t ThreadCpuNanos() { return Read(CLOCK_THREAD_CPUTIME_ID); }
std::int64_t CoarseRealtimeNanos() { return Read(CLOCK_REALTIME_COARSE); }

std::int64_t CoarseRealtimeResolutionNanos() {
    timespec ts{};
    if (clock_getres(CLOCK_REALTIME_COARSE, &ts) != 0) {
        return 0;
    }
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool ProcessCpuTimes(std::int64_t* user_ns, std::int64_t* kernel_ns) {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return false;
    }
    const auto ns = [](const timeval& tv) { return std::int64_t(tv.tv_sec) * 1'000'000'000 + tv.tv_usec * 1000; };
    *user_ns = ns(usage.ru_utime);
    *kernel_ns = ns(usage.ru_stime);
    return true;
}

std::int64_t ProcessStartSteadyNanos() {
    // Field 22 of /proc/self/stat: the start in ticks since boot. The command name before it may
    // hold spaces and parentheses, so the fields are counted from its closing parenthesis.
    std::FILE* file = std::fopen("/proc/self/stat", "re");
    if (file == nullptr) {
        return 0;
    }
    char text[1024];
    const std::size_t n = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');
    // After ")": field 3 (the state) onward; the start is the 20th of those.
    for (int field = 2; p != nullptr && field < 22; ++field) {
        p = std::strchr(p + 1, ' ');
    }
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (p == nullptr || ticks_per_second <= 0) {
        return 0;
    }
    const unsigned long long ticks = std::strtoull(p + 1, nullptr, 10);
    const std::int64_t since_boot = static_cast<std::int64_t>(ticks * 1'000'000'000ull / ticks_per_second);
    // Boot time and the steady clock differ by the time the machine slept, which their two
    // readings now take out.
    return SteadyNanos() - (Read(CLOCK_BOOTTIME) - since_boot);
}

bool SleepUntil(std::int64_t deadline_ns, SleepAlert alerted) {
    // clock_nanosleep cannot sleep on CLOCK_MONOTONIC_RAW; translate the deadline into
    // CLOCK_MONOTONIC, whose rate differs from the raw clock only by NTP slewing.
    for (;;) {
        const std::int64_t remaining = deadline_ns - SteadyNanos();
        if (remaining <= 0) {
            return true;
        }
        const std::int64_t target = Read(CLOCK_MONOTONIC) + remaining;
        timespec ts{static_cast<time_t>(target / 1'000'000'000), static_cast<long>(target % 1'000'000'000)};
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (rc == 0) {
            return true;
        }
        if (rc != EINTR) {
            return false;
        }
        // Signals of the runtime's own (the sampling profiler's, a retried wake) interrupt every
        // sleep of the thread; only a queued call ends an alertable one.
        if (alerted != nullptr && alerted()) {
            return false;
        }
    }
}

} // namespace Host
