#pragma once
// The "Exploded vertices" check of a retired frame: the instrumented vertex stages of the glitch
// capture write a record per draw whose positions blew up, with the loads that fed them; each
// becomes a finding with the draw's programs and user data, its loads compared with what the
// frame's read-backs hold there, and the record is cleared for the slot's next frame.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Gpu {

inline constexpr u32 kCaptureRecords = 4096;     // per frame slot
inline constexpr u64 kCaptureRecordBytes = 2720; // written by the instrumented vertex stages
inline constexpr u64 kProbeEntryBytes = 88;      // written by the draw

// One load of an exploded vertex.
struct LoadEntry {
    u32 loaded = 0;
    u32 addressWord = 0; // address / 4
    u32 second = 0;
    u32 flags = 0; // bit 0 in the first range list, 1 in the second; 2 valueA found, 3 valueB found
    u32 valueA = 0; // at the address in the in-flight frame's read-back
    u32 valueB = 0; // ... and in the current frame's
};
static_assert(sizeof(LoadEntry) == 24);

struct GlitchFinding {
    u64 key = 0; // the draw's programs and vertex count
    std::string message;
    std::vector<LoadEntry> loads;
};

// Where the check looks an address up; empty functions find nothing.
struct ExplodedLookups {
    std::function<bool(u64 address)> inFirstRanges;
    std::function<bool(u64 address)> inSecondRanges;
    std::function<std::optional<u32>(u64 address)> inFlightReadback;
    std::function<std::optional<u32>(u64 address)> currentReadback;
};

// Appends the findings of the used records among `records` (whole 2,720-byte records; entry i of
// `probes`, 88 bytes each, belongs to record i) to `out` and zeroes those records.
void CollectExplodedVertices(std::span<u8> records, std::span<const u8> probes, u64 frame,
                             const ExplodedLookups& lookups, std::vector<GlitchFinding>& out);

} // namespace Gpu
