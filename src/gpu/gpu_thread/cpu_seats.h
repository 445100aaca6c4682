#pragma once
// Processor seats: the logical processors the runtime's busiest threads prefer, in order, and the
// thread-pool sizes that follow from the topology. Computed once from the host topology; the
// ordering itself is a pure function over topology records.
#include <optional>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::GpuThread {

struct ProcessorNumber {
    u16 group = 0;
    u8 number = 0;
    u8 reserved = 0;
    bool operator==(const ProcessorNumber&) const = default;
};

// One logical processor of the host.
struct CpuSetRecord {
    ProcessorNumber processor;
    u32 core_key = 0;         // equal for the logical processors of one core
    u32 efficiency_class = 0; // higher is faster
    u32 logical_index = 0;
};

struct CpuSeats {
    u32 logicalProcessors = 0;
    u32 cores = 0;
    u32 fastCores = 0;
    bool affinityRestricted = false;
    u32 recordingThreads = 0;
    u32 shaderThreads = 0;
    u32 videoDecodeThreads = 0;
    bool raisePriority = true;
    std::vector<ProcessorNumber> seats;
};

struct CpuSeatInputs {
    std::vector<CpuSetRecord> records; // the processors the process may use
    bool affinity_restricted = false;
    u32 active_processors = 0;         // fallback when there are no records
    u32 debug_level = 0;
    std::optional<std::string> record_threads; // ZEPH_RECORD_THREADS
    std::optional<std::string> cpu_priority;   // ZEPH_CPU_PRIORITY
    std::optional<std::string> cpu_seats;      // ZEPH_CPU_SEATS
};

CpuSeats ComputeCpuSeats(const CpuSeatInputs& inputs);

// Index into a non-empty list of n seats for thread ordinal k: 0 "Game:Main", 1 the GPU thread,
// 2..6 the game's workers, 7 + i recorder i; ordinals past the list sweep back and forth.
u32 SeatIndex(u32 k, u32 n);

// The host's processors (sysfs topology and capacity; every core a fast core without capacity
// figures) and the process affinity.
CpuSeatInputs ReadHostCpuInputs();

// Computed on first use from the host.
const CpuSeats& HostCpuSeats();

// A seat as the start-up's CPU line encodes it: group in the low 16 bits, number above.
inline u32 EncodeSeat(const ProcessorNumber& p) { return u32{p.group} | (u32{p.number} << 16); }

} // namespace Zeph::GpuThread
