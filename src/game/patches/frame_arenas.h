#pragma once
// The game's frame-arena flip: the game's own bookkeeping, spare arena pairs rotated in so that a
// used arena rests while the GPU thread copies what was submitted from it, a wait for the copies
// the spares do not cover, then the game's resets.
#include "orbis/common/types.h"

namespace Core {
class MemoryManager;
}

namespace Zeph::Patches {

namespace ArenaData {
constexpr u64 kParity = 0x1a7805c;
constexpr u64 kMain = 0x1a78060; // 2 x descriptor pointer
constexpr u64 kSide = 0x1a78070;
constexpr u64 kMainUsage = 0x1a78078;
constexpr u64 kSideUsage = 0x1a78080;
constexpr u64 kPerFrame = 0x1a78088;
constexpr u64 kReset = 0x1aaba0; // (descriptor)
constexpr u64 kInit = 0x1aab70;  // (descriptor, memory, size)
} // namespace ArenaData

// The part of guest memory the GPU mirrors by default; spares must end inside the mirror.
constexpr u64 kDefaultMirrorEnd = 0x800000000ull;

// Replaces the game's arena flip (rva 0x1f0f00); returns the main arena reset's result.
u64 FlipArenasHook();

// Maps the spare pairs and initialises them with the game's routine: 2, 1 (a low-memory GPU, or
// when two do not fit below `mirror_end`) or 0 pairs.
u32 SetUpSpareArenas(Core::MemoryManager& memory, bool low_vram, u64 mirror_end);

// The flip's state back to before the first flip (tests); the spare area stays mapped.
void ResetFrameArenasForTest();

} // namespace Zeph::Patches
