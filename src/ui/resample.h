#pragma once
// Separable image resampling over float samples, shared by every image the overlay shrinks.
#include <vector>

#include "orbis/common/types.h"

namespace Zeph {

struct FloatImage {
    s32 width = 0;
    s32 height = 0;
    s32 channels = 0;
    std::vector<float> samples; // rows top to bottom, channels interleaved
};

using ResampleKernel = double (*)(double x);

// sinc(x)·sinc(x/3) inside |x| < 3, else 0.
double Lanczos3Kernel(double x);

// Resamples `source` to target_width × target_height with the kernel's weights (normalised per
// output sample); widened when shrinking so every source pixel contributes. An empty source or
// target gives an empty image.
FloatImage ResampleImage(const FloatImage& source, s32 target_width, s32 target_height, ResampleKernel kernel,
                         double support);

} // namespace Zeph
