#include "orbis/internals/kernel/time/tsc.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <x86intrin.h>

#include "host/clock.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/common/startup_timeline.h"

namespace Libraries::Kernel {

namespace {
// Published with release once its bases are stored.
std::atomic<const TscClock*> g_clock{nullptr};
std::atomic<u64> g_tsc_base{0};
std::atomic<u64> g_wall_base_100ns{0};
std::atomic<s64> g_steady_base_ns{0};
u32 g_memory_sdk_version = 0xFFFFFFFFu;
u32 g_rwlock_sdk_version = 0;

// The calibration started in the background, joined by the first reader of the clock. Never
// destroyed: a process that ends before any reader takes the thread down with it.
std::atomic<bool> g_pending{false};
std::mutex g_pending_mutex;
std::thread* g_calibration = nullptr;

// A counter slower than this cannot be what the processor runs; it would snap to 0 Hz.
constexpr u64 kMinimumFrequency = 100'000;
constexpr int kCalibrationAttempts = 3;

void SleepFor(s64 ns) { Host::SleepUntil(Host::SteadyNanos() + ns); }

void AwaitCalibration() {
    if (!g_pending.load(std::memory_order_acquire)) {
        return;
    }
    std::scoped_lock lock{g_pending_mutex};
    if (g_calibration != nullptr) {
        g_calibration->join();
        delete g_calibration;
        g_calibration = nullptr;
        Common::StartupTimeline::Mark("first reader of the TSC clock waited for its measurement");
    }
    g_pending.store(false, std::memory_order_release);
}

void StoreBases() {
    g_tsc_base.store(ReadTsc(), std::memory_order_relaxed);
    g_wall_base_100ns.store(static_cast<u64>(Host::RealtimeNanos() / 100), std::memory_order_relaxed);
    g_steady_base_ns.store(Host::SteadyNanos(), std::memory_order_release);
}

void PublishClock(u64 frequency) {
    frequency = frequency < kMinimumFrequency ? kMinimumFrequency : frequency;
    // Every clock ever published stays here, where it does not move: a reader may still hold one
    // that has been replaced.
    static std::mutex clocks_mutex;
    static std::deque<TscClock> clocks;
    {
        std::scoped_lock lock{clocks_mutex};
        g_clock.store(&clocks.emplace_back(TscClock{frequency, MicrosecondMultiplier(frequency)}),
                      std::memory_order_release);
    }
    Detail::g_tsc_frequency.store(frequency, std::memory_order_relaxed);
}

// The counter with the steady time it was read at: of a few counter reads, each between two
// steady readings, the one with the narrowest bracket, so that a thread held off the processor
// between the two clocks (a busy machine) does not skew the measurement.
struct ClockPair {
    s64 steady_ns;
    u64 ticks;
};
ClockPair ReadClockPair() {
    ClockPair best{};
    s64 best_width = std::numeric_limits<s64>::max();
    for (int i = 0; i < 5; ++i) {
        const s64 before = Host::SteadyNanos();
        const u64 ticks = ReadTsc();
        const s64 after = Host::SteadyNanos();
        if (after - before < best_width) {
            best_width = after - before;
            best = {before + (after - before) / 2, ticks};
        }
    }
    return best;
}

u64 MeasuredHz() {
    // Warms up the counter read and the sleep.
    ReadTsc();
    SleepFor(1'000'000);
    ReadTsc();
    // Measured against the steady clock, which no clock step can move; a measurement that saw no
    // time pass is taken again.
    u64 hz = 0;
    for (int attempt = 0; attempt < kCalibrationAttempts && hz == 0; ++attempt) {
        const ClockPair start = ReadClockPair();
        SleepFor(100'000'000);
        const ClockPair end = ReadClockPair();
        hz = SnapFrequency(MeasuredFrequency(end.ticks - start.ticks, end.steady_ns - start.steady_ns));
    }
    return hz;
}
} // namespace

const TscClock* GetTscClock() {
    AwaitCalibration();
    return g_clock.load(std::memory_order_acquire);
}

namespace Detail {
constinit std::atomic<u64> g_tsc_frequency{0};

// Out of line, so that the readers' fast path stays a load; realigned, since the entries of bodies
// that call only this test no stack alignment.
[[gnu::noinline, gnu::cold, gnu::force_align_arg_pointer]] u64 TscFrequencyAfterCalibration() {
    const TscClock* clock = GetTscClock();
    return clock != nullptr ? clock->frequency : 0;
}
} // namespace Detail
u64 TscBase() { return g_tsc_base.load(std::memory_order_relaxed); }
u64 WallBase100ns() { return g_wall_base_100ns.load(std::memory_order_relaxed); }
s64 SteadyBaseNs() { return g_steady_base_ns.load(std::memory_order_acquire); }

u64 ReadTsc() {
    _mm_lfence();
    const u64 value = __rdtsc();
    _mm_lfence();
    return value;
}

u64 MeasuredFrequency(u64 ticks, s64 elapsed_ns) {
    if (elapsed_ns <= 0) {
        return 0;
    }
    const unsigned __int128 hz = static_cast<unsigned __int128>(ticks) * 1'000'000'000u / static_cast<u64>(elapsed_ns);
    return hz > ~u64{0} ? ~u64{0} : static_cast<u64>(hz);
}

u64 SnapFrequency(u64 hz) {
    const u64 rest = hz % 100'000;
    return rest < 50'000 ? hz - rest : hz - rest + 100'000;
}

u64 MicrosecondMultiplier(u64 frequency) {
    const unsigned __int128 one_second_us = static_cast<unsigned __int128>(1'000'000) << 64;
    return static_cast<u64>(one_second_us / frequency);
}

u64 TicksToMicroseconds(u64 ticks, u64 multiplier) {
    return static_cast<u64>((static_cast<unsigned __int128>(ticks) * multiplier) >> 64);
}

u64 ProcessTimeMicroseconds() {
    // While the counter is still being measured, the steady clock counts from the same base.
    if (const TscClock* clock = g_clock.load(std::memory_order_acquire)) {
        return TicksToMicroseconds(ReadTsc() - g_tsc_base.load(std::memory_order_relaxed),
                                   clock->microsecondMultiplier);
    }
    const s64 base = g_steady_base_ns.load(std::memory_order_acquire);
    return base == 0 ? 0 : static_cast<u64>(std::max<s64>(Host::SteadyNanos() - base, 0) / 1000);
}

bool ProcessTimeCounts() {
    return g_clock.load(std::memory_order_acquire) != nullptr || g_steady_base_ns.load(std::memory_order_acquire) != 0;
}

void InstallTscClockForTest(u64 frequency) {
    AwaitCalibration();
    StoreBases();
    PublishClock(frequency);
}

void CalibrateTscClockForTest() {
    AwaitCalibration();
    const u64 hz = MeasuredHz();
    StoreBases();
    PublishClock(hz);
}

void StartTscCalibration() {
    std::scoped_lock lock{g_pending_mutex};
    if (g_calibration != nullptr) {
        return;
    }
    // The bases are those of the start, so the process time counts from here either way.
    StoreBases();
    // Readers of the frequency wait for this measurement instead of taking an older clock's.
    Detail::g_tsc_frequency.store(0, std::memory_order_relaxed);
    g_pending.store(true, std::memory_order_release);
    g_calibration = new std::thread([] {
        PublishClock(MeasuredHz());
        Common::StartupTimeline::Mark("TSC measured");
    });
}

u32 MemoryCallsSdkVersion() { return g_memory_sdk_version; }
u32 RwlockSdkVersion() { return g_rwlock_sdk_version; }
void StoreMemoryCallsSdkVersion() { g_memory_sdk_version = ElfInfo::Instance().CompiledSdkVer(); }
void StoreRwlockSdkVersion() { g_rwlock_sdk_version = ElfInfo::Instance().CompiledSdkVer(); }

} // namespace Libraries::Kernel
