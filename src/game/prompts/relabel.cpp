/*
 * Turns a BC1 atlas chain into one whose four buttons are repainted. RelabelFaceButtons checks the
 * chain's size, has PaintFaceButtons decode each table rectangle to RGB and paint over it in
 * place, then hands the four pixel buffers to PatchRegions, whose result becomes the output.
 * Painting needs one coverage value per pixel, read either from a rendered label image or from
 * LetterSamples' count of sub-samples inside the letter's outline. The distance from the button's
 * centre decides which pixels change and how strongly they mix with the decoded art.
 */
#include "game/prompts/relabel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "game/prompts/block_codec.h"
#include "game/prompts/letter_outlines.h"
#include "game/prompts/pixel_math.h"

namespace Zeph::PromptModels {

// The rectangles are 180 × 176 pixels with corners on multiples of 4, so they cover whole BC1
// blocks. Each centre lies at least 85 pixels from its rectangle's sides, which keeps the faded
// disc inside: the first disc spans x 1619.5 to 1789.5 within 1616 to 1796.
const FaceButtonRegion kFaceButtonRegions[4] = {
    {1704.5f, 110.5f, 1616, 24, 1796, 200, 'A', 113, 222, 61},
    {1931.5f, 110.5f, 1844, 24, 2024, 200, 'B', 240, 51, 44},
    {1703.5f, 334.5f, 1616, 248, 1796, 424, 'X', 0, 160, 241},
    {1932.0f, 335.0f, 1844, 248, 2024, 424, 'Y', 247, 215, 3},
};

namespace {

// The largest x1 and y1 of the table. A button moved further right or down needs these raised too,
// or the decoder would read outside the first level.
constexpr u32 kNeedWidth = 2024;
constexpr u32 kNeedHeight = 424;
// Radius in pixels at which the native art has full weight; pixels from there outwards are not
// written.
constexpr float kFade = 85.0f;
constexpr s32 kLabelSide = 128;
constexpr double kDark = 16.0;
constexpr double kKeyInk[3] = {250, 245, 229};

// The label's coverage 0..1, nothing beyond half a texel past its edge.
double LabelSample(const std::vector<u8>& image, double col, double row) {
    // Texel centres sit on whole numbers 0 to 127, so the image's area runs from -0.5 to 127.5.
    if (col < -0.5 || col > kLabelSide - 0.5 || row < -0.5 || row > kLabelSide - 0.5) {
        return 0.0;
    }
    return Bilinear(image.data(), kLabelSide, kLabelSide, col, row) / 255.0;
}

// An outline edge met by a horizontal sample line; x is in outline units, like the sample columns
// it is compared with.
struct Crossing {
    double x;
    u32 outline;
};

// Per pixel of the rectangle, how many of its 8 × 8 sub-samples lie inside the letter: inside the
// first outline and none of the later ones (holes). Rows outside `reach` are left at 0.
std::vector<u8> LetterSamples(const FaceButtonRegion& row, const Outline& outline, u32 w, u32 h,
                              const std::vector<std::pair<u32, u32>>& reach) {
    std::vector<u8> counts(static_cast<size_t>(w) * h, 0);
    // Sub-sample columns are the same on every line, and ascending.
    const size_t samples = static_cast<size_t>(w) * 8;
    std::vector<double> columns(samples);
    for (u32 x = 0; x < w; ++x) {
        for (int i = 0; i < 8; ++i) {
            // Outline space puts the button's centre at 100 and has 0.84 pixels to a unit. The
            // first button's leftmost sub-sample lands at 100 + (1616 + 0.0625 - 1704.5) / 0.84,
            // about -5.28.
            columns[8 * x + i] = 100 + (row.x0 + x + (i + 0.5) / 8 - row.centreX) / 0.84;
        }
    }
    std::vector<Crossing> crossings;
    // Per pixel row, +1 where an inside run of sub-samples starts and -1 past its end.
    std::vector<s32> runs(samples + 1);
    for (u32 r = 0; r < h; ++r) {
        if (reach[r].first >= reach[r].second) {
            continue;
        }
        std::fill(runs.begin(), runs.end(), 0);
        for (int j = 0; j < 8; ++j) {
            const double py = 100 + (row.y0 + r + (j + 0.5) / 8 - row.centreY) / 0.84;
            crossings.clear();
            for (u32 o = 0; o < outline.size(); ++o) {
                const Contour& c = outline[o];
                for (size_t i = 0; i < c.size(); ++i) {
                    const Point2& p = c[i];
                    const Point2& q = c[(i + 1) % c.size()];
                    // An edge counts when exactly one end is below the line in y-down terms.
                    // Horizontal edges therefore never divide by zero, and a corner shared by two
                    // edges is not counted twice when the outline passes through it.
                    if ((p.y > py) != (q.y > py)) {
                        crossings.push_back({p.x + (py - p.y) * (q.x - p.x) / (q.y - p.y), o});
                    }
                }
            }
            std::sort(crossings.begin(), crossings.end(), [](const Crossing& a, const Crossing& b) { return a.x < b.x; });
            // A sample's parity per outline counts the crossings right of it: all of them, less
            // those at or left of it. Between two crossings it does not change.
            u32 parity = 0;
            for (const Crossing& c : crossings) {
                // Capping at 31 keeps the shift within the 32-bit mask; outlines numbered 31 and
                // up share the top bit.
                parity ^= 1u << std::min<u32>(c.outline, 31);
            }
            size_t from = 0;
            for (size_t k = 0; k <= crossings.size(); ++k) {
                // The first column at or right of the crossing, so a sample exactly on it belongs
                // to the run that follows.
                const size_t to =
                    k < crossings.size()
                        ? static_cast<size_t>(std::lower_bound(columns.begin(), columns.end(), crossings[k].x) -
                                              columns.begin())
                        : samples;
                if (parity == 1u && to > from) {
                    ++runs[from];
                    --runs[to];
                }
                if (k < crossings.size()) {
                    parity ^= 1u << std::min<u32>(crossings[k].outline, 31);
                    from = to;
                }
            }
        }
        // After summing the runs, inside is how many of the eight lines cover this sub-column. A
        // fully covered pixel adds up to 8 × 8 = 64, which fits a byte.
        s32 inside = 0;
        for (u32 x = 0; x < w; ++x) {
            s32 sum = 0;
            for (int i = 0; i < 8; ++i) {
                inside += runs[8 * x + i];
                sum += inside;
            }
            counts[static_cast<size_t>(r) * w + x] = static_cast<u8>(sum);
        }
    }
    return counts;
}

} // namespace

void DecodeBlockRegion(std::vector<u8>& out, const u8* blocks, u32 width, u8 bc3, u32 x0, u32 y0, u32 x1, u32 y1) {
    const u32 pixel = bc3 != 0 ? 4 : 3;
    const u32 block_bytes = bc3 != 0 ? 16 : 8;
    out.assign(x1 > x0 && y1 > y0 ? static_cast<size_t>(x1 - x0) * (y1 - y0) * pixel : 0, 0);
    // Leaving here also keeps x1 - 1 and y1 - 1 below from wrapping when an end is 0.
    if (out.empty()) {
        return;
    }
    // A partial block at the right edge still takes a full one, hence the rounding up. With width
    // 2024 a row holds 506 blocks, and pixel (1616, 24) is in block 6 × 506 + 404 = 3440.
    const u64 per_row = (u64{width} + 3) / 4;
    const u32 w = x1 - x0;
    u8 texels[64];
    for (u32 by = y0 / 4; by <= (y1 - 1) / 4; ++by) {
        for (u32 bx = x0 / 4; bx <= (x1 - 1) / 4; ++bx) {
            DecodeBlock(blocks + (by * per_row + bx) * block_bytes, bc3 != 0, texels);
            for (u32 t = 0; t < 16; ++t) {
                const u32 x = bx * 4 + t % 4;
                const u32 y = by * 4 + t / 4;
                // Blocks are decoded whole, so texels of a block that straddles the rectangle's
                // border are dropped here.
                if (x >= x0 && x < x1 && y >= y0 && y < y1) {
                    std::memcpy(out.data() + (static_cast<size_t>(y - y0) * w + (x - x0)) * pixel, texels + t * pixel,
                                pixel);
                }
            }
        }
    }
}

std::array<std::vector<u8>, 4> PaintFaceButtons(const u8* level0, u32 width, const std::string_view* labels,
                                                u32 label_count, const LabelRenderer& render) {
    const bool keyboard = label_count == 4 && labels != nullptr;
    std::array<std::vector<u8>, 4> painted;
    for (int n = 0; n < 4; ++n) {
        const FaceButtonRegion& row = kFaceButtonRegions[n];
        DecodeBlockRegion(painted[n], level0, width, 0, row.x0, row.y0, row.x1, row.y1);
        const u32 w = row.x1 - row.x0;
        const u32 h = row.y1 - row.y0;
        std::vector<float> distance(static_cast<size_t>(w) * h);
        // Starts as the empty span {w, w}; a row the disc misses keeps it and is skipped by both
        // the letter sampling and the painting.
        std::vector<std::pair<u32, u32>> reach(h, {w, w});
        for (u32 r = 0; r < h; ++r) {
            for (u32 c = 0; c < w; ++c) {
                const float dx = static_cast<float>(row.x0 + c) + 0.5f - row.centreX;
                const float dy = static_cast<float>(row.y0 + r) + 0.5f - row.centreY;
                const float d = std::sqrt(dx * dx + dy * dy);
                distance[static_cast<size_t>(r) * w + c] = d;
                if (d < kFade) {
                    reach[r].first = std::min(reach[r].first, c);
                    reach[r].second = c + 1;
                }
            }
        }
        std::vector<u8> label;
        std::vector<u8> letter_counts;
        if (keyboard) {
            if (render) {
                render(label, labels[n], kLabelSide, kLabelSide, 0.56, 0.72, 0.64);
            }
            // Guarantees the 128 × 128 bytes that LabelSample reads. Without a renderer the image
            // is all zero and the button becomes a plain dark disc.
            label.resize(static_cast<size_t>(kLabelSide) * kLabelSide, 0);
        } else {
            letter_counts = LetterSamples(row, LetterOutline(row.letter, 16), w, h, reach);
        }
        for (u32 r = 0; r < h; ++r) {
            for (u32 c = reach[r].first; c < reach[r].second; ++c) {
                const size_t i = static_cast<size_t>(r) * w + c;
                const float d = distance[i];
                if (d >= kFade) {
                    continue;
                }
                double fresh[3];
                if (keyboard) {
                    // The offset 63.5 puts the button's centre in the middle of the label image.
                    // Ink stops at radius 76, before the blend starts at 78, so a label is not
                    // half faded at the rim.
                    const double f =
                        d >= 76.0f ? 0.0
                                   : LabelSample(label, row.x0 + c + 0.5 - row.centreX + 63.5,
                                                 row.y0 + r + 0.5 - row.centreY + 63.5);
                    for (int k = 0; k < 3; ++k) {
                        fresh[k] = (1 - f) * kDark + f * kKeyInk[k];
                    }
                } else {
                    // Counts run 0 to 64. At half coverage the B button's red is 0.5 × 16 + 0.5 ×
                    // 240 = 128.
                    const double f = letter_counts[i] / 64.0;
                    const u8 ink[3] = {row.red, row.green, row.blue};
                    for (int k = 0; k < 3; ++k) {
                        fresh[k] = (1 - f) * kDark + f * ink[k];
                    }
                }
                // Smoothstep from new paint at radius 78 to native art at 85; at 81.5 both weigh
                // one half.
                const double t = std::clamp((static_cast<double>(d) - 78.0) / 7.0, 0.0, 1.0);
                const double s = t * t * (3 - 2 * t);
                u8* px = painted[n].data() + i * 3;
                for (int k = 0; k < 3; ++k) {
                    // px still holds the decoded native value here, so each pixel must be blended
                    // just once.
                    px[k] = ToByte((1 - s) * fresh[k] + s * px[k]);
                }
            }
        }
    }
    return painted;
}

void RelabelFaceButtons(std::vector<u8>& out, const u8* texture, u64 size, u32 width, u32 height, u32 levels,
                        const std::string_view* labels, u32 label_count, const LabelRenderer& render) {
    out.clear();
    // A chain of another size is not the atlas; one too small for the buttons is never decoded.
    if (size != MipChainSize(width, height, levels, false) || levels == 0 || texture == nullptr ||
        width < kNeedWidth || height < kNeedHeight) {
        return;
    }
    // The patches below point into these buffers, so they must live until PatchRegions has
    // returned.
    const std::array<std::vector<u8>, 4> painted = PaintFaceButtons(texture, width, labels, label_count, render);
    PixelPatch patches[4];
    for (int n = 0; n < 4; ++n) {
        const FaceButtonRegion& row = kFaceButtonRegions[n];
        patches[n] = {row.x0, row.y0, row.x1, row.y1, painted[n].data(), painted[n].size()};
    }
    out = PatchRegions(texture, size, width, height, levels, patches, 4, false);
}

} // namespace Zeph::PromptModels
