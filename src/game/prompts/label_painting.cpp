/*
 * Relights the pixels under a legend mask in a copy of the image. The mask is turned into a height
 * field, from the distance to the stroke's edge, and the slope of that field gives each pixel a
 * normal to shade with. Blurred, shifted and grown copies of the same mask supply shadow, outline
 * and glow for the surroundings. All planes are finished before the last loop, which blends them
 * per pixel.
 */
#include "game/prompts/label_painting.h"

#include <algorithm>
#include <cmath>

#include "game/prompts/pixel_math.h"

namespace Zeph::PromptModels {

std::vector<u8> PaintLabel(const u8* image, size_t image_size, const u8* mask, size_t mask_size, s32 w, s32 h) {
    std::vector<u8> out(image, image + image_size);
    if (w <= 0 || h <= 0) {
        return out;
    }
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    // Dividing image_size avoids an overflow in n * 3. Ink means a mask byte of 26 or more, the
    // same 0.1 threshold as in the row search below.
    if (image_size / 3 < n || mask_size < n ||
        !std::any_of(mask, mask + n, [](u8 m) { return m > 0.1f * 255.0f; })) {
        return out;
    }
    const Plane a_plane = [&] {
        Plane p(w, h);
        for (size_t i = 0; i < n; ++i) {
            p.v[i] = mask[i] / 255.0f;
        }
        return p;
    }();
    const Plane& A = a_plane;
    // First and last row with ink; the colour gradient runs between them, not over the whole cell.
    s32 r0 = -1;
    s32 r1 = -1;
    for (s32 y = 0; y < h; ++y) {
        for (s32 x = 0; x < w; ++x) {
            if (A.at(x, y) > 0.1f) {
                r0 = r0 < 0 ? y : r0;
                r1 = y;
                break;
            }
        }
    }
    if (r0 < 0) {
        return out;
    }

    // Chamfer distance inside the legend, two sweeps.
    Plane D(w, h);
    // Ink starts at a value far above real distances, so the first neighbour with a smaller one
    // replaces it.
    for (size_t i = 0; i < n; ++i) {
        D.v[i] = A.v[i] > 0.35f ? 1000000.0f : 0.0f;
    }
    if (w > 2 && h > 2) {
        for (s32 y = 1; y <= h - 2; ++y) {
            for (s32 x = 1; x <= w - 2; ++x) {
                if (A.at(x, y) > 0.35f) {
                    // This sweep carries distances from the left and above, the second from the
                    // right and below. A long upright stroke five pixels wide ends as 1, 2, 3, 2,
                    // 1.
                    D.at(x, y) = std::min({D.at(x, y), D.at(x - 1, y) + 1.0f, D.at(x, y - 1) + 1.0f,
                                           D.at(x - 1, y - 1) + 1.4142f, D.at(x + 1, y - 1) + 1.4142f});
                }
            }
        }
        for (s32 y = h - 2; y >= 1; --y) {
            for (s32 x = w - 2; x >= 1; --x) {
                if (A.at(x, y) > 0.35f) {
                    D.at(x, y) = std::min({D.at(x, y), D.at(x + 1, y) + 1.0f, D.at(x, y + 1) + 1.0f,
                                           D.at(x + 1, y + 1) + 1.4142f, D.at(x - 1, y + 1) + 1.4142f});
                }
            }
        }
    }
    Plane H(w, h);
    for (size_t i = 0; i < n; ++i) {
        const float c = A.v[i];
        // Coverage adds a fraction to the whole steps, so soft edges slope gently: distance 1 with
        // coverage 0.6 gives 1.25.
        H.v[i] = c > 0.35f ? D.v[i] + std::clamp(c - 0.35f, 0.0f, 0.65f) : std::max(c - 0.1f, 0.0f);
    }
    const Plane Hs = Smooth(H, 2);
    Plane S(w, h);
    if (w > 2 && h > 3) {
        for (s32 y = 3; y < h; ++y) {
            for (s32 x = 2; x < w; ++x) {
                // The shadow falls 2 pixels to the right and 3 down.
                S.at(x, y) = A.at(x - 2, y - 3);
            }
        }
    }
    S = Smooth(S, 3);
    const Plane O = Grow(A, 2);
    const Plane G = Smooth(A, 18);

    const float span = static_cast<float>(std::max(r1 - r0, 1));
    for (s32 y = 0; y < h; ++y) {
        const float v = std::clamp(static_cast<float>(y - r0) / span, 0.0f, 1.0f);
        const float base[3] = {248.0f - 25.0f * v, 180.0f - 125.0f * v, 22.0f - 19.0f * v};
        for (s32 x = 0; x < w; ++x) {
            const float c = A.at(x, y);
            const float gx = (Hs.clamped(x + 1, y) - Hs.clamped(x - 1, y)) / 2.0f;
            const float gy = (Hs.clamped(x, y + 1) - Hs.clamped(x, y - 1)) / 2.0f;
            // The small term avoids dividing by zero where the field is flat.
            const float len = std::hypot(gx, gy) + 0.0001f;
            // Tilt fades from full at the edge to none at height 4.5, so the middle of a thick
            // stroke faces the viewer.
            const float f = std::clamp(1.0f - H.at(x, y) / 4.5f, 0.0f, 1.0f);
            const float nx = gx / len * f;
            const float ny = gy / len * f;
            // nx and ny point uphill, towards the stroke's middle, so right and lower edges come
            // out bright, left and upper ones dark.
            const float light = -0.5f * nx - 0.78f * ny + 0.38f * std::sqrt(std::max(1.0f - nx * nx - ny * ny, 0.0f));
            const float spec = std::pow(std::clamp(light - 0.3f, 0.0f, 1.0f), 1.8f);
            const float t = std::clamp(0.35f * std::clamp((H.at(x, y) - 1.5f) / 3.5f, 0.0f, 1.0f) + 1.45f * light,
                                       -0.65f, 1.1f);
            const float legend[3] = {std::clamp(base[0] + 30.0f * t + 42.0f * spec, 110.0f, 255.0f),
                                     std::clamp(base[1] + 65.0f * t + 78.0f * spec, 22.0f, 248.0f),
                                     std::clamp(base[2] + 26.0f * t + 55.0f * spec, 0.0f, 175.0f)};
            // Full outline alone leaves 0.415 of the background; full shadow would leave 0.064 and
            // is held at 0.12.
            const float k = std::clamp(1.0f - 0.78f * std::max(0.75f * O.at(x, y), 1.2f * S.at(x, y)), 0.12f, 1.0f);
            const float glow[3] = {32.0f, 16.0f, 2.0f};
            u8* px = out.data() + (static_cast<size_t>(y) * w + x) * 3;
            for (int ch = 0; ch < 3; ++ch) {
                const float value = (1.0f - c) * k * (px[ch] + glow[ch] * G.at(x, y)) + c * legend[ch];
                px[ch] = ToByte(value);
            }
        }
    }
    return out;
}

} // namespace Zeph::PromptModels
