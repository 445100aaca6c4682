#pragma once
// The game font's glyphs as the label routines use them.
#include <map>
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

} // namespace Zeph::PromptModels
