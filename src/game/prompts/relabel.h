#pragma once
// Repaints the four face buttons of the game's BC1 button atlas as dark discs carrying the Xbox
// letters or the names of the bound keys, blended into the native art at the disc's edge.
#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::PromptModels {

struct FaceButtonRegion {
    float centreX;
    float centreY;
    u16 x0, y0, x1, y1; // [x0, x1) × [y0, y1) of the first level
    char letter;
    u8 red, green, blue;
};

extern const FaceButtonRegion kFaceButtonRegions[4];

// Fills `out` with a width × height 8-bit coverage image of the label (the prompt builder's label
// rasteriser); the fractions place and size the text. An empty label gives an all-zero image.
using LabelRenderer = std::function<void(std::vector<u8>& out, std::string_view label, s32 width, s32 height,
                                         double f0, double f1, double f2)>;

// The rectangle's pixels of the first level, row-major from (x0, y0): RGB for BC1, RGBA for BC3.
// The caller makes sure the rectangle lies inside a level of `width` pixels that `blocks` holds.
void DecodeBlockRegion(std::vector<u8>& out, const u8* blocks, u32 width, u8 bc3, u32 x0, u32 y0, u32 x1, u32 y1);

// The four rectangles of `level0` (BC1 blocks, at least 2,024 × 424 pixels) repainted, RGB
// row-major per row of the table.
std::array<std::vector<u8>, 4> PaintFaceButtons(const u8* level0, u32 width, const std::string_view* labels,
                                                u32 label_count, const LabelRenderer& render);

// With label_count 4 the buttons carry labels[0..3] drawn by `render`; otherwise the Xbox letters.
// The output is the repainted chain, or empty when `size` is not that of a BC1 chain of the given
// dimensions and levels, or the first level cannot hold the four buttons.
void RelabelFaceButtons(std::vector<u8>& out, const u8* texture, u64 size, u32 width, u32 height, u32 levels,
                        const std::string_view* labels, u32 label_count, const LabelRenderer& render);

} // namespace Zeph::PromptModels
