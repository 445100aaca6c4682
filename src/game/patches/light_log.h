#pragma once
// A debug log of the game's lighting: its light queries, its per-chunk light gathering and its
// light-set building, one raw log line for every distinct situation.
#include <xmmintrin.h>

#include "orbis/common/types.h"

namespace Zeph::Probes {

// True only when this call stored the key (16 slots from key & 0xFFFF; a full neighbourhood drops
// new keys).
bool InsertSeenKey(u64 key);

u64 LightQueryLog(u64 flags, u64 mask, u64 lights, u64 count, u64 a4, u64 a5, __m128 sphere);
u64 LightChunkLog(u64 a0, u64 a1, u64 chunk, u64 spheres, u64 visibility, u64 a5, u64 a6);
u64 LightSetLog(u64 owner, u64 set, u64 filtered);

// Forgets the keys, counters and call number (tests).
void ResetLightLogForTest();

} // namespace Zeph::Probes
