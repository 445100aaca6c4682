/*
 * Records marks from several threads in a fixed array without a lock. Mark claims an index by an
 * atomic increment, fills that entry and publishes it by storing its step last; Lines copies the
 * published entries, sorts them by time and formats them. Finish closes the timeline before it
 * reads it, so marks that start later are dropped.
 */
#include "orbis/common/startup_timeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fmt/format.h>

#include "host/clock.h"
#include "host/thread.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

namespace Common::StartupTimeline {

namespace {

struct Entry {
    std::atomic<const char*> step{nullptr}; // set last: the entry is whole once it is not null
    s64 ns = 0;
    char thread[16] = {};
};

constexpr std::size_t kCapacity = 96;
std::array<Entry, kCapacity> g_entries;
std::atomic<std::size_t> g_claimed{0};
std::atomic<bool> g_finished{false};

// Skips entries that are claimed but not yet published, whose step is still null.
bool Marked(const char* step, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const char* other = g_entries[i].step.load(std::memory_order_acquire);
        if (other != nullptr && std::strcmp(other, step) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

void Mark(const char* step) {
    if (g_finished.load(std::memory_order_acquire)) {
        return;
    }
    // Read before the scan and the name lookup, so that their cost does not count towards the
    // step.
    const s64 now = Host::SteadyNanos();
    // Two threads marking the same step at once may both keep it; the lines show the earlier.
    if (Marked(step, std::min(g_claimed.load(std::memory_order_acquire), kCapacity))) {
        return;
    }
    // The count keeps growing once the array is full, which is why readers clamp it to kCapacity.
    const std::size_t index = g_claimed.fetch_add(1, std::memory_order_acq_rel);
    if (index >= kCapacity) {
        return;
    }
    Entry& e = g_entries[index];
    e.ns = now;
    const std::string name = Host::GetCurrentThreadOsName();
    // Leaves room for the terminator: a 20-byte name keeps its first 15 bytes.
    const std::size_t n = std::min(name.size(), sizeof(e.thread) - 1);
    std::memcpy(e.thread, name.data(), n);
    e.thread[n] = '\0';
    e.step.store(step, std::memory_order_release);
}

std::vector<std::string> Lines() {
    struct Seen {
        const char* step;
        s64 ns;
        const char* thread;
    };
    std::vector<Seen> seen;
    const std::size_t count = std::min(g_claimed.load(std::memory_order_acquire), kCapacity);
    for (std::size_t i = 0; i < count; ++i) {
        if (const char* step = g_entries[i].step.load(std::memory_order_acquire)) {
            seen.push_back({step, g_entries[i].ns, g_entries[i].thread});
        }
    }
    std::vector<std::string> lines;
    if (seen.empty()) {
        return lines;
    }
    std::stable_sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.ns < b.ns; });
    // From the process's start when the host tells it (to the scheduler's tick), else from the
    // first mark.
    const s64 start = Host::ProcessStartSteadyNanos();
    // A start time that is missing or later than the first mark would give negative times. With a
    // start at 0.5 s and marks at 0.505 s and 0.512 s, the lines show 5.0 and +5.0 ms, then 12.0
    // and +7.0 ms.
    const s64 zero = start > 0 && start <= seen.front().ns ? start : seen.front().ns;
    s64 previous = zero;
    for (const Seen& s : seen) {
        lines.push_back(fmt::format("Start-up: {:8.1f} ms {:+8.1f} ms  {} [{}]", static_cast<double>(s.ns - zero) / 1e6,
                                    static_cast<double>(s.ns - previous) / 1e6, s.step, s.thread));
        previous = s.ns;
    }
    return lines;
}

void Finish() {
    // The exchange comes first, so the timeline also closes at debug level 0, and of several
    // callers just one writes.
    if (g_finished.exchange(true, std::memory_order_acq_rel) || Common::DebugLevel() == 0) {
        return;
    }
    for (const std::string& line : Lines()) {
        Common::Log::WriteLine(line);
    }
}

void ResetForTest() {
    for (Entry& e : g_entries) {
        e.step.store(nullptr, std::memory_order_relaxed);
    }
    g_claimed.store(0, std::memory_order_release);
    g_finished.store(false, std::memory_order_release);
}

} // namespace Common::StartupTimeline
