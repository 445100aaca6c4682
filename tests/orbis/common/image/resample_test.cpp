#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "orbis/common/image/resample.h"

namespace {

using Zeph::FloatImage;
using Zeph::ResampleKernel;

int kernel_calls = 0;
double CountingLanczos(double x) {
    ++kernel_calls;
    return Zeph::Lanczos3(x);
}
double Zero(double) {
    return 0.0;
}
double Triangle(double x) {
    return std::max(0.0, 1.0 - std::abs(x));
}

FloatImage Ramp(int w, int h, int c) {
    FloatImage image{w, h, c, std::vector<float>(static_cast<size_t>(w) * h * c)};
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        image.pixels[i] = static_cast<float>((i * 37) % 256);
    }
    return image;
}

TEST(Resample, SameSizeIsAnExactCopyWithoutTheKernel) {
    const FloatImage image = Ramp(7, 5, 3);
    kernel_calls = 0;
    const FloatImage out = Zeph::ResampleImage(image, 7, 5, {&CountingLanczos, 3.0});
    EXPECT_EQ(kernel_calls, 0);
    EXPECT_EQ(out.width, 7);
    EXPECT_EQ(out.height, 5);
    EXPECT_EQ(out.channels, 3);
    EXPECT_EQ(out.pixels, image.pixels);
}

TEST(Resample, WeightRowsFollowTheTapRule) {
    // Shrinking 256 to 1 stretches the kernel to a support of 768: one row over every sample.
    const auto one = Zeph::ResampleWeights({&Zeph::Lanczos3, 3.0}, 256, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].first, 0);
    ASSERT_EQ(one[0].weights.size(), 256u);
    EXPECT_NEAR(std::accumulate(one[0].weights.begin(), one[0].weights.end(), 0.0), 1.0, 1e-12);

    // Growing 16 times with radius 2: at most 4 taps, fewer at the edges, each row normalised.
    const auto up = Zeph::ResampleWeights({&Triangle, 2.0}, 8, 128);
    ASSERT_EQ(up.size(), 128u);
    for (const auto& row : up) {
        EXPECT_LE(row.weights.size(), 4u);
        EXPECT_NEAR(std::accumulate(row.weights.begin(), row.weights.end(), 0.0), 1.0, 1e-12);
    }
    EXPECT_LT(up.front().weights.size(), 4u);
    EXPECT_LT(up.back().weights.size(), 4u);
    // Target 0 of 8→128: centre 0.03125, span [trunc(-1.46875), trunc(2.53125)) clipped to [0, 2).
    EXPECT_EQ(up[0].first, 0);
    EXPECT_EQ(up[0].weights.size(), 2u);

    // A row whose taps sum to 0 is kept as it is, not replaced by a nearest sample.
    const auto zero = Zeph::ResampleWeights({&Zero, 1.0}, 4, 2);
    for (const auto& row : zero) {
        for (double w : row.weights) {
            EXPECT_EQ(w, 0.0);
        }
    }
    const FloatImage out = Zeph::ResampleImage(Ramp(4, 4, 1), 2, 2, {&Zero, 1.0});
    EXPECT_EQ(out.pixels, std::vector<float>(4, 0.0f));
}

TEST(Resample, HeightOnlyRunsAnIdentityHorizontalPassAndDoesNotClamp) {
    // A hard edge: Lanczos rings below 0 and above 255, which the resampler leaves to its callers.
    FloatImage edge{4, 8, 1, std::vector<float>(32, 0.0f)};
    for (int y = 4; y < 8; ++y) {
        for (int x = 0; x < 4; ++x) {
            edge.pixels[static_cast<size_t>(y) * 4 + x] = 255.0f;
        }
    }
    const FloatImage out = Zeph::ResampleImage(edge, 4, 32, {&Zeph::Lanczos3, 3.0});
    ASSERT_EQ(out.pixels.size(), 4u * 32);
    float lo = 0;
    float hi = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 1; x < 4; ++x) {
            // Every column equal: the horizontal pass at scale 1 changed nothing.
            EXPECT_NEAR(out.pixels[static_cast<size_t>(y) * 4 + x], out.pixels[static_cast<size_t>(y) * 4], 1e-3);
        }
        lo = std::min(lo, out.pixels[static_cast<size_t>(y) * 4]);
        hi = std::max(hi, out.pixels[static_cast<size_t>(y) * 4]);
    }
    EXPECT_LT(lo, 0.0f);
    EXPECT_GT(hi, 255.0f);
}

TEST(Resample, UnusableInputGivesAnEmptyImage) {
    const FloatImage image = Ramp(4, 4, 2);
    FloatImage short_pixels = image;
    short_pixels.pixels.pop_back();
    struct Case {
        FloatImage source;
        int w;
        int h;
    } cases[] = {{image, 0, 4}, {image, 4, -1}, {short_pixels, 2, 2}, {FloatImage{}, 2, 2}};
    for (const Case& c : cases) {
        EXPECT_TRUE(Zeph::ResampleImage(c.source, c.w, c.h, {&Zeph::Lanczos3, 3.0}).pixels.empty());
    }
}

} // namespace
