#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "failure.h"
#include "game/prompts/glyphs.h"

namespace {

using namespace Zeph::PromptModels;
using PromptFixture::Failure;
using PromptFixture::FontArchive;
using PromptFixture::FontSpec;
using PromptFixture::SimpleFont;

GlyphMap Load(const FontSpec& f) {
    const std::vector<u8> archive = FontArchive(f);
    return LoadGlyphs(std::span<const u8>(archive));
}

TEST(Glyphs, RefusesMalformedFonts) {
    struct Case {
        const char* what;
        void (*edit)(FontSpec&);
        const char* message;
    } cases[] = {
        {"83-byte metrics", [](FontSpec& f) { f.metricsSize = 83; }, "incomplete PaOIII_en SMF2 header"},
        {"10-character name", [](FontSpec& f) { f.name = "PaOIII_enX"; }, "expected the PaOIII_en SMF2 font"},
        {"16-bit atlas", [](FontSpec& f) { f.bpp = 16; }, "unexpected glyph atlas layout"},
        {"zero width", [](FontSpec& f) { f.atlasW = 0; }, "unexpected glyph atlas layout"},
        {"count past the payload", [](FontSpec& f) { f.extraCount = 1; }, "read past the end of a record"},
        {"no T", [](FontSpec& f) { std::erase_if(f.glyphs, [](const auto& g) { return g.code == 'T'; }); },
         "incomplete prompt alphabet"},
        {"cell wider than the atlas + 4",
         [](FontSpec& f) { f.glyphs[40].hExtent = static_cast<s16>((f.atlasW + 1) * 16); },
         "invalid prompt glyph dimensions"},
    };
    for (const Case& c : cases) {
        FontSpec f = SimpleFont();
        c.edit(f);
        EXPECT_EQ(Failure([&] { Load(f); }), c.message) << c.what;
    }
}

TEST(Glyphs, ControlCodesAreSkippedAndTheBlankIsOnePixel) {
    FontSpec f = SimpleFont();
    // Codes 31 and 127 use a real glyph's cell but still give nothing.
    auto odd = f.glyphs[33];
    odd.code = 31;
    f.glyphs.push_back(odd);
    odd.code = 127;
    f.glyphs.push_back(odd);
    const GlyphMap glyphs = Load(f);
    EXPECT_EQ(glyphs.size(), 95u);
    EXPECT_FALSE(glyphs.contains('\x1f'));
    EXPECT_FALSE(glyphs.contains('\x7f'));
    const Glyph& blank = glyphs.at(' ');
    EXPECT_EQ(blank.width, 1);
    EXPECT_EQ(blank.height, 1);
    EXPECT_EQ(blank.pixels, std::vector<float>{0.0f});
    EXPECT_EQ(blank.advance, 160);
}

TEST(Glyphs, CellsAreUpscaledAndPlacedOnTheOrigin) {
    const GlyphMap glyphs = Load(SimpleFont());
    // The 8 × 10 ring is about 128 × 160 output pixels, its top-left on the cell's top-left
    // (origin at the bottom left, 160 above).
    const Glyph& l = glyphs.at('L');
    EXPECT_NEAR(l.width, 128, 4);
    EXPECT_NEAR(l.height, 160, 4);
    EXPECT_NEAR(l.x_offset, 0, 3);
    EXPECT_NEAR(l.y_offset, -160, 3);
    EXPECT_EQ(l.advance, 160);
    for (const float v : l.pixels) {
        ASSERT_TRUE(v == 0.0f || v == 255.0f);
    }
    // The ring's hole stays open at the middle.
    EXPECT_EQ(l.pixels[static_cast<size_t>(l.height / 2) * l.width + l.width / 2], 0.0f);
}

TEST(Glyphs, CellsPastTheAtlasEdgeReadZeros) {
    FontSpec f = SimpleFont();
    // Slot 0 (the blank) is empty; move 'L' to start 3 pixels left of and above the atlas so its
    // margin reaches outside: the ink is the part of its ring inside the atlas.
    for (auto& g : f.glyphs) {
        if (g.code == 'L') {
            g.x = static_cast<s16>(-3 * 16);
            g.y = static_cast<s16>(-3 * 16);
        }
    }
    // Only a 5 × 7 block at the atlas corner is ink for the moved cell.
    for (int y = 0; y < 16; ++y) {
        std::fill_n(f.atlas.begin() + y * f.atlasW, 16, 0);
    }
    for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 5; ++x) {
            f.atlas[static_cast<size_t>(y) * f.atlasW + x] = 255;
        }
    }
    const GlyphMap glyphs = Load(f);
    const Glyph& l = glyphs.at('L');
    // The ink begins at atlas pixel 0, three cell pixels right of the origin.
    EXPECT_NEAR(l.x_offset, 48, 3);
    EXPECT_NEAR(l.width, 80, 4);
}

TEST(Glyphs, AnInklessGlyphIsLeftOut) {
    FontSpec f = SimpleFont();
    for (auto& g : f.glyphs) {
        if (g.code == 'Q') {
            g.x = 0; // the blank slot: nothing to upscale
            g.y = 0;
        }
        if (g.code == 'B') {
            g.x = 0;
            g.y = 0;
        }
    }
    std::fill(f.atlas.begin(), f.atlas.begin() + 16 * f.atlasW, 0);
    EXPECT_EQ(Failure([&] { Load(f); }), "incomplete prompt alphabet");
    for (auto& g : f.glyphs) {
        if (g.code == 'B') {
            g.x = static_cast<s16>((('B' - 32) % 16 * 16 + 4) * 16);
            g.y = static_cast<s16>((('B' - 32) / 16 * 16 + 3) * 16);
        }
    }
    const GlyphMap glyphs = Load(f);
    EXPECT_FALSE(glyphs.contains('Q'));
    EXPECT_TRUE(glyphs.contains('B'));
}

} // namespace
