#pragma once
// Static patching of a guest module's executable segments before any of their code runs.
#include <array>
#include <atomic>
#include <span>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Core {

// What module loading needs of the patcher; the records themselves are in trampolines.h.
struct ModulePatchState;
// Set to 1 by the start-up right before it loads the game executable.
extern std::atomic<int> RedZonePatchMode;
// Creates the patch record of a module (image at `base`, trampoline area right behind it).
ModulePatchState& RegisterModulePatchState(u64 base, u64 aligned_image_size);
// Joins the fault handlers to the signal dispatcher, once per process.
void RegisterPatchHandlers();

struct StaticPatchCounters {
    enum Slot : std::size_t {
        Functions,
        Instructions,
        RedZoneFunctions,
        MemoryInstructions,
        Short,
        MemoryInstructionsPatched,
        StackDependent,
        ControlFlow,
        Unrelocatable,
        IndirectRedZoneFunctions,
        ShortCpuPatches,
        ShortCpuPatchesApplied,
        Unsupported,
        PatchedInPlace,
        Count
    };
    std::array<u64, Count> values{};

    u64& operator[](Slot s) { return values[s]; }
    u64 operator[](Slot s) const { return values[s]; }
    StaticPatchCounters& operator+=(const StaticPatchCounters& other) {
        for (std::size_t i = 0; i < Count; ++i) {
            values[i] += other.values[i];
        }
        return *this;
    }
};

// Patches [segment_start, segment_start + segment_size) function by function: the given starts
// and the direct call targets found from them. The module's patch record must be registered.
// Afterwards every FS access left in the segment is reported.
void PatchSegmentStatically(StaticPatchCounters& counters, u64 segment_start, u64 segment_size,
                            const u64* function_starts, u64 function_count, bool red_zone);

// Decodes the segment linearly and logs, at warning level, every instruction still addressing
// memory through FS that is a miss: one at a decoded instruction start (`decoded_starts`, sorted,
// taken before patching), or elsewhere one that a patching rule covers. Other FS bytes off the
// decoded paths are data and only counted. Returns the misses' addresses.
std::vector<u64> ReportUnpatchedFsAccesses(u64 segment_start, u64 segment_size, std::span<const u64> decoded_starts);

// The loader's summary lines for a module's summed counters.
void LogStaticPatchSummary(std::string_view module_name, const StaticPatchCounters& counters);

} // namespace Core
