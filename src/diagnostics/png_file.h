#pragma once
// PNG files of RGBA 8-bit images.
#include <filesystem>
#include <span>

#include "orbis/common/types.h"

namespace Zeph::Diagnostics {

// Writes `rgba` (width * height * 4 bytes) as an 8-bit RGBA PNG; false when the size does not
// match or the file cannot be written (a partial file is removed).
bool WritePng(const std::filesystem::path& path, u32 width, u32 height, std::span<const u8> rgba);

} // namespace Zeph::Diagnostics
