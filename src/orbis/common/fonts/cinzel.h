#pragma once
// Cinzel Bold and Cinzel Decorative Bold (SIL Open Font License), compiled into the program.
#include <span>

#include "orbis/common/types.h"

namespace Zeph::Fonts {

// The TrueType files' bytes.
std::span<const u8> CinzelBold();
std::span<const u8> CinzelDecorativeBold();

} // namespace Zeph::Fonts
