/*
 * Implements sleeps, thread names and text helpers on top of the host layer. PreciseSleep lets
 * PlanPreciseSleep divide the time between a timer wait and a spin, while GuestSleep waits on the
 * label counter and spins for what is left. Hooks and the counter are atomic pointers that other
 * parts install at run time, and each user copes with a null one. The name caches are per thread
 * and need no lock.
 */
#include "orbis/common/util.h"

#include <algorithm>
#include <cerrno>

#include "host/clock.h"
#include "host/error.h"
#include "host/futex.h"
#include "host/thread.h"

namespace Common {

namespace {
const s64 g_time_base = Host::SteadyNanos();
// Backs the view GetCurrentThreadName returns, as t_guest_name does: a view lasts until that
// thread's next name call changes the string.
thread_local std::string t_name_cache;
thread_local bool t_precise_timer = false;
thread_local std::string t_guest_name;
std::atomic<bool (*)(std::string&)> g_guest_name_get{nullptr};
std::atomic<bool (*)(std::string_view)> g_guest_name_set{nullptr};
std::atomic<std::atomic<u32>*> g_label_counter{nullptr};
std::atomic<Host::SleepAlert> g_sleep_alert{nullptr};


void SpinUntil(s64 deadline) {
    while (Host::SteadyNanos() < deadline) {
        Host::CpuRelax();
    }
}
} // namespace

s64 ProcessTimeBase() { return g_time_base; }

// 1,000,000 ns gives 8,500 intervals (850,000 ns) and leaves 150,000 ns to spin. Without
// spin_short, 100,000 ns goes to the timer whole as 1,000 intervals. 150,050 ns leaves 50 ns for
// the timer, less than one interval, so it only spins.
SleepPlan PlanPreciseSleep(s64 duration_ns, bool spin_short) {
    if (duration_ns <= 0 || (spin_short && duration_ns <= kSpinTailNs)) {
        return {.timer_intervals = 0, .spin_only = true};
    }
    const s64 d = duration_ns > kSpinTailNs ? duration_ns - kSpinTailNs : duration_ns;
    if (d < 100) {
        return {.timer_intervals = 0, .spin_only = true};
    }
    return {.timer_intervals = d / 100, .spin_only = false};
}

bool PreciseSleep(s64 duration_ns, s64* remaining, bool alertable, bool spin_short) {
    if (duration_ns <= 0) {
        if (remaining != nullptr) {
            *remaining = 0;
        }
        return true;
    }
    const s64 start = Host::SteadyNanos();
    const SleepPlan plan = PlanPreciseSleep(duration_ns, spin_short);
    if (!plan.spin_only) {
        if (!t_precise_timer) {
            // The thread's first timed sleep makes its timer precise, as a high-resolution
            // waitable timer is: the host's default slack lets every wait end up to 50 us late,
            // half as long again as a 100 us sleep.
            t_precise_timer = Host::SetCurrentThreadTimerSlack(1);
        }
        const Host::SleepAlert alert = alertable ? g_sleep_alert.load(std::memory_order_acquire) : nullptr;
        // The deadline is absolute, counted from `start`, so time spent on planning and timer
        // set-up does not lengthen the sleep. On an early end, `remaining` counts from the full
        // duration, spin part included.
        if (!Host::SleepUntil(start + plan.timer_intervals * 100, alert)) {
            if (remaining != nullptr) {
                *remaining = std::max<s64>(0, duration_ns - (Host::SteadyNanos() - start));
            }
            return false;
        }
    }
    SpinUntil(start + duration_ns);
    if (remaining != nullptr) {
        *remaining = 0;
    }
    return true;
}

void SetSleepAlert(bool (*alerted)()) { g_sleep_alert.store(alerted, std::memory_order_release); }

bool GuestSleep(s64 duration_ns) {
    // False leaves the sleep to the caller.
    if (duration_ns > kSpinTailNs || duration_ns < 0) {
        return false;
    }
    if (GetCurrentThreadName() != "Game:Main") {
        return false;
    }
    const s64 start = Host::SteadyNanos();
    if (std::atomic<u32>* counter = g_label_counter.load(std::memory_order_acquire)) {
        // Read before the wait, so that a label written in between makes the value differ and the
        // wait end at once instead of missing it.
        const u32 label = counter->load(std::memory_order_acquire);
        Host::WaitOnAddress(counter, label, 1'000'000);
    }
    // A label may come early: after 30,000 ns of a 100,000 ns sleep, 70,000 ns are still spun.
    // When the wait has already outlasted the duration, this returns immediately.
    SpinUntil(start + duration_ns);
    return true;
}

std::string_view GetCurrentThreadName() {
    // Another thread may rename the guest thread at any time: its name is copied under its lock.
    if (const auto get = g_guest_name_get.load(std::memory_order_acquire);
        get != nullptr && get(t_guest_name) && !t_guest_name.empty()) {
        return t_guest_name;
    }
    // The host name is asked for once per thread, and the placeholder is cached too; a later
    // SetThreadName from another thread does not refresh it.
    if (t_name_cache.empty()) {
        t_name_cache = Host::GetCurrentThreadOsName();
        if (t_name_cache.empty()) {
            t_name_cache = "<unknown name>";
        }
    }
    return t_name_cache;
}

void SetCurrentThreadName(std::string_view name) {
    t_name_cache.assign(name);
    if (const auto set = g_guest_name_set.load(std::memory_order_acquire)) {
        set(name);
    }
    Host::SetCurrentThreadName(name);
}

void SetThreadName(pthread_t thread, std::string_view name) { Host::SetThreadName(thread, name); }

void SetGuestSleepLabelCounter(std::atomic<u32>* counter) {
    g_label_counter.store(counter, std::memory_order_release);
}

void SetGuestThreadNames(GuestThreadNames names) {
    g_guest_name_get.store(names.get, std::memory_order_release);
    g_guest_name_set.store(names.set, std::memory_order_release);
}

// Call it right after the failure, since a host call in between may overwrite errno.
std::string GetLastErrorMessage() { return Host::ErrorText(errno); }

std::string ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// "/app/data" lies below "/app" but "/apple" does not, as the components differ. An empty prefix
// matches every path.
bool PathStartsWith(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    auto p = path.begin();
    for (auto b = prefix.begin(); b != prefix.end(); ++b, ++p) {
        // Tested before the end of `path`, so that prefix "/app/" also matches the path "/app",
        // which has no component left to compare with the empty last one.
        if (b->empty() && std::next(b) == prefix.end()) {
            break; // a trailing separator of the prefix
        }
        if (p == path.end() || *b != *p) {
            return false;
        }
    }
    return true;
}

// Empty pieces are kept except after a final separator: "a##b" gives "a", "" and "b", "#a" gives
// "" and "a", "a#" gives just "a", and an empty text gives no pieces.
std::vector<std::string> SplitString(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t hash = text.find(separator, pos);
        if (hash == std::string_view::npos) {
            pieces.emplace_back(text.substr(pos));
            break;
        }
        pieces.emplace_back(text.substr(pos, hash - pos));
        pos = hash + 1;
    }
    return pieces;
}

} // namespace Common
