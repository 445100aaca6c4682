#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/prompts/block_codec.h"
#include "game/prompts/prompt_textures.h"
#include "game/prompts/relabel.h"
#include "image_file.h"

namespace {

using namespace Zeph::PromptModels;

const float* PixelAt(const Zeph::FloatImage& image, int x, int y) {
    return image.pixels.data() + (static_cast<size_t>(y) * image.width + x) * 3;
}

TEST(PromptTextures, RingImage) {
    Zeph::FloatImage ring;
    DrawRingImage(ring, 0, 43, 49);
    EXPECT_EQ(ring.width, 0);
    EXPECT_EQ(ring.height, 0);
    EXPECT_TRUE(ring.pixels.empty());

    DrawRingImage(ring, 128, 43, 49);
    ASSERT_EQ(ring.pixels.size(), 128u * 128 * 3);
    struct Case {
        int x, y;
        float r, g, b;
    } cases[] = {
        {64 + 45, 63, 255, 108, 0}, // 45.5 from the centre
        {63 - 45, 64, 255, 108, 0},
        {64 + 9, 64, 10, 10, 10},   // 9.5
        {64, 64 + 60, 10, 10, 10},  // outside
    };
    for (const Case& c : cases) {
        const float* p = PixelAt(ring, c.x, c.y);
        EXPECT_FLOAT_EQ(p[0], c.r) << c.x << "," << c.y;
        EXPECT_FLOAT_EQ(p[1], c.g) << c.x << "," << c.y;
        EXPECT_FLOAT_EQ(p[2], c.b) << c.x << "," << c.y;
    }
    // (42.5, 6.5) from the centre lies 42.994 out: half way up the inner ramp.
    const float* edge = PixelAt(ring, 64 + 42, 64 + 6);
    EXPECT_NEAR((edge[0] - 10) / 245, 0.5, 0.01);
    TestImages::WritePng("prompt_ring_128.png", ring);
}

TEST(PromptTextures, PaintedTextures) {
    const u64 ten_levels = MipChainSize(512, 512, 10, false);
    std::vector<u8> circle;
    PaintCircleSymbolTexture(circle);
    EXPECT_EQ(circle.size(), ten_levels);
    // On the ring, 139 pixels right of the centre: orange after encoding too.
    std::vector<u8> px;
    DecodeBlockRegion(px, circle.data(), 512, 0, 256 + 139, 256, 256 + 140, 257);
    EXPECT_NEAR(px[0], 255, 8);
    EXPECT_NEAR(px[1], 108, 8);
    EXPECT_NEAR(px[2], 0, 8);

    std::vector<u8> b;
    PaintXboxBTexture(b);
    EXPECT_EQ(b.size(), ten_levels);

    Zeph::FloatImage image;
    PaintXboxBImage(image);
    ASSERT_EQ(image.pixels.size(), 512u * 512 * 3);
    for (auto [x, y] : {std::pair{0, 0}, {511, 0}, {0, 511}, {511, 511}}) {
        const float* p = PixelAt(image, x, y);
        EXPECT_FLOAT_EQ(p[0], 4.8f);
        EXPECT_FLOAT_EQ(p[1], 5.4f);
        EXPECT_FLOAT_EQ(p[2], 4.8f);
    }
    // The letter's face at the middle of its upper stem is red.
    const float* stem = PixelAt(image, 256 - 70, 256 - 60);
    EXPECT_GT(stem[0], 150.0f);
    EXPECT_LT(stem[1], 60.0f);
    // Away from the letter only the rim light pulls green towards red (the ground keeps green k
    // above red, the gloss raises it): it happens, and only left of -21.248.
    int rim = 0;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            const double dx = x + 0.5 - 256;
            const double dy = y + 0.5 - 256;
            const double d = std::hypot(dx, dy);
            if (d < 170) {
                continue;
            }
            const double k = std::clamp(1.25 - 0.4 * d / 212.48, 0.6, 1.2);
            const float* p = PixelAt(image, x, y);
            if (p[1] - p[0] < k - 1e-3) {
                ++rim;
                ASSERT_LT(dx, -21.248) << x << "," << y;
            }
        }
    }
    EXPECT_GT(rim, 100);
    TestImages::WritePng("prompt_xbox_b_512.png", image);
    Zeph::FloatImage ring;
    DrawRingImage(ring, 512, 32.5, 37);
    TestImages::WritePng("prompt_circle_512.png", ring);
}

} // namespace
