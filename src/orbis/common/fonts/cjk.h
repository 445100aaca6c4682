#pragma once
// Noto Sans CJK TC Regular (SIL Open Font License), cut down to the characters of the UI's
// translated texts and compiled into the program.
#include <span>

#include "orbis/common/types.h"

namespace Zeph::Fonts {

// The OpenType (CFF) file's bytes.
std::span<const u8> NotoSansCjk();

} // namespace Zeph::Fonts
