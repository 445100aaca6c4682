#pragma once
// Detours from game functions into the runtime's hooks, trampolines through which a hook still
// reaches the game's own function, rel32 branches into stubs near the executable, and the search
// for a site by its byte signature.
#include <span>
#include <string_view>
#include <vector>

#include "game/patches/memory_patch.h"
#include "orbis/common/types.h"

namespace Zeph::Patches {

// The executable's load address; every rva of the game's sites is relative to it.
extern u64 GameBase;

struct DetourEntry {
    u64 rva;
    const void* hook;
};

// 14 bytes: jmp [rip+0] and the hook's address.
std::vector<u8> AbsoluteJump(u64 target);

// The detour record of an entry: the absolute jump over the 14 bytes now at GameBase + rva.
MemoryPatch DetourPatch(const DetourEntry& entry);

// Checks the game's prologue at GameBase + rva against `prologue` and returns executable memory
// holding a copy of it followed by a jump back behind it. A non-zero `call_position` names a rel32
// call (E8) or conditional jump (0F 8x) in the prologue that is re-aimed at a second jump to its
// old destination. Throws "Engine prologue at RVA 0x… does not match EBOOT", "Allocate engine
// trampoline" or "Publish engine trampoline".
u64 MakeTrampoline(u64 rva, const u8* prologue, u64 length, u32 call_position);
// The trampoline's bytes for a prologue found at `target`, as MakeTrampoline lays them out.
std::vector<u8> TrampolineBytes(u64 target, std::span<const u8> prologue, u32 call_position);

// Fills `out` with {site rva, expected, opcode + rel32 to target, NOP padding} when the branch
// reaches; false when the displacement does not fit a signed 32-bit value.
bool MakeRelativeBranchPatch(u64 base, u64 site_rva, u64 site_length, u8 opcode, u64 target,
                             std::vector<u8>&& expected, MemoryPatch& out);

// The rva of the one match of `pattern` ("41 ?? 42": hex bytes and wildcards, spaces ignored, at
// most 64 bytes) in the executable segments, plus `site_offset`; -1 (all bits) when the pattern is
// malformed, absent or found more than once.
constexpr u64 kNoSite = ~u64{0};
u64 FindSignature(const PatchImage& image, std::string_view pattern, u32 site_offset);

} // namespace Zeph::Patches
