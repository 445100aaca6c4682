// Mip-chain encoding, shoulder labels and the letter outlines.
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "game/prompts/block_codec.h"
#include "game/prompts/letter_outlines.h"
#include "game/prompts/texture_routines.h"

namespace {

using namespace Zeph::PromptModels;

// Fills the image with a pattern whose neighbours differ in every direction, so that a swapped or
// repeated row or column shows up. Pixel (5, 2) in channel 1 is (200 + 50 + 60) % 256 = 54.
Zeph::FloatImage Gradient(int w, int h, int channels) {
    Zeph::FloatImage image{w, h, channels, std::vector<float>(static_cast<size_t>(w) * h * channels)};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < channels; ++c) {
                image.pixels[(static_cast<size_t>(y) * w + x) * channels + c] =
                    static_cast<float>((x * 40 + y * 25 + c * 60) % 256);
            }
        }
    }
    return image;
}

// 16 x 8 takes 4 x 2 blocks, 8 x 4 takes two and 4 x 2 takes one. These 11 blocks make 88 bytes at
// 8 bytes each, or 176 at the 16 bytes of a block with alpha.
TEST(TextureRoutines, MipChainsHaveTheLevelsOfAtLeastFourPixels) {
    const Zeph::FloatImage rgb = Gradient(16, 8, 3);
    struct Case {
        bool alpha;
        size_t bytes;
    } cases[] = {{false, 88}, {true, 176}};
    for (const Case& c : cases) {
        std::vector<u8> chain;
        EncodeMipChain(chain, rgb, 3, c.alpha);
        EXPECT_EQ(chain.size(), c.bytes);
        EXPECT_EQ(chain.size(), MipChainSize(16, 8, 3, c.alpha)) << "the 4 × 2 level is encoded as 4 × 4, one block";
        if (c.alpha) {
            // A BC3 block starts with its two alpha endpoints. The source has no alpha channel, so
            // both must be 255, fully opaque.
            for (size_t b = 0; b < chain.size(); b += 16) {
                EXPECT_EQ(chain[b], 255);
                EXPECT_EQ(chain[b + 1], 255);
            }
        }
    }
    // A 6 × 6 level: its second block column and row repeat pixel column and row 5.
    Zeph::FloatImage six = Gradient(6, 6, 3);
    std::vector<u8> chain;
    EncodeMipChain(chain, six, 1, false);
    ASSERT_EQ(chain.size(), 4u * 8);
    u8 texels[48];
    // The fourth block covers columns and rows 4 to 7, of which only 4 and 5 exist. Texel columns
    // and rows 2 and 3 must therefore equal column and row 1 of the block, in all three colour
    // bytes.
    DecodeBc1Block(chain.data() + 3 * 8, false, texels);
    for (int j = 0; j < 4; ++j) {
        for (int i = 2; i < 4; ++i) {
            EXPECT_EQ(std::memcmp(texels + (j * 4 + i) * 3, texels + (j * 4 + 1) * 3, 3), 0);
            EXPECT_EQ(std::memcmp(texels + (i * 4 + j) * 3, texels + (4 + j) * 3, 3), 0);
        }
    }
    // An image with one channel is refused, even though its size would fit.
    EXPECT_THROW(EncodeMipChain(chain, Gradient(4, 4, 1), 1, false), std::runtime_error);
}

// Two blocky letters drawn by hand: a bar at the bottom left and a bar on top.
GlyphMap HandGlyphs() {
    // Makes a glyph with ink at 255 on a ground of 0. The ink positions must lie inside w x h,
    // since they are written unchecked. The offset of -400 with a height of 400 puts the bottom
    // row of the bitmap on the baseline.
    const auto glyph = [](int w, int h, int y_offset, const std::vector<std::pair<int, int>>& ink) {
        Glyph g;
        g.width = w;
        g.height = h;
        g.pixels.assign(static_cast<size_t>(w) * h, 0.0f);
        for (auto [x, y] : ink) {
            g.pixels[static_cast<size_t>(y) * w + x] = 255.0f;
        }
        g.y_offset = y_offset;
        g.advance = w + 40;
        return g;
    };
    std::vector<std::pair<int, int>> lower;
    std::vector<std::pair<int, int>> upper;
    for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 300; ++x) {
            if (x < 80 || y > 320) {
                lower.emplace_back(x, y); // an L
            }
            if (y < 80 || (x > 110 && x < 190)) {
                upper.emplace_back(x, y); // a T
            }
        }
    }
    GlyphMap map;
    map['L'] = glyph(300, 400, -400, lower);
    map['R'] = glyph(300, 400, -400, lower);
    map['T'] = glyph(300, 400, -400, upper);
    map['B'] = glyph(300, 400, -400, upper); // the same bitmap as T: only the turn tells them apart
    return map;
}

// A trigger label is the bumper label turned by 180°, so pixel (x, y) of one must equal (255 - x,
// 255 - y) of the other. This works as a test because B and T share a bitmap, leaving the turn as
// the only difference between LB and LT.
TEST(TextureRoutines, TriggerLabelsAreTurnedAndBumperLabelsUpright) {
    const GlyphMap glyphs = HandGlyphs();
    Zeph::FloatImage bumper_image;
    for (const auto& [bumper, trigger] : {std::pair{"LB", "LT"}, std::pair{"RB", "RT"}}) {
        Zeph::FloatImage upright;
        Zeph::FloatImage turned;
        RenderShoulderLabel(upright, glyphs, bumper);
        RenderShoulderLabel(turned, glyphs, trigger);
        ASSERT_EQ(upright.width, 256);
        ASSERT_EQ(upright.height, 256);
        ASSERT_EQ(upright.channels, 3);
        for (int y = 0; y < 256; ++y) {
            for (int x = 0; x < 256; ++x) {
                // ASSERT rather than EXPECT, so that a wrong turn stops at the first pixel instead
                // of reporting thousands. The first channel stands for all three.
                ASSERT_EQ(turned.pixels[(static_cast<size_t>(y) * 256 + x) * 3],
                          upright.pixels[(static_cast<size_t>(255 - y) * 256 + (255 - x)) * 3])
                    << trigger << " at " << x << "," << y;
            }
        }
        bumper_image = upright;
    }
    // Upright: the ink sits on rows 206 - 400 · 51/370 ≈ 151 down to 206.
    float ink_top = 0;
    // Row 100 lies above the ink and must hold only the background level 7; row 200 crosses the
    // letters and must reach full 255.
    float ink_bottom = 0;
    for (int x = 0; x < 256; ++x) {
        ink_top = std::max(ink_top, bumper_image.pixels[(static_cast<size_t>(100) * 256 + x) * 3]);
        ink_bottom = std::max(ink_bottom, bumper_image.pixels[(static_cast<size_t>(200) * 256 + x) * 3]);
    }
    EXPECT_EQ(ink_top, 7.0f);
    EXPECT_EQ(ink_bottom, 255.0f);
    EXPECT_EQ(bumper_image.pixels[0], 7.0f);
    // A letter the map lacks fails with the same text on every standard library.
    try {
        // The L is in the map and the X is not, so the failure comes from the second letter.
        RenderShoulderLabel(bumper_image, glyphs, "LX");
        ADD_FAILURE() << "no failure for a letter without a glyph";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
}

// With 16 steps a curve adds 16 points. The outer contour of the B has two curves and 3 further
// points, 2 * 16 + 3 = 35, and each hole has one curve, 16 + 3 = 19. The '1' at 4 steps follows
// the same sums: 2 * 4 + 3 = 11 and 4 + 3 = 7.
TEST(LetterOutlines, PointCountsAndTheBsCurves) {
    struct Case {
        char letter;
        int steps;
        std::vector<size_t> points;
    } cases[] = {
        {'B', 16, {35, 19, 19}}, {'b', 16, {35, 19, 19}}, {'1', 4, {11, 7, 7}},
        {'Y', 16, {9}},          {'X', 3, {12}},          {'A', 16, {8, 3}},
    };
    for (const Case& c : cases) {
        const Outline o = LetterOutline(c.letter, c.steps);
        // The loop below indexes points by contour, so the counts have to agree first.
        ASSERT_EQ(o.size(), c.points.size()) << c.letter;
        for (size_t k = 0; k < o.size(); ++k) {
            EXPECT_EQ(o[k].size(), c.points[k]) << c.letter << " contour " << k;
            // 64 / 0.496 is about 129, so a coordinate may lie up to 129 units either side of 100
            // before it leaves the icon.
            for (const Point2& p : o[k]) {
                // Mapped onto a 128-pixel icon, every letter stays inside it.
                EXPECT_GE((p.x - 100) * 0.496 + 64, 0);
                EXPECT_LE((p.x - 100) * 0.496 + 64, 128);
                EXPECT_GE((p.y - 100) * 0.496 + 64, 0);
                EXPECT_LE((p.y - 100) * 0.496 + 64, 128);
            }
        }
    }
    // A curve ends exactly on its end point: the first curve of the B at (124, 96).
    const Outline b = LetterOutline('B', 16);
    // Compared exactly, so the last step of a curve may not carry rounding from the steps before
    // it. Points 2 to 17 are the first curve, and the second ends the contour at 34.
    EXPECT_EQ(b[0][17], (Point2{124, 96}));
    EXPECT_EQ(b[0][34], (Point2{59, 163}));
    EXPECT_NE(b[1][2], (Point2{100, 56}));
}

} // namespace
