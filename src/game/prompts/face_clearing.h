#pragma once
// Removes the legend painted on round button faces of a BC1 atlas: the legend is found by colour,
// the hole is filled from the face, a warm tint is added and the grain is re-synthesised.
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::PromptModels {

struct FaceRect {
    s32 x0 = 0;
    s32 y0 = 0;
    s32 x1 = 0; // exclusive
    s32 y1 = 0; // exclusive
};

// Bilinear value noise in about [-1, 1] from an a × a grid of xorshift32 draws; `state` advances.
std::vector<float> ValueNoise(u32& state, s32 grid, s32 width, s32 height);

// One RGB image per rectangle, in order, each w·h·3 bytes; empty when there is no rectangle, the
// atlas is shorter than its level 0 or any rectangle leaves the atlas.
std::vector<std::vector<u8>> ClearButtonFaces(const u8* atlas, size_t atlas_size, s32 width, s32 height,
                                              const FaceRect* rects, size_t rect_count);

} // namespace Zeph::PromptModels
