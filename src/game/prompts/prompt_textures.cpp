/*
 * Paints two 512 × 512 button textures from formulas: an orange ring on a near-black ground, and a
 * red raised letter B on a dark, glossy face. Each is computed pixel by pixel as an RGB float
 * image and then encoded into a mip chain that replaces the contents of the output vector. For the
 * letter, the outline is turned into a coverage mask and blurred once, and that mask drives both
 * the extrusion and the front. The layers are blended one over another, so their order decides
 * what covers what.
 */
#include "game/prompts/prompt_textures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "game/prompts/letter_outlines.h"
#include "game/prompts/pixel_math.h"
#include "game/prompts/texture_routines.h"

namespace Zeph::PromptModels {

namespace {

constexpr int kSide = 512;
// A full chain for a side of 512: halving down to 1 gives 10 levels.
constexpr u32 kLevels = 10;

using Rgb = std::array<double, 3>;

// The letter's 4 × 4 supersampled even-odd coverage, 0..1 per pixel.
std::vector<float> LetterCoverage() {
    Outline outline = LetterOutline('B', 16);
    double lo_x = std::numeric_limits<double>::infinity();
    double lo_y = lo_x;
    double hi_x = -lo_x;
    double hi_y = -lo_x;
    for (const Contour& c : outline) {
        for (const Point2& p : c) {
            lo_x = std::min(lo_x, p.x);
            hi_x = std::max(hi_x, p.x);
            lo_y = std::min(lo_y, p.y);
            hi_y = std::max(hi_y, p.y);
        }
    }
    // One factor for both axes keeps the letter's proportions; its bounding box becomes 246.4768
    // pixels high and is centred on (256, 256).
    const double s = 246.4768 / (hi_y - lo_y);
    const double mx = (lo_x + hi_x) / 2;
    const double my = (lo_y + hi_y) / 2;
    for (Contour& c : outline) {
        for (Point2& p : c) {
            p = {s * (p.x - mx) + 256.0, s * (p.y - my) + 256.0};
        }
    }
    std::vector<float> coverage(kSide * kSide, 0.0f);
    std::vector<double> crossings;
    // Four scanlines cross each pixel row, each through the middle of its quarter: r = 0 gives y =
    // 0.125.
    for (int r = 0; r < 4 * kSide; ++r) {
        const double y = (r + 0.5) / 4;
        crossings.clear();
        for (const Contour& c : outline) {
            for (size_t i = 0; i < c.size(); ++i) {
                const Point2& p = c[i];
                const Point2& q = c[(i + 1) % c.size()];
                // Counting an edge's lower y but not its upper one keeps the number of crossings
                // even where edges meet. It also drops horizontal edges, for which the division
                // below would be by zero.
                if (y >= std::min(p.y, q.y) && y < std::max(p.y, q.y)) {
                    crossings.push_back(p.x + (y - p.y) * (q.x - p.x) / (q.y - p.y));
                }
            }
        }
        std::sort(crossings.begin(), crossings.end());
        for (size_t k = 0; k + 1 < crossings.size(); k += 2) {
            // A quarter column is filled when its centre, (c + 0.5) / 4, lies between the
            // crossings. Crossings at 1.0 and 2.0 give columns 4 to 7, all in pixel 1, which gains
            // 4/16 from this scanline.
            const int first = static_cast<int>(std::max(0.0, std::ceil(4 * crossings[k] - 0.5)));
            const int end = static_cast<int>(std::min(4.0 * kSide, std::ceil(4 * crossings[k + 1] - 0.5)));
            for (int c = first; c < end; ++c) {
                coverage[static_cast<size_t>(r / 4) * kSide + c / 4] += 1.0f / 16.0f;
            }
        }
    }
    return coverage;
}

// Separable 13-tap Gaussian (sigma 2), rows then columns, edges clamped.
std::vector<float> Blur(const std::vector<float>& in) {
    std::array<float, 13> weights;
    float sum = 0.0f;
    for (int k = -6; k <= 6; ++k) {
        weights[k + 6] = static_cast<float>(std::exp(-k * k / 8.0));
        sum += weights[k + 6];
    }
    // With weights that add up to 1, an area of even coverage keeps its value.
    for (float& w : weights) {
        w /= sum;
    }
    std::vector<float> rows(in.size());
    std::vector<float> out(in.size());
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            float v = 0.0f;
            for (int k = -6; k <= 6; ++k) {
                v += weights[k + 6] * in[static_cast<size_t>(y) * kSide + std::clamp(x + k, 0, kSide - 1)];
            }
            rows[static_cast<size_t>(y) * kSide + x] = v;
        }
    }
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            float v = 0.0f;
            for (int k = -6; k <= 6; ++k) {
                v += weights[k + 6] * rows[static_cast<size_t>(std::clamp(y + k, 0, kSide - 1)) * kSide + x];
            }
            out[static_cast<size_t>(y) * kSide + x] = v;
        }
    }
    return out;
}

// Falls smoothly from 1 to 0 and is 0.5 at q = 0. Given (distance - radius) / width, it makes a
// disc with a soft edge.
double Soft(double q) {
    return 0.5 * std::erfc(q);
}

// An amount of 0 leaves the colour and 1 gives the target: 10 moved towards 210 by 0.25 becomes
// 60.
void Towards(Rgb& colour, const Rgb& target, double amount) {
    for (int c = 0; c < 3; ++c) {
        colour[c] += (target[c] - colour[c]) * amount;
    }
}

} // namespace

// Radii are in units of 1/128 of the image's side, so the ring keeps its proportions at any `n`;
// `e` is the size of one pixel in those units. A size of 0 or less empties the image.
void DrawRingImage(FloatImage& image, int n, double inner, double outer) {
    if (n <= 0) {
        image = {};
        return;
    }
    FloatImage out{n, n, 3, std::vector<float>(static_cast<size_t>(n) * n * 3)};
    const double e = 128.0 / n;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const double d = std::hypot(j + 0.5 - n / 2.0, i + 0.5 - n / 2.0) * e;
            // Each edge is a ramp one pixel wide with its middle on the radius. At n = 512, where
            // `e` is 0.25, an inner radius of 32.5 gives 0.5 at that distance and 1 from 32.625
            // on.
            const double a = std::clamp(0.5 + (d - inner) / e, 0.0, 1.0);
            const double b = std::clamp(0.5 + (outer - d) / e, 0.0, 1.0);
            const double c = a * b;
            float* px = out.pixels.data() + (static_cast<size_t>(i) * n + j) * 3;
            px[0] = static_cast<float>(10 + 245 * c);
            px[1] = static_cast<float>(10 + 98 * c);
            px[2] = static_cast<float>(10 - 10 * c);
        }
    }
    image = std::move(out);
}

void PaintCircleSymbolTexture(std::vector<u8>& out) {
    FloatImage ring;
    // At this size a unit is 4 pixels, so the ring runs from 130 to 148 pixels from the centre.
    DrawRingImage(ring, kSide, 32.5, 37);
    out.clear();
    EncodeMipChain(out, ring, kLevels, false);
}

void PaintXboxBImage(FloatImage& image) {
    const std::vector<float> b = Blur(LetterCoverage());
    FloatImage out{kSide, kSide, 3, std::vector<float>(kSide * kSide * 3)};
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const double dx = x + 0.5 - 256;
            const double dy = y + 0.5 - 256;
            const double d = std::hypot(dx, dy);
            // Darkens the face outwards: the factor is held at 1.2 near the centre, is 0.85 at
            // 212.48 pixels and reaches its floor of 0.6 in the corners.
            const double k = std::clamp(1.25 - 0.4 * d / 212.48, 0.6, 1.2);
            Rgb colour{8 * k, 9 * k, 8 * k};
            // The extrusion: copies stepping towards the letter, the far ones darker.
            for (int j = 0; j < 20; ++j) {
                // `i` runs from 40 down to 2, so the first copy lies 5.5 pixels right and 8.5 down
                // and the last about a quarter and half a pixel away. Painting the far ones first
                // lets the nearer, brighter ones cover them.
                const int i = 40 - 2 * j;
                const double s = Bilinear(b.data(), kSide, kSide, x - 0.55 * i / 4, y - 0.85 * i / 4);
                const double f = 0.24 + 0.46 * j / 19;
                Towards(colour, {222 * f, 40 * f, 36 * f}, s);
            }
            // The front is lighter towards the top: the factor is 1.098 at dy = -212.48 and 0.858
            // at +212.48.
            const double shade = 1.05 - 0.12 * (dy / 212.48 + 0.6);
            Towards(colour, {std::min(222 * shade, 255.0), std::min(40 * shade, 255.0), std::min(36 * shade, 255.0)},
                    b[static_cast<size_t>(y) * kSide + x]);
            // One soft disc minus another leaves a crescent. The difference is negative where the
            // second is stronger, so it is clamped before it is used as a blend amount.
            const double gloss_a = Soft((std::hypot(x + 0.5 - 266.624, y + 0.5 - 251.7504) - 195.4816) / 33.941125);
            const double gloss_b = Soft((std::hypot(x + 0.5 - 183.7568, y + 0.5 - 319.744) - 208.2304) / 56.568542);
            const double h = std::clamp(gloss_a - gloss_b, 0.0, 1.0);
            const double g = 1 - 0.6 * std::clamp(dy / 212.48 + 0.2, 0.0, 1.0);
            Towards(colour, {215, 220, 215}, 0.12 * h * g);
            // The second disc is smaller and sits 6.3744 pixels further right, which leaves a thin
            // band on the left. The factor in `dx` is 0 unless a pixel is more than 21.248 pixels
            // left of the centre.
            const double rim_c = Soft((d - 201.856) / 8.485281);
            const double rim_d = Soft((std::hypot(x + 0.5 - 262.3744, dy) - 195.4816) / 8.485281);
            const double w2 =
                std::clamp(rim_c - rim_d, 0.0, 1.0) * std::clamp(-0.1 - dx / 212.48, 0.0, 1.0) * 1.6 * 0.096;
            Towards(colour, {235, 235, 235}, w2);
            float* px = out.pixels.data() + (static_cast<size_t>(y) * kSide + x) * 3;
            for (int c = 0; c < 3; ++c) {
                px[c] = static_cast<float>(std::clamp(colour[c], 0.0, 255.0));
            }
        }
    }
    image = std::move(out);
}

void PaintXboxBTexture(std::vector<u8>& out) {
    FloatImage image;
    PaintXboxBImage(image);
    out.clear();
    EncodeMipChain(out, image, kLevels, false);
}

} // namespace Zeph::PromptModels
