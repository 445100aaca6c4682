#pragma once
// Float planes and the neighbour passes shared by the button-face routines.
#include <algorithm>
#include <cmath>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::PromptModels {

// Rounds to the nearest integer, ties to even, and clamps to a byte; NaN gives 0.
inline u8 ToByte(double v) {
    const double r = std::nearbyint(v);
    return r >= 255.0 ? 255 : r > 0.0 ? static_cast<u8>(r) : 0;
}

// Bilinear in a w × h plane whose texel k sits at coordinate k; texels outside count as zero.
template <typename T>
double Bilinear(const T* plane, s32 w, s32 h, double x, double y) {
    const double fx = std::floor(x);
    const double fy = std::floor(y);
    const double tx = x - fx;
    const double ty = y - fy;
    const auto at = [&](double px, double py) -> double {
        if (px < 0 || py < 0 || px >= w || py >= h) {
            return 0.0;
        }
        return plane[static_cast<size_t>(py) * static_cast<size_t>(w) + static_cast<size_t>(px)];
    };
    return (at(fx, fy) * (1 - tx) + at(fx + 1, fy) * tx) * (1 - ty) +
           (at(fx, fy + 1) * (1 - tx) + at(fx + 1, fy + 1) * tx) * ty;
}

struct Plane {
    s32 w = 0;
    s32 h = 0;
    std::vector<float> v;

    Plane() = default;
    Plane(s32 width, s32 height) : w(width), h(height), v(static_cast<size_t>(width) * height, 0.0f) {}
    float& at(s32 x, s32 y) { return v[static_cast<size_t>(y) * w + x]; }
    float at(s32 x, s32 y) const { return v[static_cast<size_t>(y) * w + x]; }
    float clamped(s32 x, s32 y) const { return at(std::clamp(x, 0, w - 1), std::clamp(y, 0, h - 1)); }
    // Mean of the four neighbours (up, down, left, right), coordinates clamped; the centre is left out.
    float Avg4(s32 x, s32 y) const {
        return (clamped(x, y - 1) + clamped(x, y + 1) + clamped(x - 1, y) + clamped(x + 1, y)) / 4.0f;
    }
};

// `passes` times every value becomes step(mean of its neighbours, its value) of the previous pass.
template <typename Step>
Plane NeighbourPasses(const Plane& p, int passes, Step step) {
    Plane cur = p;
    Plane next(p.w, p.h);
    for (int i = 0; i < passes; ++i) {
        for (s32 y = 0; y < p.h; ++y) {
            for (s32 x = 0; x < p.w; ++x) {
                next.at(x, y) = step(cur.Avg4(x, y), cur.at(x, y));
            }
        }
        std::swap(cur, next);
    }
    return cur;
}

inline Plane Smooth(const Plane& p, int passes) {
    return NeighbourPasses(p, passes, [](float mean, float) { return mean; });
}

// Like Smooth, but a value never drops below its previous one.
inline Plane Grow(const Plane& p, int passes) {
    return NeighbourPasses(p, passes, [](float mean, float value) { return std::max(mean, value); });
}

} // namespace Zeph::PromptModels
