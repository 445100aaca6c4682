#pragma once
// A synthetic executable's stand-in for the supported game's code: every place the game patches
// check holds the bytes they expect (all conditional rows, the prompt sites, the extras'
// signatures, the start-up's game batch), in a code segment from address 0 (its last part, where
// the game keeps variables the hooks write, writable) and a writable data segment behind it. A
// guest program is linked above both (kGameSitesProgramBase).
#include <cstdint>
#include <string>
#include <vector>

#include "support/guest_toolchain.h"
#include "support/module_writer.h"

namespace TestSupport {

inline constexpr std::uint64_t kGameSitesCodeSize = 0x400000;
inline constexpr std::uint64_t kGameSitesVariables = 0x3c0000; // writable from here to kGameSitesCodeSize
inline constexpr std::uint64_t kGameSitesDataEnd = 0x1A80000;
inline constexpr std::uint64_t kGameSitesProgramBase = 0x1C00000;

// The two segments; throws std::logic_error when two sites disagree about a byte.
std::vector<ModuleSegment> GameSiteSegments();

// `source` compiled above the sites with them as its image's lower part.
void UseGameSites(GuestSource& source);

// Where the bloom site's three game values are (writable data).
inline constexpr std::uint64_t kBloomValueRva = 0x400100;

} // namespace TestSupport
