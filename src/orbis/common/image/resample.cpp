/*
 * Resizes an interleaved float image one axis at a time. ResampleWeights turns a kernel and two
 * lengths into one list of taps per output sample. ResampleImage builds one set for columns and
 * one for rows, runs the horizontal pass into an intermediate image of the new width and old
 * height, and runs the vertical pass from there into the result. The passes do no bounds checks of
 * their own and rely on ResampleWeights having clipped each span to the source.
 */
#include "orbis/common/image/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Zeph {

namespace {

// At t = 0 this would be 0/0, a NaN, so Lanczos3 answers x = 0 itself.
double Sinc(double t) {
    const double p = std::numbers::pi * t;
    return std::sin(p) / p;
}

// The sign tests come first so that no negative value becomes a huge size_t, and width times
// height is taken in size_t because it can overflow s32.
bool Valid(const FloatImage& image) {
    return image.width > 0 && image.height > 0 && image.channels > 0 &&
           image.pixels.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height) *
                                      static_cast<size_t>(image.channels);
}

// One pass along rows: `count` lines of `in_length` samples, each sample `C` interleaved values
// `step` values apart; output lines of rows.size() samples. C = 0 means `channels` at run time.
template <int C>
void Pass(const float* in, float* out, size_t lines, size_t in_line, size_t out_line, size_t in_step,
          size_t out_step, const std::vector<WeightRow>& rows, int channels) {
    const int c = C != 0 ? C : channels;
    std::vector<double> acc(static_cast<size_t>(c));
    for (size_t line = 0; line < lines; ++line) {
        const float* src = in + line * in_line;
        float* dst = out + line * out_line;
        for (size_t i = 0; i < rows.size(); ++i) {
            const WeightRow& row = rows[i];
            std::fill(acc.begin(), acc.end(), 0.0);
            // A row without taps may have first equal to the line length; s then points one past
            // the line, is not read, and the output sample is 0.
            const float* s = src + static_cast<size_t>(row.first) * in_step;
            for (double w : row.weights) {
                for (int ch = 0; ch < c; ++ch) {
                    acc[static_cast<size_t>(ch)] += w * static_cast<double>(s[ch]);
                }
                s += in_step;
            }
            float* d = dst + i * out_step;
            for (int ch = 0; ch < c; ++ch) {
                d[ch] = static_cast<float>(acc[static_cast<size_t>(ch)]);
            }
        }
    }
}

// Vertical pass: output row y sums whole source rows, so it runs along rows for cache reuse;
// each value still adds its taps in order, as a per-sample loop would.
void VerticalPass(const float* in, float* out, size_t row_values, const std::vector<WeightRow>& rows) {
    std::vector<double> acc(row_values);
    for (size_t y = 0; y < rows.size(); ++y) {
        const WeightRow& row = rows[y];
        std::fill(acc.begin(), acc.end(), 0.0);
        const float* s = in + static_cast<size_t>(row.first) * row_values;
        for (double w : row.weights) {
            for (size_t i = 0; i < row_values; ++i) {
                acc[i] += w * static_cast<double>(s[i]);
            }
            s += row_values;
        }
        float* d = out + y * row_values;
        for (size_t i = 0; i < row_values; ++i) {
            d[i] = static_cast<float>(acc[i]);
        }
    }
}

// Both steps are one pixel, so taps move from pixel to pixel and channels never mix.
void HorizontalPass(const FloatImage& source, float* out, s32 width, const std::vector<WeightRow>& rows) {
    const size_t c = static_cast<size_t>(source.channels);
    const size_t lines = static_cast<size_t>(source.height);
    const size_t in_line = static_cast<size_t>(source.width) * c;
    const size_t out_line = static_cast<size_t>(width) * c;
    switch (source.channels) {
    case 1:
        return Pass<1>(source.pixels.data(), out, lines, in_line, out_line, c, c, rows, 1);
    case 3:
        return Pass<3>(source.pixels.data(), out, lines, in_line, out_line, c, c, rows, 3);
    case 4:
        return Pass<4>(source.pixels.data(), out, lines, in_line, out_line, c, c, rows, 4);
    default:
        return Pass<0>(source.pixels.data(), out, lines, in_line, out_line, c, c, rows, source.channels);
    }
}

} // namespace

// The result is negative in places, about -0.135 at x = 1.5, so resampled values can fall below 0
// or above 255.
double Lanczos3(double x) {
    if (x == 0.0) {
        return 1.0;
    }
    if (std::abs(x) >= 3.0) {
        return 0.0;
    }
    return Sinc(x) * Sinc(x / 3.0);
}

std::vector<WeightRow> ResampleWeights(const ResampleKernel& kernel, s32 source_length, s32 target_length) {
    std::vector<WeightRow> rows;
    if (source_length <= 0 || target_length <= 0 || kernel.function == nullptr) {
        return rows;
    }
    const double scale = static_cast<double>(source_length) / target_length;
    // Shrinking widens the kernel by the scale; enlarging keeps its own width. With radius 3,
    // going from 8 samples to 4 gives scale 2 and support 6: output 0 has centre 1, and its span
    // -4..7 is clipped to samples 0 to 6.
    const double stretch = std::max(1.0, scale);
    const double support = kernel.radius * stretch;
    rows.resize(static_cast<size_t>(target_length));
    for (s32 i = 0; i < target_length; ++i) {
        // Samples sit at half positions, so at scale 2 output 0 lies at 1.0, midway between source
        // samples 0 and 1.
        const double centre = scale * (i + 0.5);
        // Truncation toward zero, in 64 bits so that a huge radius cannot overflow the cast.
        const s64 first = std::max<s64>(0, static_cast<s64>(std::clamp(centre - support + 0.5, -1e18, 1e18)));
        const s64 last =
            std::min<s64>(source_length, static_cast<s64>(std::clamp(centre + support + 0.5, -1e18, 1e18)));
        WeightRow& row = rows[static_cast<size_t>(i)];
        row.first = static_cast<s32>(std::min<s64>(first, source_length));
        double sum = 0.0;
        for (s64 j = first; j < last; ++j) {
            const double w = kernel.function((static_cast<double>(j) - centre + 0.5) / stretch);
            row.weights.push_back(w);
            sum += w;
        }
        // Dividing by the sum keeps a flat area flat, also at the edges where taps were clipped
        // away. A zero sum leaves the weights as they are.
        if (sum != 0.0) {
            for (double& w : row.weights) {
                w /= sum;
            }
        }
    }
    return rows;
}

FloatImage ResampleImage(const FloatImage& source, s32 width, s32 height, const ResampleKernel& kernel) {
    if (!Valid(source) || width <= 0 || height <= 0) {
        return {};
    }
    // Tested before the kernel is looked at, so an unchanged size gives a copy even with a null
    // kernel function.
    if (width == source.width && height == source.height) {
        return source;
    }
    const auto columns = ResampleWeights(kernel, source.width, width);
    const auto rows = ResampleWeights(kernel, source.height, height);
    // Both lengths are positive here, so only a null kernel function leads to this return.
    if (columns.empty() || rows.empty()) {
        return {};
    }
    const size_t c = static_cast<size_t>(source.channels);
    std::vector<float> mid(static_cast<size_t>(width) * static_cast<size_t>(source.height) * c);
    HorizontalPass(source, mid.data(), width, columns);

    FloatImage out;
    out.width = width;
    out.height = height;
    out.channels = source.channels;
    out.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * c);
    VerticalPass(mid.data(), out.pixels.data(), static_cast<size_t>(width) * c, rows);
    return out;
}

} // namespace Zeph
