#pragma once
// The prompt images painted here rather than converted from the game's data: the ring, the circle
// symbol's texture and the Xbox B button's texture.
#include <vector>

#include "orbis/common/image/resample.h"
#include "orbis/common/types.h"

namespace Zeph::PromptModels {

// An n × n orange ring on dark grey; radii in a 128-unit space across the image. n <= 0 gives an
// empty image.
void DrawRingImage(FloatImage& image, int n, double inner, double outer);

// 512 × 512, ten BC1 levels, no header.
void PaintCircleSymbolTexture(std::vector<u8>& out);
void PaintXboxBTexture(std::vector<u8>& out);

// The B button's 512 × 512 RGB image before encoding.
void PaintXboxBImage(FloatImage& image);

} // namespace Zeph::PromptModels
