/*
 * Checks the repainting of the four face buttons in a BC1 atlas, with either rendered key labels
 * or built-in letters, and the block decoder used to look at the result. Most tests feed in a
 * plain white atlas, so any other colour in a painted patch comes from the new disc or its ink.
 * Patches are examined before encoding where exact bytes matter, and after encoding only within a
 * tolerance. One test recomputes the expected pixels from the letter outlines with a slow,
 * separate method.
 */
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "game/prompts/block_codec.h"
#include "game/prompts/letter_outlines.h"
#include "game/prompts/relabel.h"
#include "image_file.h"

namespace {

using namespace Zeph::PromptModels;

constexpr u32 kWidth = 2048;
constexpr u32 kHeight = 1024;

// A chain of `levels` levels whose every block is `block`.
std::vector<u8> Atlas(u32 levels, const Bc1Block& block, u32 width = kWidth, u32 height = kHeight) {
    std::vector<u8> chain(MipChainSize(width, height, levels, false));
    // A BC1 block is 8 bytes for 4 × 4 texels, so the chain is filled block by block across all
    // levels.
    for (size_t i = 0; i < chain.size(); i += 8) {
        std::copy(block.begin(), block.end(), chain.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return chain;
}

// Both end points pure white, so every texel decodes to (255, 255, 255).
Bc1Block White() {
    // Equal end points select BC1's three-colour mode, in which index 3 means black; the indices
    // are all 0, which picks the first end point.
    return {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
}

// Takes atlas coordinates and turns them into an offset in the patch, which covers just the
// button's rectangle with 3 bytes per pixel. The point must lie inside that rectangle, as nothing
// checks it.
const u8* Pixel(const std::vector<u8>& patch, int row, u32 x, u32 y) {
    const FaceButtonRegion& r = kFaceButtonRegions[row];
    return patch.data() + ((y - r.y0) * static_cast<size_t>(r.x1 - r.x0) + (x - r.x0)) * 3;
}

// A renderer whose coverage image is zero throughout, for tests that need a label renderer but no
// ink.
LabelRenderer Blank() {
    return [](std::vector<u8>& out, std::string_view, s32 w, s32 h, double, double, double) {
        out.assign(static_cast<size_t>(w) * h, 0);
    };
}

TEST(RelabelFaceButtons, AcceptsOnlyTheAtlasChain) {
    struct Case {
        const char* name;
        u32 width, height, levels;
        s64 extra;
        bool accepted;
    } cases[] = {
        {"one level", kWidth, kHeight, 1, 0, true},
        {"two levels", kWidth, kHeight, 2, 0, true},
        {"a byte more", kWidth, kHeight, 1, 1, false},
        {"a byte less", kWidth, kHeight, 2, -1, false},
        {"narrower than the buttons", 2020, kHeight, 1, 0, false},
        {"lower than the buttons", kWidth, 420, 1, 0, false},
        {"no levels", kWidth, kHeight, 0, 0, false},
    };
    EXPECT_EQ(MipChainSize(kWidth, kHeight, 1, false), 1048576u);
    // The second level of 1024 × 512 adds 262,144 bytes to the first level's 1,048,576.
    EXPECT_EQ(MipChainSize(kWidth, kHeight, 2, false), 1310720u);
    const std::string_view labels[4] = {"", "", "", ""};
    for (const Case& c : cases) {
        std::vector<u8> chain = Atlas(c.levels, White(), c.width, c.height);
        // The sum is done in signed arithmetic so that an extra of -1 takes a byte off.
        chain.resize(static_cast<size_t>(static_cast<s64>(chain.size()) + c.extra), 0);
        // The output starts out filled, so a refused chain passes only if the old bytes are
        // cleared.
        std::vector<u8> out{1, 2, 3};
        RelabelFaceButtons(out, chain.data(), chain.size(), c.width, c.height, c.levels, labels, 4, Blank());
        EXPECT_EQ(out.size(), c.accepted ? chain.size() : 0u) << c.name;
    }
}

TEST(RelabelFaceButtons, KeyboardDiscsFadeIntoTheArt) {
    const std::vector<u8> chain = Atlas(1, White());
    const std::string_view labels[4] = {"", "Space", "", ""};
    std::vector<std::string> asked;
    const LabelRenderer render = [&](std::vector<u8>& out, std::string_view label, s32 w, s32 h, double a, double b,
                                     double c) {
        // Records each request as text; std::to_string prints doubles with six decimals, hence
        // 0.560000 in the expected string.
        asked.push_back(std::string(label) + "/" + std::to_string(w) + "x" + std::to_string(h) + "/" +
                        std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c));
        // Ink over the whole image for a named key.
        out.assign(static_cast<size_t>(w) * h, label.empty() ? 0 : 255);
    };
    const auto painted = PaintFaceButtons(chain.data(), kWidth, labels, 4, render);
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[1], "Space/128x128/0.560000,0.720000,0.640000");

    // Row 0 centre (1704.5, 110.5): 78, about 81.5 and 85 pixels to the right.
    struct Case {
        u32 x, y;
        double want;
        // Zero demands the exact byte. Only the point on the fade, where the mix is not exactly
        // half, is given a margin.
        double tolerance;
    } cases[] = {
        {1704, 110, 16, 0},      // the centre
        {1782, 110, 16, 0},      // 78: the disc alone
        {1785, 119, 135.5, 1},   // (81, 9), 81.498 out: an even mix of 16 and 255
        {1789, 110, 255, 0},     // 85: the art alone
        {1795, 199, 255, 0},     // the rectangle's corner
    };
    // Distances run from the disc's centre to the pixel's centre: pixel 1782 has its centre at
    // 1782.5, which is 78 from 1704.5 and the last distance with no art mixed in.
    for (const Case& c : cases) {
        const u8* p = Pixel(painted[0], 0, c.x, c.y);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(p[k], c.want, c.tolerance) << c.x << "," << c.y;
        }
    }
    // A named key: its ink inside radius 76, none from there on.
    const FaceButtonRegion& b = kFaceButtonRegions[1];
    const u8* ink = Pixel(painted[1], 1, static_cast<u32>(b.centreX), static_cast<u32>(b.centreY));
    EXPECT_EQ(ink[0], 250);
    EXPECT_EQ(ink[1], 245);
    EXPECT_EQ(ink[2], 229);
    // Rounding down leaves the pixel's centre between 76 and 77 from the disc's centre: beyond the
    // ink, but short of 78 where the art begins to show.
    const u8* beyond = Pixel(painted[1], 1, static_cast<u32>(b.centreX + 76.5f), static_cast<u32>(b.centreY));
    EXPECT_EQ(beyond[0], 16);
}

TEST(RelabelFaceButtons, XboxLetters) {
    const std::vector<u8> chain = Atlas(1, White());
    // With no labels and no renderer, the built-in letters are painted.
    const auto painted = PaintFaceButtons(chain.data(), kWidth, nullptr, 0, nullptr);
    // Row 0 is the A: its crossbar (letter point about (100, 125)), its hole (100, 89) and above it.
    const u8* bar = Pixel(painted[0], 0, 1704, 131);
    EXPECT_EQ(bar[0], 113);
    EXPECT_EQ(bar[1], 222);
    EXPECT_EQ(bar[2], 61);
    for (auto [x, y] : {std::pair<u32, u32>{1704, 101}, {1704, 50}}) {
        const u8* p = Pixel(painted[0], 0, x, y);
        EXPECT_EQ(p[0], 16) << x << "," << y;
        EXPECT_EQ(p[1], 16) << x << "," << y;
    }
    // The letter's edge is anti-aliased: some pixels lie between the ground and the letter colour.
    int partial = 0;
    for (u32 x = 1616; x < 1796; ++x) {
        const u8 g = Pixel(painted[0], 0, x, 131)[1];
        partial += g > 20 && g < 215 ? 1 : 0;
    }
    EXPECT_GE(partial, 2);
    for (int n = 0; n < 4; ++n) {
        const FaceButtonRegion& r = kFaceButtonRegions[n];
        Zeph::FloatImage image{r.x1 - r.x0, r.y1 - r.y0, 3, std::vector<float>(painted[n].begin(), painted[n].end())};
        TestImages::WritePng(std::string("prompt_face_button_") + r.letter + ".png", image);
    }

    std::vector<u8> out;
    RelabelFaceButtons(out, chain.data(), chain.size(), kWidth, kHeight, 1, nullptr, 0, nullptr);
    std::vector<u8> pixels;
    DecodeBlockRegion(pixels, out.data(), kWidth, 0, 1700, 128, 1708, 136);
    // Row 3, column 4 of the 8 × 8 cut-out is atlas pixel (1704, 131), the crossbar again; + 1
    // selects green. The margin of 8 allows for the loss in BC1 encoding.
    EXPECT_NEAR(pixels[(3 * 8 + 4) * 3 + 1], 222, 8);
    EXPECT_NE(out, chain);
}

// The letter test one sub-sample at a time, as the rule reads: the last outline whose even-odd
// test holds the point must be the first one.
bool InsideLetter(const Outline& outline, double px, double py) {
    // Stays -1 when no outline holds the point, which then counts as outside.
    int last = -1;
    for (size_t o = 0; o < outline.size(); ++o) {
        const Contour& c = outline[o];
        int crossings = 0;
        for (size_t i = 0; i < c.size(); ++i) {
            const Point2& p = c[i];
            // The modulo joins the last point to the first, so the contour is closed.
            const Point2& q = c[(i + 1) % c.size()];
            // An edge counts only if exactly one of its ends lies below the point's row. A corner
            // on the row is therefore not counted twice, and a level edge fails before the
            // division by q.y - p.y, which would be zero. The rest counts crossings to the right
            // of the point.
            if ((p.y > py) != (q.y > py) && p.x + (py - p.y) * (q.x - p.x) / (q.y - p.y) > px) {
                ++crossings;
            }
        }
        if (crossings % 2 == 1) {
            last = static_cast<int>(o);
        }
    }
    // In the hole of the A the point lies in the outer outline and in a later one too, so the last
    // index is not 0 and the point is not ink.
    return last == 0;
}

TEST(RelabelFaceButtons, LetterCoverageMatchesPointByPoint) {
    const std::vector<u8> chain = Atlas(1, White());
    const auto painted = PaintFaceButtons(chain.data(), kWidth, nullptr, 0, nullptr);
    for (int n = 0; n < 4; ++n) {
        const FaceButtonRegion& r = kFaceButtonRegions[n];
        const Outline outline = LetterOutline(r.letter, 16);
        // Every seventh row keeps the time down, as each pixel costs 64 tests against the whole
        // outline.
        for (u32 y = r.y0; y < r.y1; y += 7) {
            for (u32 x = r.x0; x < r.x1; ++x) {
                const float dx = static_cast<float>(x) + 0.5f - r.centreX;
                const float dy = static_cast<float>(y) + 0.5f - r.centreY;
                const float d = std::sqrt(dx * dx + dy * dy);
                int inside = 0;
                for (int j = 0; j < 8; ++j) {
                    for (int i = 0; i < 8; ++i) {
                        // Samples sit at the middle of an 8 × 8 grid in the pixel. Letter space
                        // has its centre at (100, 100), and one letter unit is 0.84 pixels.
                        inside += InsideLetter(outline, 100 + (x + (i + 0.5) / 8 - r.centreX) / 0.84,
                                               100 + (y + (j + 0.5) / 8 - r.centreY) / 0.84);
                    }
                }
                const double f = inside / 64.0;
                const double t = std::clamp((static_cast<double>(d) - 78.0) / 7.0, 0.0, 1.0);
                // A smooth step from the disc at 78 to the art at 85: at 81.5, t is 0.5 and so is
                // s. The outer limit is tested on the float distance.
                const double s = d >= 85.0f ? 1.0 : t * t * (3 - 2 * t);
                const u8 ink[3] = {r.red, r.green, r.blue};
                const u8* p = Pixel(painted[n], n, x, y);
                for (int k = 0; k < 3; ++k) {
                    // The ink is mixed with the ground value 16 by coverage first, and the result
                    // then fades into the white art. Since equality is exact, the painter has to
                    // round as nearbyint does, which takes halves to even by default.
                    const double want = std::nearbyint((1 - s) * ((1 - f) * 16 + f * ink[k]) + s * 255);
                    ASSERT_EQ(p[k], want) << r.letter << " " << x << "," << y << " #" << k;
                }
            }
        }
    }
}

TEST(DecodeBlockRegion, StoresOnlyTheRectangle) {
    // One block repeated: columns white, black, two thirds and one third grey.
    const Bc1Block block{0xFF, 0xFF, 0x00, 0x00, 0xE4, 0xE4, 0xE4, 0xE4};
    const std::vector<u8> chain = Atlas(1, block);
    std::vector<u8> out;
    // The rectangle starts at column 1617, the second of its block, and ends inside the next
    // block. The expected values therefore begin with black and run on into the following block's
    // white and black.
    DecodeBlockRegion(out, chain.data(), kWidth, 0, 1617, 24, 1622, 26);
    ASSERT_EQ(out.size(), 5u * 2 * 3);
    const u8 want[5] = {0, 170, 85, 255, 0};
    for (int row = 0; row < 2; ++row) {
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(out[(row * 5 + i) * 3], want[i]) << i;
        }
    }
    // Equal left and right edges make an empty rectangle, which must also drop the 30 bytes of the
    // previous decode.
    DecodeBlockRegion(out, chain.data(), kWidth, 1, 5, 5, 5, 9);
    EXPECT_TRUE(out.empty());
}

} // namespace
