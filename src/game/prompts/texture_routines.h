#pragma once
// Mip chains from float images, the two-letter shoulder labels and path flattening.
#include <string_view>
#include <vector>

#include "game/prompts/glyphs.h"
#include "orbis/common/image/resample.h"
#include "orbis/common/types.h"

namespace Zeph::PromptModels {

struct Point2 {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const Point2&) const = default;
};

// One point: a line to it. Three points: a cubic curve with two controls and the end point.
using PathSegment = std::vector<Point2>;

// Appends every level, each resampled from the full image and at least 4 × 4, as BC1 blocks
// (alpha false) or BC3 blocks (alpha true; 255 when the image has no fourth channel) to `out`.
// Throws when the image has fewer than three channels or does not hold its pixels.
void EncodeMipChain(std::vector<u8>& out, const FloatImage& image, u32 levels, bool alpha);

// A 256 × 256 three-channel image of the two-character name in the game font, turned by 180
// degrees when the second character is 'T'. A character missing from the map throws out_of_range.
void RenderShoulderLabel(FloatImage& out, const GlyphMap& glyphs, std::string_view name);

// The start point, then each segment's point or `steps` points along its curve.
void FlattenPath(int steps, std::vector<Point2>& points, Point2 start, const std::vector<PathSegment>& segments);

} // namespace Zeph::PromptModels
