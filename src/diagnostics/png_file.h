#pragma once
// PNG encoding of RGBA 8-bit images: every row tries the five row filters and keeps the one with
// the smallest sum of absolute byte values.
#include <filesystem>
#include <span>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::Diagnostics {

// The PNG bytes of `rgba` (width * height * 4 bytes) at zlib level `level`; empty when the size
// does not match or the encoder ran out of memory.
std::vector<u8> EncodePng(u32 width, u32 height, std::span<const u8> rgba, int level);

// Writes `rgba` as an 8-bit RGBA PNG at level 8; false when the size does not match or the file
// cannot be written (a partial file is removed).
bool WritePng(const std::filesystem::path& path, u32 width, u32 height, std::span<const u8> rgba);

} // namespace Zeph::Diagnostics
