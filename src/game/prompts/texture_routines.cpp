/*
 * Compresses float images into mip chains, draws two-character labels and flattens paths into
 * points, three jobs that share no state. A label is composed at font size as a coverage mask,
 * reduced with a Lanczos filter, blended onto a dark canvas and, for names ending in 'T', given a
 * half turn. Invalid input is reported by exceptions.
 */
#include "game/prompts/texture_routines.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "game/prompts/block_codec.h"
#include "game/prompts/pixel_math.h"
#include "orbis/common/checked_lookup.h"

namespace Zeph::PromptModels {

namespace {

// The game font's cap height scaled onto the 256-pixel label.
constexpr double kLabelScale = 0.13783783783783785;

// Shifting a 32-bit value by 32 or more is undefined, so levels from 31 up count as side 0. The
// floor of 4 keeps one whole block: side 256 at level 7 shifts to 2 and yields 4.
s32 LevelSide(s32 side, u32 level) {
    return std::max(level >= 31 ? 0 : side >> level, 4);
}

} // namespace

void EncodeMipChain(std::vector<u8>& out, const FloatImage& image, u32 levels, bool alpha) {
    if (image.channels < 3 || image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * image.channels) {
        throw std::runtime_error("mip chain image needs three or four channels");
    }
    const size_t c = static_cast<size_t>(image.channels);
    for (u32 l = 0; l < levels; ++l) {
        const s32 w = LevelSide(image.width, l);
        const s32 h = LevelSide(image.height, l);
        const FloatImage level = ResampleImage(image, w, h, {&Lanczos3, 3.0});
        // Rounds up to whole blocks: a width of 6 gives (6 + 3) / 4 = 2 blocks per row. The second
        // holds columns 4 and 5, and the clamp below repeats column 5 in its last two places.
        for (s32 by = 0; by < (h + 3) / 4; ++by) {
            for (s32 bx = 0; bx < (w + 3) / 4; ++bx) {
                u8 texels[64];
                // Texels are packed to suit the encoder chosen below, so without alpha 48 of the
                // 64 bytes are filled. The source step stays at `c`, which skips an unwanted
                // fourth channel.
                const size_t stride = alpha ? 4 : 3;
                for (s32 j = 0; j < 4; ++j) {
                    for (s32 i = 0; i < 4; ++i) {
                        const s32 x = std::min(4 * bx + i, w - 1);
                        const s32 y = std::min(4 * by + j, h - 1);
                        const float* px = level.pixels.data() + (static_cast<size_t>(y) * w + x) * c;
                        u8* t = texels + static_cast<size_t>(j * 4 + i) * stride;
                        for (size_t ch = 0; ch < 3; ++ch) {
                            t[ch] = ToByte(px[ch]);
                        }
                        if (alpha) {
                            t[3] = c >= 4 ? ToByte(px[3]) : 255;
                        }
                    }
                }
                if (alpha) {
                    const Bc3Block b = EncodeBc3Block(texels);
                    out.insert(out.end(), b.begin(), b.end());
                } else {
                    const Bc1Block b = EncodeBc1Block(texels);
                    out.insert(out.end(), b.begin(), b.end());
                }
            }
        }
    }
}

void RenderShoulderLabel(FloatImage& out, const GlyphMap& glyphs, std::string_view name) {
    if (name.size() != 2) {
        throw std::runtime_error("a shoulder label has two characters");
    }
    struct Placed {
        const Glyph* glyph;
        s32 x;
        s32 y;
    };
    Placed placed[2];
    s32 pen = 0;
    s32 left = std::numeric_limits<s32>::max();
    s32 top = std::numeric_limits<s32>::max();
    s32 right = std::numeric_limits<s32>::min();
    s32 bottom = std::numeric_limits<s32>::min();
    // Both glyphs are placed before drawing starts, because the mask's size and origin come from
    // the union of their boxes.
    for (int k = 0; k < 2; ++k) {
        const Glyph& g = Common::CheckedKey(glyphs, name[k]);
        placed[k] = {&g, pen + g.x_offset, g.y_offset};
        pen += g.advance;
        left = std::min(left, placed[k].x);
        top = std::min(top, placed[k].y);
        right = std::max(right, placed[k].x + g.width);
        bottom = std::max(bottom, placed[k].y + g.height);
    }
    const s32 box_w = std::max(right - left, 0);
    const s32 box_h = std::max(bottom - top, 0);
    FloatImage mask{box_w, box_h, 1, std::vector<float>(static_cast<size_t>(box_w) * box_h, 0.0f)};
    for (const Placed& p : placed) {
        const Glyph& g = *p.glyph;
        const size_t gc = static_cast<size_t>(std::max(g.channels, 1));
        for (s32 r = 0; r < g.height; ++r) {
            for (s32 c = 0; c < g.width; ++c) {
                const size_t i = (static_cast<size_t>(r) * g.width + c) * gc;
                // A nonzero first channel counts as full coverage, so the mask is two-valued until
                // the reduction smooths it. A glyph with fewer pixels than its box needs leaves
                // the rest empty.
                if (i < g.pixels.size() && g.pixels[i] != 0.0f) {
                    mask.pixels[static_cast<size_t>(p.y - top + r) * box_w + (p.x - left + c)] = 255.0f;
                }
            }
        }
    }
    const s32 sw = static_cast<s32>(std::nearbyint(box_w * kLabelScale));
    const s32 sh = static_cast<s32>(std::nearbyint(box_h * kLabelScale));
    const FloatImage scaled = ResampleImage(mask, sw, sh, {&Lanczos3, 3.0});

    FloatImage canvas{256, 256, 3, std::vector<float>(256 * 256 * 3, 7.0f)};
    const s32 column0 = (256 - scaled.width) / 2;
    // `top` is still in font pixels: a value of 100 gives 13.78 + 206, rounded to row 220. That
    // lies in the lower half, and the half turn for triggers moves it to row 35 in the upper half.
    const s32 row0 = static_cast<s32>(std::nearbyint(top * kLabelScale + 206.0));
    for (s32 j = 0; j < scaled.height; ++j) {
        for (s32 k = 0; k < scaled.width; ++k) {
            const s32 x = column0 + k;
            const s32 y = row0 + j;
            if (x < 0 || x > 255 || y < 0 || y > 255) {
                continue;
            }
            const float c = ToByte(scaled.pixels[static_cast<size_t>(j) * scaled.width + k]);
            // Mixes white over the background grey of 7 by coverage: `c` = 0 gives 7, 128 gives
            // about 131.5 and 255 gives 255.
            const float v = (c * 255.0f + (255.0f - c) * 7.0f) / 255.0f;
            float* px = canvas.pixels.data() + (static_cast<size_t>(y) * 256 + x) * 3;
            px[0] = px[1] = px[2] = v;
        }
    }
    // Swapping pixel n with pixel 65535 - n is a half turn. Whole triples move, which keeps the
    // channel order.
    if (name[1] == 'T') {
        // Triggers sit upside down on the atlas.
        for (size_t i = 0, j = canvas.pixels.size() - 3; i < j; i += 3, j -= 3) {
            std::swap_ranges(canvas.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                             canvas.pixels.begin() + static_cast<std::ptrdiff_t>(i + 3),
                             canvas.pixels.begin() + static_cast<std::ptrdiff_t>(j));
        }
    }
    // Assigned last, so an exception above leaves the caller's image as it was.
    out = std::move(canvas);
}

void FlattenPath(int steps, std::vector<Point2>& points, Point2 start, const std::vector<PathSegment>& segments) {
    points.push_back(start);
    for (const PathSegment& s : segments) {
        if (s.size() == 1) {
            points.push_back(s[0]);
            continue;
        }
        // A bad segment throws after the points before it have already been appended.
        if (s.size() != 3) {
            throw std::runtime_error("a path segment has one or three points");
        }
        const Point2 p0 = points.back();
        // Starts at 1 because `p0` is already in the list. At `i` = `steps` the weights are 0, 0,
        // 0 and 1, so the curve ends exactly on its end point, from which the next segment starts.
        for (int i = 1; i <= steps; ++i) {
            const double t = static_cast<double>(i) / steps;
            const double u = 1.0 - t;
            const double a = u * u * u;
            const double b = 3.0 * t * u * u;
            const double c = 3.0 * t * t * u;
            const double d = t * t * t;
            points.push_back({a * p0.x + b * s[0].x + c * s[1].x + d * s[2].x,
                              a * p0.y + b * s[0].y + c * s[1].y + d * s[2].y});
        }
    }
}

} // namespace Zeph::PromptModels
