// Label painting and button face clearing on small synthetic cells.
#include <array>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "game/prompts/block_codec.h"
#include "game/prompts/face_clearing.h"
#include "game/prompts/label_painting.h"

namespace {

using namespace Zeph::PromptModels;

// Both bounds are inclusive and must lie within 0 to 255 for the cast to keep the value. The fixed
// seed gives the same bytes on each call.
std::vector<u8> Noise(size_t n, u32 seed, int lo, int hi) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<u8> v(n);
    for (u8& b : v) {
        b = static_cast<u8>(d(rng));
    }
    return v;
}

// A legend: a filled rectangle of full ink.
std::vector<u8> BarMask(int w, int h, int x0, int y0, int x1, int y1) {
    std::vector<u8> m(static_cast<size_t>(w) * h, 0);
    // x1 and y1 are exclusive: BarMask(16, 8, 4, 2, 12, 6) inks columns 4 to 11 of rows 2 to 5, 32
    // pixels in all.
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            m[static_cast<size_t>(y) * w + x] = 255;
        }
    }
    return m;
}

TEST(LabelPainting, NoInkOrAShortMaskGivesTheImageBack) {
    const std::vector<u8> image = Noise(16 * 8 * 3 + 5, 1, 0, 255); // with trailing bytes
    const std::vector<u8> faint(16 * 8, 25);                         // never above 0.1 × 255
    const std::vector<u8> bar = BarMask(16, 8, 4, 2, 12, 6);
    EXPECT_EQ(PaintLabel(image.data(), image.size(), faint.data(), faint.size(), 16, 8), image);
    // The mask has 127 bytes for a cell of 128 pixels.
    EXPECT_EQ(PaintLabel(image.data(), image.size(), bar.data(), bar.size() - 1, 16, 8), image);
    // Here the image is the short one, 383 bytes where the cell needs 384, and it comes back at
    // its own length without padding.
    EXPECT_EQ(PaintLabel(image.data(), 16 * 8 * 3 - 1, bar.data(), bar.size(), 16, 8),
              std::vector<u8>(image.begin(), image.begin() + 16 * 8 * 3 - 1));
    EXPECT_EQ(PaintLabel(image.data(), image.size(), bar.data(), bar.size(), 0, 8), image);
}

TEST(LabelPainting, InkTakesTheLegendColoursAndFarPixelsKeepTheirs) {
    const int w = 48;
    const int h = 40;
    const std::vector<u8> image = Noise(static_cast<size_t>(w) * h * 3 + 2, 2, 0, 255);
    // Ink covers columns 4 to 13 and rows 4 to 11, in the top left of the cell, which leaves the
    // bottom right corner for the untouched pixels checked below.
    const std::vector<u8> mask = BarMask(w, h, 4, 4, 14, 12);
    const std::vector<u8> out = PaintLabel(image.data(), image.size(), mask.data(), mask.size(), w, h);
    ASSERT_EQ(out.size(), image.size());
    // The cell takes 48 × 40 × 3 = 5760 bytes and the image has two more.
    EXPECT_EQ(out[out.size() - 1], image[image.size() - 1]) << "bytes past the cell are copied";
    bool changed = false;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = (static_cast<size_t>(y) * w + x) * 3;
            if (mask[static_cast<size_t>(y) * w + x] == 255) {
                // The shading varies from pixel to pixel, so the checks are bounds per channel
                // rather than exact colours.
                EXPECT_GE(out[i], 110);
                EXPECT_GE(out[i + 1], 22);
                EXPECT_LE(out[i + 1], 248);
                EXPECT_LE(out[i + 2], 175);
            }
            // The nearest such pixel, (40, 32), is 27 columns and 21 rows from the ink's corner at
            // (13, 11), about 34 pixels away.
            if (x >= 40 && y >= 32) { // beyond the glow's reach
                EXPECT_EQ(out[i], image[i]);
                EXPECT_EQ(out[i + 1], image[i + 1]);
                EXPECT_EQ(out[i + 2], image[i + 2]);
            }
            // One differing red byte is enough. It rules out an unpainted copy, which could pass
            // the far-pixel checks.
            changed |= out[i] != image[i];
        }
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(PaintLabel(image.data(), image.size(), mask.data(), mask.size(), w, h), out) << "same input, same bytes";
}

TEST(LabelPainting, NarrowCellsArePaintedFlat) {
    // With W = 2 the distance sweep is skipped: every inked pixel keeps a height near 10^6 and has
    // no slope, so both pixels of a row get the same colour whatever lay beneath.
    const int h = 10;
    // The noise gives the two pixels of a row different backgrounds, so equal output shows that
    // none of it comes through.
    const std::vector<u8> image = Noise(2 * h * 3, 3, 0, 255);
    const std::vector<u8> mask(2 * h, 255);
    const std::vector<u8> out = PaintLabel(image.data(), image.size(), mask.data(), mask.size(), 2, h);
    for (int y = 0; y < h; ++y) {
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_EQ(out[(y * 2) * 3 + ch], out[(y * 2 + 1) * 3 + ch]) << y;
        }
    }
    // Index (h - 1) * 6 is the red byte of the left pixel in the last row, since a row of two
    // pixels takes six bytes.
    EXPECT_NE(out[0], out[(h - 1) * 6]) << "the base colour still runs from top to bottom";
    // A wider cell of the same ink is bevelled: the lit top edge differs from the middle.
    const std::vector<u8> wide_image(8 * h * 3, 0);
    const std::vector<u8> wide_mask = BarMask(8, h, 1, 1, 7, 9);
    const std::vector<u8> wide = PaintLabel(wide_image.data(), wide_image.size(), wide_mask.data(), wide_mask.size(), 8, h);
    // Compares the red of pixel (3, 1), in the top inked row, with that of pixel (1, 2), in the
    // leftmost inked column one row down.
    EXPECT_NE(wide[(1 * 8 + 3) * 3], wide[(2 * 8 + 1) * 3]);
}

// A BC1 atlas of w × h holding `pixels` (RGB); every block encoded on its own.
std::vector<u8> Atlas(const std::vector<u8>& pixels, int w, int h) {
    std::vector<u8> atlas;
    // Blocks are stored row by row, 8 bytes each, so a 48 × 48 atlas has 144 blocks or 1152 bytes.
    // Both sides must be multiples of four, or the division drops the remaining pixels.
    for (int by = 0; by < h / 4; ++by) {
        for (int bx = 0; bx < w / 4; ++bx) {
            u8 block[48];
            for (int t = 0; t < 16; ++t) {
                // Turns texel t of block (bx, by) into a pixel of the image. With bx = 2, by = 1
                // and t = 6, the row is 4 + 1 = 5 and the column 8 + 2 = 10.
                const size_t p = (static_cast<size_t>(by * 4 + t / 4) * w + bx * 4 + t % 4) * 3;
                std::memcpy(block + 3 * t, &pixels[p], 3);
            }
            const Bc1Block b = EncodeBc1Block(block);
            atlas.insert(atlas.end(), b.begin(), b.end());
        }
    }
    return atlas;
}

// A dark grainy face (never taken for legend), with a bright disc in each square cell.
std::vector<u8> Faces(int w, int h, int cell, int legend_radius) {
    std::vector<u8> pixels = Noise(static_cast<size_t>(w) * h * 3, 4, 0, 255);
    for (size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = static_cast<u8>(14 + pixels[i] % 26); // red 14..39, with grain
        // Green stays within 8 to 11 and blue within 16 to 19, so nearly all the grain is in red.
        pixels[i + 1] = static_cast<u8>(8 + pixels[i + 1] % 4);
        pixels[i + 2] = static_cast<u8>(16 + pixels[i + 2] % 4);
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int dx = x % cell - cell / 2;
            const int dy = y % cell - cell / 2;
            // The comparison is strict, so radius 0 draws no disc at all, and radius 6 leaves out
            // the pixels exactly six away from the centre.
            if (dx * dx + dy * dy < legend_radius * legend_radius) {
                u8* p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
                p[0] = 230;
                p[1] = 160;
                p[2] = 20;
            }
        }
    }
    return pixels;
}

TEST(FaceClearing, AFaceWithoutLegendComesBackAsDecoded) {
    const int w = 48;
    const std::vector<u8> atlas = Atlas(Faces(w, w, w, 0), w, w);
    // Starts away from the atlas origin and is wider than tall, so a lost offset or swapped axes
    // would show up.
    const FaceRect rect{4, 8, 44, 40};
    const auto out = ClearButtonFaces(atlas.data(), atlas.size(), w, w, &rect, 1);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 40u * 32 * 3);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 40; ++x) {
            const int ax = x + 4;
            const int ay = y + 8;
            u8 texels[48];
            // The expected pixels come from the atlas, not from Faces, because BC1 is lossy. For x
            // = 5, y = 3 the atlas pixel is (9, 11): block 2 × 12 + 2 = 26 at byte 208, texel 3 ×
            // 4 + 1 = 13.
            DecodeBc1Block(atlas.data() + ((ay / 4) * (w / 4) + ax / 4) * 8, false, texels);
            const u8* want = texels + ((ay % 4) * 4 + ax % 4) * 3;
            ASSERT_EQ(std::memcmp(&out[0][(static_cast<size_t>(y) * 40 + x) * 3], want, 3), 0) << x << "," << y;
        }
    }
}

TEST(FaceClearing, LegendIsReplacedByTheFaceAndGrainOnlyOnLargeFaces) {
    const int w = 192;
    const int h = 96;
    // Two 96-pixel cells side by side, with legend discs of radius 6 centred at (48, 48) and (144,
    // 48).
    const std::vector<u8> atlas = Atlas(Faces(w, h, 96, 6), w, h);
    const FaceRect big{0, 0, 96, 96}; // large enough to feed the grain library
    const FaceRect other{96, 0, 192, 96};
    // Centred on the first disc, as is the medium rectangle below, so both hold a whole legend
    // with face around it.
    const FaceRect small{30, 30, 66, 66};  // 36 pixels: below the grain size
    const FaceRect medium{28, 28, 68, 68}; // 40 pixels

    const auto both = ClearButtonFaces(atlas.data(), atlas.size(), w, h, std::array{big, other}.data(), 2);
    ASSERT_EQ(both.size(), 2u);
    // The legend's warm pixels are gone from the centre: red falls back near the face plus tint.
    const u8* centre = &both[0][(48 * 96 + 48) * 3];
    // The disc was drawn with red 230 and green 160, while the face around it has red up to 39 and
    // green up to 11. The limits lie between, leaving room for tint and grain.
    EXPECT_LT(centre[0], 100);
    EXPECT_LT(centre[1], 60);
    EXPECT_EQ(ClearButtonFaces(atlas.data(), atlas.size(), w, h, std::array{big, other}.data(), 2), both)
        << "same input, same bytes";
    // The same face is compared at two positions: it is entry 0 in the first list and entry 1 in
    // this one.
    const auto swapped = ClearButtonFaces(atlas.data(), atlas.size(), w, h, std::array{other, big}.data(), 2);
    EXPECT_NE(swapped[1], both[0]) << "the seed follows the position in the list";

    // A face under 37 pixels is rebuilt the same whether the library holds patches or not.
    const auto alone = ClearButtonFaces(atlas.data(), atlas.size(), w, h, &small, 1);
    // The small face stays at position 0 in both calls, so its seed is the same and the second
    // rectangle is the only difference.
    const auto with_library = ClearButtonFaces(atlas.data(), atlas.size(), w, h, std::array{small, other}.data(), 2);
    EXPECT_EQ(alone[0], with_library[0]);
    const auto medium_alone = ClearButtonFaces(atlas.data(), atlas.size(), w, h, &medium, 1);
    const auto medium_with = ClearButtonFaces(atlas.data(), atlas.size(), w, h, std::array{medium, other}.data(), 2);
    EXPECT_NE(medium_alone[0], medium_with[0]) << "a 40-pixel face takes grain from the other face's patches";
}

TEST(FaceClearing, UnusableInputGivesNothing) {
    const int w = 48;
    const std::vector<u8> atlas = Atlas(Faces(w, w, w, 6), w, w);
    const FaceRect ok{0, 0, 48, 48};
    // In order: right edge one past the 48-pixel atlas, negative left edge, zero width, and a
    // bottom edge above the top.
    const FaceRect cases[] = {{40, 0, 49, 8}, {-1, 0, 8, 8}, {8, 8, 8, 16}, {8, 8, 16, 4}};
    for (const FaceRect& bad : cases) {
        // A valid rectangle comes first in the list, so this also shows that one bad entry rejects
        // the whole call instead of being skipped.
        EXPECT_TRUE(ClearButtonFaces(atlas.data(), atlas.size(), w, w, std::array{ok, bad}.data(), 2).empty());
    }
    EXPECT_TRUE(ClearButtonFaces(atlas.data(), atlas.size() - 1, w, w, &ok, 1).empty());
    EXPECT_TRUE(ClearButtonFaces(atlas.data(), atlas.size(), w, w, &ok, 0).empty());
}

TEST(FaceClearing, ValueNoiseAdvancesItsState) {
    u32 state = 101;
    const std::vector<float> a = ValueNoise(state, 7, 20, 10);
    EXPECT_NE(state, 101u);
    u32 again = 101;
    // Starting again from 101 must give the same values and leave the same final state, so
    // successive calls sharing one state form a repeatable sequence.
    EXPECT_EQ(ValueNoise(again, 7, 20, 10), a);
    EXPECT_EQ(again, state);
    for (float v : a) {
        EXPECT_GE(v, -1.0f);
        EXPECT_LE(v, 1.0f);
    }
}

} // namespace
