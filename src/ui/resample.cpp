/*
 * Scales float images in two passes, first along the rows into an intermediate image and then down
 * its columns. For one axis, Taps works out which source samples an output sample reads and with
 * what weights, so ResampleImage itself only multiplies and adds. The kernel comes with its
 * support, the distance past which it counts as zero, and the two must fit together. Nothing is
 * kept between calls.
 */
#include "ui/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Zeph {

namespace {

double Sinc(double u) {
    // The quotient below is 0/0 at the centre, where its limit is 1.
    if (u == 0.0) {
        return 1.0;
    }
    const double p = std::numbers::pi * u;
    return std::sin(p) / p;
}

// One output sample's source span and normalised weights along one axis.
struct Tap {
    s32 first = 0;
    std::vector<float> weights;
};

// Both sizes must be positive, as each ends up in a divisor. Spans are in source pixels, whose
// centres lie at s + 0.5. Going from 8 samples to 4 with support 3 gives scale 0.5, stretch 2 and
// radius 6; output 0 then has its centre at 1.0 and reads samples 0 to 7 after clamping.
std::vector<Tap> Taps(s32 source_size, s32 target_size, ResampleKernel kernel, double support) {
    const double scale = static_cast<double>(target_size) / source_size;
    // Shrinking stretches the kernel over the source so that it also filters.
    const double stretch = scale < 1.0 ? 1.0 / scale : 1.0;
    const double radius = support * stretch;
    std::vector<Tap> taps(static_cast<size_t>(target_size));
    for (s32 i = 0; i < target_size; ++i) {
        const double centre = (i + 0.5) / scale;
        const s32 lo = std::max<s32>(0, static_cast<s32>(std::floor(centre - radius)));
        const s32 hi = std::min<s32>(source_size - 1, static_cast<s32>(std::ceil(centre + radius)));
        Tap& tap = taps[static_cast<size_t>(i)];
        tap.first = lo;
        double sum = 0.0;
        std::vector<double> w;
        for (s32 s = lo; s <= hi; ++s) {
            const double v = kernel((s + 0.5 - centre) / stretch);
            w.push_back(v);
            sum += v;
        }
        if (sum == 0.0) {
            // A kernel that vanishes on every tap: take the nearest source sample.
            w.assign(w.size(), 0.0);
            const s32 nearest = std::clamp<s32>(static_cast<s32>(centre), lo, hi);
            w[static_cast<size_t>(nearest - lo)] = 1.0;
            sum = 1.0;
        }
        // Dividing by the sum makes the weights add up to 1, so a flat area keeps its value even
        // at the borders, where clamping cuts off part of the kernel.
        for (double v : w) {
            tap.weights.push_back(static_cast<float>(v / sum));
        }
    }
    return taps;
}

} // namespace

double Lanczos3Kernel(double x) {
    if (std::abs(x) >= 3.0) {
        return 0.0;
    }
    return Sinc(x) * Sinc(x / 3.0);
}

FloatImage ResampleImage(const FloatImage& source, s32 target_width, s32 target_height, ResampleKernel kernel,
                         double support) {
    FloatImage out;
    // Must come before Taps, which divides by the sizes, and before the row pointers are formed. A
    // sample vector longer than needed is accepted and its tail ignored.
    if (source.width <= 0 || source.height <= 0 || source.channels <= 0 || target_width <= 0 || target_height <= 0 ||
        source.samples.size() < static_cast<size_t>(source.width) * source.height * source.channels) {
        return out;
    }
    const s32 c = source.channels;
    const auto tx = Taps(source.width, target_width, kernel, support);
    const auto ty = Taps(source.height, target_height, kernel, support);

    // Horizontal pass into a target_width × source.height image, then the vertical one.
    std::vector<float> mid(static_cast<size_t>(target_width) * source.height * c, 0.0f);
    for (s32 y = 0; y < source.height; ++y) {
        const float* row = source.samples.data() + static_cast<size_t>(y) * source.width * c;
        float* dst = mid.data() + static_cast<size_t>(y) * target_width * c;
        for (s32 x = 0; x < target_width; ++x) {
            const Tap& tap = tx[static_cast<size_t>(x)];
            for (size_t k = 0; k < tap.weights.size(); ++k) {
                const float* px = row + static_cast<size_t>(tap.first + static_cast<s32>(k)) * c;
                for (s32 ch = 0; ch < c; ++ch) {
                    dst[x * c + ch] += tap.weights[k] * px[ch];
                }
            }
        }
    }
    out.width = target_width;
    out.height = target_height;
    out.channels = c;
    // Zero-filled because the pass below adds into it.
    out.samples.assign(static_cast<size_t>(target_width) * target_height * c, 0.0f);
    for (s32 y = 0; y < target_height; ++y) {
        const Tap& tap = ty[static_cast<size_t>(y)];
        float* dst = out.samples.data() + static_cast<size_t>(y) * target_width * c;
        for (size_t k = 0; k < tap.weights.size(); ++k) {
            const float* src = mid.data() + static_cast<size_t>(tap.first + static_cast<s32>(k)) * target_width * c;
            const float w = tap.weights[k];
            for (s32 i = 0; i < target_width * c; ++i) {
                dst[i] += w * src[i];
            }
        }
    }
    return out;
}

} // namespace Zeph
