#pragma once
// The glitch checker's arena guards: the whole pages of the frame memory a submission hands over
// are made read-only until the GPU thread has copied it. A CPU write into them faults once and is
// parked as a guard fault; the check after the copy compares every guarded range with its bytes
// at submission and reports the ranges that changed without a fault.
#include <csignal>
#include <span>
#include <ucontext.h>
#include <vector>

#include "diagnostics/live_boom.h"
#include "orbis/common/types.h"

namespace Zeph::LiveBoom {

struct Run {
    u64 begin;
    u64 end;
    bool operator==(const Run&) const = default;
};

struct DiffResult {
    u64 changed = 0;
    u64 first = ~0ull;
    u64 end = 0;
    std::vector<Run> runs;
};

struct GpuReadInfo {
    u32 drawReads = 0;
    u32 firstDrawIdx = 0xFFFFFFFF;
    u64 firstVsAddr = 0;
    u8 drawReadsKnown = 0;
    u8 gpuReadsKnown = 0;
    u8 readByGpu = 0;
    u64 gpuLo = 0;
    u64 gpuHi = 0;
};

// Runs of differing bytes of `a` and `b`: ordered, disjoint, more than 16 equal bytes apart.
void DiffRuns(DiffResult& out, const u8* a, const u8* b, u64 length);

// Fills the change fields of `incident` for [base, base + length); bytes in [lo, hi) were guarded.
// `staged` may be null.
void FillChangeIncident(Incident& incident, u64 base, const u8* staged, const u8* live, u64 length,
                        const DiffResult& diff, const GpuReadInfo& info, u64 lo, u64 hi, u32 flags);

// What the GPU and the draws of `submission` read of the runs (offsets from `base`); set by the
// renderer's side, which keeps the read lists. Without one nothing is known.
using GpuReadFinder = void (*)(GpuReadInfo& out, u64 submission, u64 base, std::span<const Run> runs);
void SetGpuReadFinder(GpuReadFinder finder);

struct GuardRange {
    u64 begin;
    u64 end;
};

constexpr u32 kGuardEntries = 32;
constexpr u32 kParkedFaults = 64;
constexpr u64 kStagingLimit = 0x1000000;

// Registers the ranges of `submission` (at most 32, readable) as guards; the game's submitting
// thread, while the applied flags hold On and Guards.
void RegisterGuards(u64 submission, std::span<const GuardRange> ranges);
// The GPU thread's check once `submission` is copied, before the last-captured counter moves.
void CheckSubmitGuards(u64 submission);
// The fault handler, first in the chain while guards are in use.
bool ArenaGuardHandler(int sig, siginfo_t* info, ucontext_t* context);
// The next check puts the handler at the front of the chain again.
void RequestHandlerFront();
// Every guard released, the staging slots cleared (the LiveBoom stop, an apply without Guards).
void ReleaseGuards();
// The frame-arena flip is about to reset the arenas of these two descriptors (either may be 0):
// with the applied flags On and Guards, the guards over them are released and each raised as a
// flip-before-copy incident, and the staging slots over them are cleared.
void ReleaseGuardsOnFlip(u64 mainDescriptor, u64 sideDescriptor);
// The LiveBoom start: the handler first in the chain, and applies followed from now on.
void StartGuards();
// The LiveBoom stop: every guard released and the handler out of the chain.
void StopGuards();

namespace Testing {
u32 RegisteredGuardsForTest();
u32 ArmedGuardsForTest();
u32 ParkedFaultsForTest();
} // namespace Testing

} // namespace Zeph::LiveBoom
