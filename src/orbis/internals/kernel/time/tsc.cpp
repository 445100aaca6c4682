#include "orbis/internals/kernel/time/tsc.h"

#include <memory>
#include <x86intrin.h>

#include "host/clock.h"
#include "orbis/core/loader/elf_info.h"

namespace Libraries::Kernel {

namespace {
std::unique_ptr<TscClock> g_clock;
u64 g_tsc_base = 0;
u64 g_wall_base_100ns = 0;
s64 g_steady_base_ns = 0;
u32 g_memory_sdk_version = 0xFFFFFFFFu;
u32 g_rwlock_sdk_version = 0;

// A counter slower than this cannot be what the processor runs; it would snap to 0 Hz.
constexpr u64 kMinimumFrequency = 100'000;
constexpr int kCalibrationAttempts = 3;

void SleepFor(s64 ns) { Host::SleepUntil(Host::SteadyNanos() + ns, true); }
} // namespace

const TscClock* GetTscClock() { return g_clock.get(); }
u64 TscBase() { return g_tsc_base; }
u64 WallBase100ns() { return g_wall_base_100ns; }
s64 SteadyBaseNs() { return g_steady_base_ns; }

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
    return TicksToMicroseconds(ReadTsc() - g_tsc_base, g_clock ? g_clock->microsecondMultiplier : 0);
}

void InstallTscClock(u64 frequency) {
    frequency = frequency < kMinimumFrequency ? kMinimumFrequency : frequency;
    g_clock = std::make_unique<TscClock>(TscClock{frequency, MicrosecondMultiplier(frequency)});
    g_tsc_base = ReadTsc();
    g_wall_base_100ns = static_cast<u64>(Host::RealtimeNanos() / 100);
    g_steady_base_ns = Host::SteadyNanos();
}

void CalibrateTscClock() {
    // Warms up the counter read and the sleep.
    ReadTsc();
    SleepFor(1'000'000);
    ReadTsc();
    // Measured against the steady clock, which no clock step can move; a measurement that saw no
    // time pass is taken again.
    u64 hz = 0;
    for (int attempt = 0; attempt < kCalibrationAttempts && hz == 0; ++attempt) {
        const s64 t0 = Host::SteadyNanos();
        const u64 c0 = ReadTsc();
        SleepFor(100'000'000);
        const s64 t1 = Host::SteadyNanos();
        const u64 c1 = ReadTsc();
        hz = SnapFrequency(MeasuredFrequency(c1 - c0, t1 - t0));
    }
    InstallTscClock(hz);
}

u32 MemoryCallsSdkVersion() { return g_memory_sdk_version; }
u32 RwlockSdkVersion() { return g_rwlock_sdk_version; }
void StoreMemoryCallsSdkVersion() { g_memory_sdk_version = ElfInfo::Instance().CompiledSdkVer(); }
void StoreRwlockSdkVersion() { g_rwlock_sdk_version = ElfInfo::Instance().CompiledSdkVer(); }

} // namespace Libraries::Kernel
