#pragma once
// Cinzel Bold (SIL Open Font License), compiled into the program.
#include <span>

#include "orbis/common/types.h"

namespace Zeph::Fonts {

// The TrueType file's bytes; empty when the build had no font.
std::span<const u8> CinzelBold();

} // namespace Zeph::Fonts
