#pragma once
// Occlusion results carried over a frame: each of the game's query objects gets the sample count
// of the query it issued on the previous frame, and keeps its last known count while the renderer
// has not written that query's result yet.
#include <cstddef>

#include "orbis/common/types.h"

namespace Zeph::Patches {

// Before the game's query issue (rva 0x168f00): remembers the previous frame's query list.
u64 SnapshotOcclusionQueries(u64 a0, u64 a1, u64 a2);
// Before the game reads the results (rva 0x169870): fills the objects' sample counts.
u64 FillOcclusionResults(u64 a0, u64 a1);

// The remembered counts, oldest first (tests).
struct OcclusionCount {
    u64 key;
    u16 query;
    u32 count;
};
std::size_t OcclusionHistorySizeForTest();
void ResetOcclusionForTest();

} // namespace Zeph::Patches
