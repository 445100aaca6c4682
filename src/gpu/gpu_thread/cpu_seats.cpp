/*
 * Turns the host's processor topology, affinity mask and environment overrides into an ordered
 * seat list and thread-pool sizes. ReadHostCpuInputs gathers what depends on the machine into
 * plain records, and ComputeCpuSeats works from those records alone. HostCpuSeats joins the two
 * and keeps the first result for the life of the process. SeatIndex maps a thread ordinal onto the
 * list and needs at least one seat, so a caller has to rule out an empty list first.
 */
#include "gpu/gpu_thread/cpu_seats.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <unistd.h>

#include "orbis/common/debug.h"

namespace Zeph::GpuThread {

namespace {

std::optional<u32> ReadNumber(const std::string& path) {
    std::ifstream in(path);
    long long value = -1;
    if (!(in >> value) || value < 0) {
        return std::nullopt;
    }
    return static_cast<u32>(value);
}

std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Digits are read up to the first other character, so "8x" gives 8; zero, negative, overflowing or
// unreadable text gives 0.
u32 ParseDecimal(const std::string& text) {
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)ptr;
    return ec == std::errc() && value > 0 ? static_cast<u32>(std::min<long long>(value, 1 << 30)) : 0;
}

} // namespace

u32 SeatIndex(u32 k, u32 n) {
    if (k < n) {
        return k;
    }
    // Ordinals past the list share seats 2 to 6 and leave 0 and 1 alone once n is at least 3. With
    // n = 8, k = 8..12 give 6, 5, 4, 3, 2 and k = 13..17 give 2, 3, 4, 5, 6.
    const u32 lo = std::min(n - 1, 2u);
    const u32 hi = std::min(n - 1, 6u);
    const u32 span = hi - lo;
    const u32 r = (k - n) % (2 * span + 2);
    return r <= span ? hi - r : lo + (r - span - 1);
}

CpuSeats ComputeCpuSeats(const CpuSeatInputs& in) {
    CpuSeats s;
    s.affinityRestricted = in.affinity_restricted;
    s.logicalProcessors = static_cast<u32>(in.records.size());
    if (in.records.empty()) {
        s.logicalProcessors = s.cores = s.fastCores = std::max(in.active_processors, 1u);
    } else {
        std::vector<CpuSetRecord> sorted = in.records;
        // Sorting by class and then core puts the logical processors of one core side by side; the
        // loop below finds a new core by comparing neighbours only.
        std::sort(sorted.begin(), sorted.end(), [](const CpuSetRecord& a, const CpuSetRecord& b) {
            if (a.efficiency_class != b.efficiency_class) {
                return a.efficiency_class > b.efficiency_class;
            }
            if (a.core_key != b.core_key) {
                return a.core_key < b.core_key;
            }
            return a.logical_index < b.logical_index;
        });
        struct Sibling {
            u32 ordinal;
            ProcessorNumber processor;
        };
        std::vector<Sibling> siblings;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i == 0 || sorted[i].core_key != sorted[i - 1].core_key) {
                s.seats.push_back(sorted[i].processor);
                ++s.cores;
                if (sorted[i].efficiency_class == sorted[0].efficiency_class) {
                    ++s.fastCores;
                }
            } else {
                siblings.push_back({s.cores - 1, sorted[i].processor});
            }
        }
        // Second logical processors follow every first one; those of the main and GPU threads'
        // cores come last, so the busiest threads keep their cores to themselves the longest.
        const u32 cores = s.cores;
        // With 8 two-way cores the second processors follow in core order 2..7, 1, 0. With 4
        // cores, core 1 gets key 0 and the order is 1, 2, 3, 0.
        auto key = [cores](u32 ordinal) -> u32 {
            if (ordinal == 0) {
                return 0xFFFFFFFF;
            }
            if (ordinal == 1) {
                return cores < 7 ? 0 : 0xFFFFFFFE;
            }
            return ordinal;
        };
        std::stable_sort(siblings.begin(), siblings.end(),
                         [&](const Sibling& a, const Sibling& b) { return key(a.ordinal) < key(b.ordinal); });
        for (const Sibling& sibling : siblings) {
            s.seats.push_back(sibling.processor);
        }
    }
    if (in.debug_level > 0 && in.record_threads) {
        // Text that does not parse comes back as 0 and is clamped to one thread.
        s.recordingThreads = std::clamp(ParseDecimal(*in.record_threads), 1u, 32u);
    } else {
        s.recordingThreads = std::clamp(s.cores, 2u, 8u);
    }
    s.shaderThreads = s.logicalProcessors;
    s.videoDecodeThreads = std::clamp(s.cores < 5 ? s.cores : s.logicalProcessors, 2u, 16u);
    s.raisePriority = !(in.cpu_priority && *in.cpu_priority == "0");
    // Only the seat list is dropped; the counts and pool sizes stay as computed.
    if (in.cpu_seats && *in.cpu_seats == "0") {
        s.seats.clear();
    }
    return s;
}

CpuSeatInputs ReadHostCpuInputs() {
    CpuSeatInputs in;
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    in.active_processors = online > 0 ? static_cast<u32>(online) : 1;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    const bool have_mask = sched_getaffinity(0, sizeof(mask), &mask) == 0;
    u32 online_count = 0;
    for (long cpu = 0; cpu < configured && cpu < CPU_SETSIZE; ++cpu) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
        const auto core = ReadNumber(base + "/topology/core_id");
        if (!core) {
            continue; // offline or not described
        }
        // Counted before the mask test, so that a difference from the number of records shows that
        // the mask hid a processor.
        ++online_count;
        if (have_mask && !CPU_ISSET(cpu, &mask)) {
            continue;
        }
        const u32 package = ReadNumber(base + "/topology/physical_package_id").value_or(0);
        CpuSetRecord r;
        r.processor = {static_cast<u16>(cpu / 64), static_cast<u8>(cpu % 64), 0};
        // Core ids can repeat between packages, so the package goes above bit 16: package 1, core
        // 3 gives 65539.
        r.core_key = package * 65536 + *core;
        r.efficiency_class = ReadNumber(base + "/cpu_capacity").value_or(0);
        r.logical_index = static_cast<u32>(cpu);
        in.records.push_back(r);
    }
    in.affinity_restricted = have_mask && !in.records.empty() && in.records.size() != online_count;
    in.debug_level = Common::DebugLevel();
    in.record_threads = Env("ZEPH_RECORD_THREADS");
    in.cpu_priority = Env("ZEPH_CPU_PRIORITY");
    in.cpu_seats = Env("ZEPH_CPU_SEATS");
    return in;
}

const CpuSeats& HostCpuSeats() {
    static const CpuSeats seats = ComputeCpuSeats(ReadHostCpuInputs());
    return seats;
}

} // namespace Zeph::GpuThread
