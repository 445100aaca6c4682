#pragma once
// Float images on the byte scale and a separable resampler with a pluggable kernel.
#include <vector>

#include "orbis/common/types.h"

namespace Zeph {

struct FloatImage {
    s32 width = 0;
    s32 height = 0;
    s32 channels = 0;
    std::vector<float> pixels; // rows top to bottom, channels interleaved, values 0..255 (not clamped)
};

// A kernel and the radius outside which it is zero.
struct ResampleKernel {
    double (*function)(double x) = nullptr;
    double radius = 0.0;
};

// The taps of one output sample along one axis.
struct WeightRow {
    s32 first = 0;
    std::vector<double> weights;
};

// sinc(x)·sinc(x/3) inside |x| < 3, 1 at 0, else 0; used with radius 3.
double Lanczos3(double x);

// One row per target sample: the span runs from trunc(centre - support + 0.5) to
// trunc(centre + support + 0.5), clipped to the source, and is normalised unless it sums to 0.
std::vector<WeightRow> ResampleWeights(const ResampleKernel& kernel, s32 source_length, s32 target_length);

// Horizontal then vertical pass, accumulated in double. The same size gives an exact copy; a
// non-positive size or a pixel count that does not match the dimensions gives an empty image.
FloatImage ResampleImage(const FloatImage& source, s32 width, s32 height, const ResampleKernel& kernel);

} // namespace Zeph
