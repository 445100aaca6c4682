#pragma once
// The game font's glyphs as the label routines use them.
#include <filesystem>
#include <map>
#include <span>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::PromptModels {

// The first four fields have the layout of a one-channel FloatImage.
struct Glyph {
    s32 width = 0;
    s32 height = 0;
    s32 channels = 1;
    std::vector<float> pixels; // row-major, 0 or 255
    s32 x_offset = 0;          // of the bitmap's top-left corner from the glyph origin
    s32 y_offset = 0;
    s32 advance = 0;
};

using GlyphMap = std::map<char, Glyph>;

// Cubic convolution with a = -0.5; used with radius 2.
double CubicKernel(double x);

// The printable ASCII glyphs of the font archive's "SMF_0" metrics and "TXR_PaOIII_en" atlas, each
// cell upscaled 16 times and thresholded. Throws with the archive's fault; never a partial map.
GlyphMap LoadGlyphs(std::span<const u8> archive);
// The same from the file; its read errors ("Cannot open ...") pass through.
GlyphMap LoadGlyphs(const std::filesystem::path& path);

// The offset of the first "DDS " in the payload, or npos.
size_t FindDdsMagic(std::span<const u8> payload);

} // namespace Zeph::PromptModels
