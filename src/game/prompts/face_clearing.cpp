/*
 * Rebuilds button faces from a BC1 atlas with their bright central markings painted out, and
 * returns RGB pixels without changing the atlas. ClearButtonFaces validates its input, then runs
 * Analyse on every rectangle before the first Rebuild. Analyse decodes a face, masks the marking
 * and adds samples of clean surface grain to a library shared by all rectangles. Rebuild fills the
 * masked area smoothly, adds a glow and noise, lays grain from the library over it and blends the
 * result into the decoded pixels. Randomness comes from a seed based on the rectangle's index, so
 * equal input repeats the same choices.
 */
#include "game/prompts/face_clearing.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "game/prompts/block_codec.h"
#include "game/prompts/pixel_math.h"

namespace Zeph::PromptModels {

namespace {

// Odd, so a window has a centre pixel. Rebuild repeats the half size as the literals 5 and 5.5,
// which must change together with this value.
constexpr s32 kPatch = 11;
using GrainPatch = std::array<float, kPatch * kPatch * 3>;

// Xorshift generator; a state of zero would stay zero for good, so the seed must not be zero.
u32 Step(u32& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// What phase 1 learns about one rectangle and phase 2 rebuilds from.
struct Face {
    s32 w = 0;
    s32 h = 0;
    std::vector<float> colour; // RGB floats of the decoded pixels
    // Distance from the centre in fractions of the rectangle's sides: 0.5 at the middle of an
    // edge, about 0.71 in a corner. In a rectangle that is not square, equal radii form an
    // ellipse.
    std::vector<float> radius;
    // 1 where the pixel belongs to the legend or its grown margin and is to be replaced.
    std::vector<u8> mask;
};

// Any one of the four tests is enough. (50, 25, 20) passes because 25 exceeds 0.4 × 50, (60, 5, 5)
// because its blue is below 11, while (50, 10, 20) counts as plain face.
bool IsLegend(const float* c) {
    const float r = c[0];
    const float g = c[1];
    const float b = c[2];
    return r > 88.0f || g > 31.0f || (r > 40.0f && g > 0.4f * r) || (r > 54.0f && b < 11.0f);
}

Face Analyse(const u8* atlas, s32 width, const FaceRect& rect, std::vector<GrainPatch>& library) {
    Face f;
    f.w = rect.x1 - rect.x0;
    f.h = rect.y1 - rect.y0;
    const s32 w = f.w;
    const s32 h = f.h;
    const size_t n = static_cast<size_t>(w) * h;
    f.colour.resize(n * 3);
    f.radius.resize(n);
    f.mask.resize(n);
    const s32 blocks_across = std::max(1, (width + 3) / 4);
    for (s32 by = rect.y0 / 4; by <= (rect.y1 - 1) / 4; ++by) {
        for (s32 bx = rect.x0 / 4; bx <= (rect.x1 - 1) / 4; ++bx) {
            u8 texels[48];
            // Rectangles need not line up with blocks, so whole blocks are decoded and the texels
            // outside the rectangle dropped below.
            DecodeBc1Block(atlas + (static_cast<size_t>(by) * blocks_across + bx) * 8, false, texels);
            for (s32 t = 0; t < 16; ++t) {
                const s32 x = bx * 4 + t % 4 - rect.x0;
                const s32 y = by * 4 + t / 4 - rect.y0;
                if (x >= 0 && x < w && y >= 0 && y < h) {
                    for (int ch = 0; ch < 3; ++ch) {
                        f.colour[(static_cast<size_t>(y) * w + x) * 3 + ch] = texels[t * 3 + ch];
                    }
                }
            }
        }
    }
    for (s32 y = 0; y < h; ++y) {
        for (s32 x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(w) - 0.5f;
            const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(h) - 0.5f;
            f.radius[i] = std::hypot(u, v);
            // The radius limit keeps bright pixels near the rim out of the initial mask.
            f.mask[i] = f.radius[i] < 0.39f && IsLegend(&f.colour[i * 3]) ? 1 : 0;
        }
    }
    // Each pass grows the mask by one pixel in all eight directions, six in total, which takes in
    // the soft edges of the legend. A separate buffer is needed: growing in place would spread a
    // pixel along the whole row in one pass.
    for (int pass = 0; pass < 6; ++pass) {
        std::vector<u8> grown(n, 0);
        for (s32 y = 0; y < h; ++y) {
            for (s32 x = 0; x < w; ++x) {
                u8 any = 0;
                for (s32 dy = -1; dy <= 1 && !any; ++dy) {
                    for (s32 dx = -1; dx <= 1 && !any; ++dx) {
                        const s32 sx = std::clamp(x + dx, 0, w - 1);
                        const s32 sy = std::clamp(y + dy, 0, h - 1);
                        any = f.mask[static_cast<size_t>(sy) * w + sx];
                    }
                }
                grown[static_cast<size_t>(y) * w + x] = any;
            }
        }
        f.mask.swap(grown);
    }

    // Local mean of the face around the legend, and the grain as the deviation from it.
    std::array<Plane, 3> c{Plane(w, h), Plane(w, h), Plane(w, h)};
    Plane k(w, h);
    for (size_t i = 0; i < n; ++i) {
        // Masked pixels get weight 0, and the weights are smoothed exactly like the colours.
        // Dividing the two gives a mean of the unmasked pixels only: a smoothed colour of 30 over
        // a weight of 0.5 means 60, where 30 alone would be too dark.
        const float keep = 1.0f - f.mask[i];
        for (int ch = 0; ch < 3; ++ch) {
            c[ch].v[i] = f.colour[i * 3 + ch] * keep;
        }
        k.v[i] = keep;
    }
    for (int ch = 0; ch < 3; ++ch) {
        c[ch] = Smooth(c[ch], 45);
    }
    k = Smooth(k, 45);
    std::vector<float> grain(n * 3, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        if (f.mask[i] == 0) {
            for (int ch = 0; ch < 3; ++ch) {
                // The lower bound avoids a division by zero where no unmasked pixel contributes.
                grain[i * 3 + ch] = f.colour[i * 3 + ch] - c[ch].v[i] / std::max(0.0001f, k.v[i]);
            }
        }
    }

    const s32 half = kPatch / 2;
    // Starting half a patch in keeps each window inside the rectangle; a side shorter than 11
    // pixels yields no samples.
    for (s32 cy = half; cy < h - half; ++cy) {
        for (s32 cx = half; cx < w - half; ++cx) {
            if (!(f.radius[static_cast<size_t>(cy) * w + cx] < 0.36f)) {
                continue;
            }
            bool clean = true;
            double sum = 0.0;
            double squares = 0.0;
            for (s32 j = -half; j <= half && clean; ++j) {
                for (s32 i = -half; i <= half; ++i) {
                    const size_t p = static_cast<size_t>(cy + j) * w + (cx + i);
                    // One masked or outlying pixel rejects the whole window, so neither legend nor
                    // rim gets into the library.
                    if (f.mask[p] != 0 || !(f.radius[p] < 0.36f)) {
                        clean = false;
                        break;
                    }
                    const double red = grain[p * 3];
                    sum += red;
                    squares += red * red;
                }
            }
            if (!clean) {
                continue;
            }
            // The variance, mean square minus squared mean, is taken from red alone; green and
            // blue are copied with it, so the channels of a sample stay matched.
            const double m = sum / (kPatch * kPatch);
            const double q = squares / (kPatch * kPatch);
            // Only windows with visible grain: a standard deviation above 3.5 levels.
            if (q - m * m > 12.25) {
                GrainPatch patch;
                for (s32 j = 0; j < kPatch; ++j) {
                    for (s32 i = 0; i < kPatch; ++i) {
                        const size_t p = static_cast<size_t>(cy - half + j) * w + (cx - half + i);
                        for (int ch = 0; ch < 3; ++ch) {
                            patch[(static_cast<size_t>(j) * kPatch + i) * 3 + ch] = grain[p * 3 + ch];
                        }
                    }
                }
                // Overlapping windows are all kept, at 363 floats or 1452 bytes each, so the
                // library's memory grows with the clean area of every rectangle.
                library.push_back(patch);
            }
        }
    }
    return f;
}

// Patch (row, column) for window pixel (row i, column j) under orientation o and the mirror flag.
std::pair<s32, s32> PatchPixel(u32 o, bool mirror, s32 i, s32 j) {
    constexpr s32 e = kPatch - 1;
    switch (o) {
    case 0:
        return mirror ? std::pair{i, e - j} : std::pair{i, j};
    case 1:
        return mirror ? std::pair{e - j, e - i} : std::pair{e - j, i};
    case 2:
        return mirror ? std::pair{e - i, j} : std::pair{e - i, e - j};
    default:
        return mirror ? std::pair{j, i} : std::pair{j, e - i};
    }
}

std::vector<u8> Rebuild(const Face& f, size_t index, const std::vector<GrainPatch>& library) {
    const s32 w = f.w;
    const s32 h = f.h;
    const size_t n = static_cast<size_t>(w) * h;
    double face_sum[3] = {0, 0, 0};
    size_t face_count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (f.mask[i] == 0 && f.radius[i] < 0.32f) {
            for (int ch = 0; ch < 3; ++ch) {
                face_sum[ch] += f.colour[i * 3 + ch];
            }
            ++face_count;
        }
    }
    std::array<Plane, 3> filled{Plane(w, h), Plane(w, h), Plane(w, h)};
    for (int ch = 0; ch < 3; ++ch) {
        // The mean of the unmasked inner face is the starting guess for the fill, or 0 if there is
        // no such pixel.
        const float face = face_count != 0 ? static_cast<float>(face_sum[ch] / static_cast<double>(face_count)) : 0.0f;
        for (size_t i = 0; i < n; ++i) {
            filled[ch].v[i] = f.mask[i] != 0 ? face : f.colour[i * 3 + ch];
        }
        // `next` starts as a full copy because the passes write only masked pixels; after each
        // swap the unmasked ones must still hold their decoded colours, which the fill grows
        // inward from.
        Plane next = filled[ch];
        for (int pass = 0; pass < 200; ++pass) {
            for (s32 y = 0; y < h; ++y) {
                for (s32 x = 0; x < w; ++x) {
                    if (f.mask[static_cast<size_t>(y) * w + x] != 0) {
                        next.at(x, y) = filled[ch].Avg4(x, y);
                    }
                }
            }
            std::swap(filled[ch], next);
        }
    }

    // The first rectangle gets seed 101. The two noise fields and the grain draws then consume
    // this one state in turn, so changing their order or grid sizes changes everything drawn after
    // them.
    u32 state = static_cast<u32>(101 * (index + 1));
    const std::vector<float> coarse = ValueNoise(state, 7, w, h);
    const std::vector<float> fine = ValueNoise(state, 13, w, h);
    for (size_t i = 0; i < n; ++i) {
        const float p = 0.65f * coarse[i] + 0.35f * fine[i];
        const float r = f.radius[i] / 0.29f;
        // A glow that is strongest at the centre and gone at radius 0.29. There red gains 22 +
        // 18p, which is 4 to 40 levels as the noise p runs from -1 to 1.
        const float o = std::clamp(1.0f - r * r, 0.0f, 1.0f);
        filled[0].v[i] += (22.0f + 18.0f * p) * o;
        filled[1].v[i] += (7.5f + 6.0f * p) * o;
        filled[2].v[i] += (5.5f + 4.5f * p) * o;
    }

    std::vector<float> grain(n * 3, 0.0f);
    std::vector<float> weight_sum(n, 0.0f);
    // 37 is the smallest side that leaves one centre between the margins of 18. The library must
    // not be empty because its size is the divisor of the draw below; without grain the fill stays
    // smooth.
    if (w >= 37 && h >= 37 && !library.empty()) {
        float kernel[kPatch][kPatch];
        for (s32 i = 0; i < kPatch; ++i) {
            for (s32 j = 0; j < kPatch; ++j) {
                const float s = std::clamp(
                    1.0f - std::hypot(static_cast<float>(i - 5), static_cast<float>(j - 5)) / 5.5f, 0.0f, 1.0f);
                // A smooth falloff from 1 at the centre to about 0.02 at distance 5 and 0 in the
                // corners. With centres 4 pixels apart, neighbouring patches overlap and hide
                // their seams.
                kernel[i][j] = s * s * (3.0f - 2.0f * s);
            }
        }
        for (s32 y = 18; y < h - 18; y += 4) {
            for (s32 x = 18; x < w - 18; x += 4) {
                if (f.radius[static_cast<size_t>(y) * w + x] > 0.39f) {
                    continue;
                }
                const u32 draw = Step(state);
                const GrainPatch& patch = library[draw % library.size()];
                // Orientation and mirror use bits 16 to 18 of the same draw, so each patch costs a
                // single step of the generator.
                const u32 o = (draw >> 16) & 3;
                const bool mirror = (draw & 0x40000) != 0;
                for (s32 i = 0; i < kPatch; ++i) {
                    for (s32 j = 0; j < kPatch; ++j) {
                        const auto [row, column] = PatchPixel(o, mirror, i, j);
                        const float wgt = kernel[i][j];
                        const size_t p = static_cast<size_t>(y - 5 + i) * w + (x - 5 + j);
                        const float* src = &patch[(static_cast<size_t>(row) * kPatch + column) * 3];
                        for (int ch = 0; ch < 3; ++ch) {
                            grain[p * 3 + ch] += wgt * src[ch];
                        }
                        // Squared weights are summed because variances of independent samples add
                        // with squared weights. Two patches at weight 0.5 give 0.5; dividing by
                        // its root restores the contrast that averaging would lose.
                        weight_sum[p] += wgt * wgt;
                    }
                }
            }
        }
    }

    Plane blend(w, h);
    for (size_t i = 0; i < n; ++i) {
        blend.v[i] = f.mask[i];
    }
    for (int pass = 0; pass < 4; ++pass) {
        Plane next(w, h);
        for (s32 y = 0; y < h; ++y) {
            for (s32 x = 0; x < w; ++x) {
                // The floor keeps masked pixels at 0.75 or more while the mask's edge softens, so
                // at most a quarter of the old legend's colour remains.
                const float floor = f.mask[static_cast<size_t>(y) * w + x] != 0 ? 0.75f : 0.0f;
                next.at(x, y) = std::max(floor, blend.Avg4(x, y));
            }
        }
        blend = std::move(next);
    }

    std::vector<u8> out(n * 3);
    for (size_t i = 0; i < n; ++i) {
        const float q = std::clamp(blend.v[i], 0.0f, 1.0f);
        const float r = f.radius[i] / 0.37f;
        // Grain strength falls from 1.55 at the centre to 0.9 at radius 0.37 and beyond. Where no
        // patch was laid the divisor is tiny, but the grain it scales is 0.
        const float gain = (0.9f + 0.65f * std::max(0.0f, 1.0f - r * r)) / std::sqrt(std::max(0.0001f, weight_sum[i]));
        for (int ch = 0; ch < 3; ++ch) {
            const float value =
                q * (gain * grain[i * 3 + ch] + filled[ch].v[i]) + (1.0f - q) * f.colour[i * 3 + ch];
            out[i * 3 + ch] = ToByte(value);
        }
    }
    return out;
}

} // namespace

// Fills a grid × grid lattice with random values from -1 to 1 and interpolates it bilinearly over
// the area. It advances the caller's state by grid × grid steps, or not at all when it returns
// empty for bad sizes.
std::vector<float> ValueNoise(u32& state, s32 grid, s32 width, s32 height) {
    if (grid < 2 || width <= 0 || height <= 0) {
        return {};
    }
    std::vector<float> cells(static_cast<size_t>(grid) * grid);
    for (float& c : cells) {
        c = static_cast<float>(Step(state) & 0xFFFFFF) / 16777215.0f * 2.0f - 1.0f;
    }
    const auto cell = [&](s32 y, s32 x) { return cells[static_cast<size_t>(y) * grid + x]; };
    std::vector<float> out(static_cast<size_t>(width) * height);
    const float span = static_cast<float>(grid - 1);
    for (s32 i = 0; i < height; ++i) {
        const float fy = (static_cast<float>(i) + 0.5f) / static_cast<float>(height) * span;
        // The cap keeps iy + 1 inside the lattice even if rounding carries fy up to the last line.
        // For grid 7 and height 60, the last row gives 59.5 / 60 × 6 = 5.95, so iy is 5.
        const s32 iy = std::min(grid - 2, static_cast<s32>(fy));
        const float ty = fy - static_cast<float>(iy);
        for (s32 j = 0; j < width; ++j) {
            const float fx = (static_cast<float>(j) + 0.5f) / static_cast<float>(width) * span;
            const s32 ix = std::min(grid - 2, static_cast<s32>(fx));
            const float tx = fx - static_cast<float>(ix);
            const float top = (1.0f - tx) * cell(iy, ix) + tx * cell(iy, ix + 1);
            const float bottom = (1.0f - tx) * cell(iy + 1, ix) + tx * cell(iy + 1, ix + 1);
            out[static_cast<size_t>(i) * width + j] = (1.0f - ty) * top + ty * bottom;
        }
    }
    return out;
}

std::vector<std::vector<u8>> ClearButtonFaces(const u8* atlas, size_t atlas_size, s32 width, s32 height,
                                              const FaceRect* rects, size_t rect_count) {
    // Bytes of the top level at 8 per block: 10×5 pixels take 3 × 2 × 8 = 48. Negative sides are
    // raised to 0 first, so they cannot turn into huge unsigned counts.
    const u64 level0 = static_cast<u64>(std::max(1, (std::max(width, 0) + 3) / 4)) *
                       static_cast<u64>(std::max(1, (std::max(height, 0) + 3) / 4)) * 8;
    if (rect_count == 0 || atlas == nullptr || atlas_size < level0) {
        return {};
    }
    // All rectangles are checked before any is decoded, and one bad rectangle empties the whole
    // result, so callers never get a partial list.
    for (size_t r = 0; r < rect_count; ++r) {
        const FaceRect& rect = rects[r];
        if (rect.x0 < 0 || rect.y0 < 0 || rect.x1 > width || rect.y1 > height || rect.x1 <= rect.x0 ||
            rect.y1 <= rect.y0) {
            return {};
        }
    }
    std::vector<GrainPatch> library;
    std::vector<Face> faces;
    faces.reserve(rect_count);
    for (size_t r = 0; r < rect_count; ++r) {
        // The library must be complete before the first Rebuild, which lets a face with little
        // clean surface borrow grain from the others.
        faces.push_back(Analyse(atlas, width, rects[r], library));
    }
    std::vector<std::vector<u8>> out;
    out.reserve(rect_count);
    for (size_t r = 0; r < rect_count; ++r) {
        // Results keep the order of the rectangles, and r also seeds the noise, so reordering them
        // changes the pixels.
        out.push_back(Rebuild(faces[r], r, library));
    }
    return out;
}

} // namespace Zeph::PromptModels
