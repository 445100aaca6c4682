#pragma once
// The time-stamp-counter clock, calibrated once from the kernel's registration on, and the game's
// compiled SDK version kept for the kernel calls that choose behaviour by it.
#include <atomic>

#include "orbis/common/types.h"

namespace Libraries::Kernel {

struct TscClock {
    u64 frequency;             // Hz, a multiple of 100,000
    u64 microsecondMultiplier; // floor(10^6 * 2^64 / frequency): microseconds per tick, 64.64
};

// The calibrated clock; null before the first calibration.
const TscClock* GetTscClock();

namespace Detail {
// The published clock's frequency; 0 while there is none or a measurement still runs in the
// background.
extern constinit std::atomic<u64> g_tsc_frequency [[gnu::visibility("hidden")]];
// GetTscClock()'s frequency, 0 without a clock: waits for a measurement still running.
u64 TscFrequencyAfterCalibration();
} // namespace Detail

// The calibrated clock's frequency, 0 without one: one load once it is known, so that a guest's
// call for it costs little more than the call itself.
inline u64 TscFrequency() {
    const u64 hz = Detail::g_tsc_frequency.load(std::memory_order_relaxed);
    return hz != 0 ? hz : Detail::TscFrequencyAfterCalibration();
}
// Bases taken at the end of the calibration (the start of one in the background).
u64 TscBase();
u64 WallBase100ns(); // 100-ns units since 1970-01-01
s64 SteadyBaseNs();

// Measures the counter against the steady clock over 100 ms and installs the result.
void CalibrateTscClockForTest();
// The same measurement on a thread of its own, with the bases of now, so that the start goes on
// meanwhile: the first reader of the clock waits for it to end, and the process time counts on
// the steady clock until then.
void StartTscCalibration();
// Installs a clock of the given frequency with the bases of now (tests, and the calibration).
void InstallTscClockForTest(u64 frequency);

// The counter, read between load fences.
u64 ReadTsc();

// ticks * 10^9 / elapsed_ns without overflow; 0 when nothing was measured (elapsed_ns <= 0).
u64 MeasuredFrequency(u64 ticks, s64 elapsed_ns);
// The nearest multiple of 100,000 Hz, halves going up.
u64 SnapFrequency(u64 hz);
// floor(10^6 * 2^64 / frequency); frequency must not be 0.
u64 MicrosecondMultiplier(u64 frequency);
// The upper 64 bits of ticks * multiplier: whole microseconds of `ticks`.
u64 TicksToMicroseconds(u64 ticks, u64 multiplier);
// Microseconds since the calibration.
u64 ProcessTimeMicroseconds();
// Whether the process time counts yet: false before the clock's bases are first stored.
bool ProcessTimeCounts();

// The compiled SDK version copies: the memory calls' (0xFFFFFFFF until stored) and the
// read-write locks' (0 until stored). Storing reads the game information, which must be filled.
u32 MemoryCallsSdkVersion();
u32 RwlockSdkVersion();
void StoreMemoryCallsSdkVersion();
void StoreRwlockSdkVersion();

} // namespace Libraries::Kernel
