#pragma once
// Small host services shared across the runtime: accurate sleeps, thread names, error texts,
// string helpers and the process time base.
#include <atomic>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Common {

// Steady-clock reading taken at static initialisation; diagnostic rings store times relative to it.
s64 ProcessTimeBase();

// How PreciseSleep splits a duration: a timer wait of `timer_ns` (a whole number of 100 ns
// intervals, 0 for none) followed by a spin up to the full duration.
struct SleepPlan {
    s64 timer_intervals; // 100 ns intervals handed to the timer
    bool spin_only;
};
constexpr s64 kSpinTailNs = 150'000;
SleepPlan PlanPreciseSleep(s64 duration_ns, bool spin_short);

// Sleeps `duration_ns` with microsecond accuracy: all but the last 150 us on a high-resolution
// timer, the rest spinning. Returns false when an alertable wait was cut short by a call queued to
// the thread (what the alert set below answers), with the time still to sleep in `remaining`; any
// other signal leaves the sleep running for the time left.
bool PreciseSleep(s64 duration_ns, s64* remaining = nullptr, bool alertable = false, bool spin_short = false);
// What tells an alertable sleep that its thread has a call queued; set once by the guest signal
// delivery. Until then alertable sleeps run to their end.
void SetSleepAlert(bool (*alerted)());

// Short sleeps (up to 150 us) of the game's main thread wait for the next GPU label instead.
// Returns true when it has slept for the caller.
bool GuestSleep(s64 duration_ns);
// The counter the GPU thread increments (and wakes) after each label write; until one is set the
// short sleeps spin for their whole duration.
void SetGuestSleepLabelCounter(std::atomic<u32>* counter);

// The calling thread's name: the guest thread's name when it runs one, else the host name.
std::string_view GetCurrentThreadName();
void SetCurrentThreadName(std::string_view name);
void SetThreadName(pthread_t thread, std::string_view name);

// How the kernel reaches the name of the guest thread the calling host thread runs: `get` copies
// it, `set` replaces it; both answer false on a thread that runs none. They take the guest thread's
// own lock, so they are never called with it held. Set by the kernel before any guest thread runs.
struct GuestThreadNames {
    bool (*get)(std::string& out) = nullptr;
    bool (*set)(std::string_view name) = nullptr;
};
void SetGuestThreadNames(GuestThreadNames names);

// Text of the calling thread's last host error (errno).
std::string GetLastErrorMessage();
// ASCII letters lowered, every other byte as it is (no locale: guest names are bytes).
std::string ToLower(std::string_view text);

// Rounds `value` up to a multiple of `align` (any value; 0 leaves it as it is). False when the
// result does not fit in 64 bits.
constexpr bool RoundUp(u64 value, u64 align, u64& out) {
    if (align == 0) {
        out = value;
        return true;
    }
    const u64 rem = value % align;
    if (rem == 0) {
        out = value;
        return true;
    }
    if (value > ~u64{0} - (align - rem)) {
        return false;
    }
    out = value + (align - rem);
    return true;
}

// True when `path` is `prefix` or lies below it, comparing whole components (a trailing separator
// of the prefix is ignored); neither path is normalised here.
bool PathStartsWith(const std::filesystem::path& path, const std::filesystem::path& prefix);
// The pieces between '#' characters ("NID#library#module"); see the tests for the edge rules.
std::vector<std::string> SplitString(std::string_view text, char separator = '#');

} // namespace Common
