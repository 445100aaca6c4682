// Label masks in the game font with their TrueType fallback, and key caps.
#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "game/prompts/key_labels.h"
#include "game/prompts/label_images.h"
#include "mask_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::PromptModels;
using PromptFixture::CompareWithKept;
using PromptFixture::Ink;
using PromptFixture::InkOf;

GlyphMap Glyphs(const std::string& skip = "") {
    const std::vector<u8> font = PromptFixture::FontArchive(PromptFixture::SimpleFont(skip));
    return LoadGlyphs(std::span<const u8>(font));
}

TEST(LabelImages, ShoulderLegendsCentreTheirCapitals) {
    const GlyphMap glyphs = Glyphs();
    const auto lb = RenderGlyphLabel(glyphs, "LB", 144, 144, 0.52f, 0.65f, true, 0.39f);
    const Ink ink = InkOf(lb, 144, 144, 128);
    EXPECT_EQ(ink.bands, 1);
    EXPECT_NEAR((ink.top + ink.bottom) / 2.0, 71.5, 1.0);
    EXPECT_NEAR((ink.left + ink.right) / 2.0, 71.5, 1.5);
    // Capitals at most 0.39 of the box high.
    EXPECT_LE(ink.bottom - ink.top + 1, 57);
    CompareWithKept("glyph_label_lb", lb, 144, 144);
    // Two words too small on one line split after the first; each line is a band.
    const auto split = RenderGlyphLabel(glyphs, "LB RB LT", 144, 144, 0.52f, 0.65f, true, 0.39f);
    EXPECT_EQ(InkOf(split, 144, 144, 128).bands, 2);
}

TEST(LabelImages, AMissingGlyphFallsBackToTheLabelFont) {
    // Before the archive's place is known there is no map; a failed load is tried again.
    EXPECT_EQ(PromptGlyphs(), nullptr);
    TestSupport::TempDir dir;
    const auto path = dir.path() / "R_LANG_EN.WAD";
    SetPromptFontPath(path);
    EXPECT_EQ(PromptGlyphs(), nullptr);
    const std::vector<u8> font = PromptFixture::FontArchive(PromptFixture::SimpleFont("Q"));
    dir.Write("R_LANG_EN.WAD", std::string_view(reinterpret_cast<const char*>(font.data()), font.size()));
    const GlyphMap* glyphs = PromptGlyphs();
    ASSERT_NE(glyphs, nullptr);
    EXPECT_FALSE(glyphs->contains('Q'));

    const std::vector<u8> zero(48 * 48, 0);
    EXPECT_EQ(RenderGlyphLabel(*glyphs, "LQ", 48, 48, 0.52f, 0.65f, true, 0.39f), zero);
    // Lower case is raised first, so "lb" is drawn in the game font.
    EXPECT_EQ(MakeLabelMask("lb", 48, 48, 0.39f, 0.65f, 0.52f),
              RenderGlyphLabel(*glyphs, "LB", 48, 48, 0.52f, 0.65f, true, 0.39f));
    // "lq" still lacks Q after raising: the TrueType label of the text as given.
    EXPECT_EQ(MakeLabelMask("lq", 48, 48, 0.39f, 0.65f, 0.52f), RenderLabel("lq", 48, 48, 0.39f, 0.65f, true));
    EXPECT_EQ(MakeLabelMask("", 48, 48, 0.39f, 0.65f, 0.52f), zero);
}

TEST(LabelImages, KeycapsAreRoundedDarkKeysWithALightLegend) {
    const s32 w = 64, h = 32;
    std::vector<u8> rgba(static_cast<size_t>(w) * h * 4);
    const u8 colour[3] = {250, 245, 229};
    std::vector<u8> mask(static_cast<size_t>(w) * h, 255);
    // A mask one byte short draws the bare key.
    ComposeKeycap(mask.data(), mask.size() - 1, rgba.data(), static_cast<size_t>(w) * 4, w, h, colour);
    const auto px = [&](s32 x, s32 y) { return &rgba[(static_cast<size_t>(y) * w + x) * 4]; };
    EXPECT_EQ(px(0, 0)[3], 0);
    EXPECT_EQ(px(0, 0)[0], 16);
    EXPECT_EQ(px(w / 2, h / 2)[3], 255);
    EXPECT_EQ(px(w / 2, h / 2)[0], 24); // the face
    // The bevel is lighter at the top than at the bottom.
    EXPECT_GT(px(w / 2, 2)[0], px(w / 2, h - 3)[0]);
    ComposeKeycap(mask.data(), mask.size(), rgba.data(), static_cast<size_t>(w) * 4, w, h, colour);
    EXPECT_EQ(px(w / 2, h / 2)[1], 245);
    EXPECT_EQ(px(0, 0)[3], 0);

    const Zeph::FloatImage cap = MakeKeycapImage(Glyphs(), "LB", w, h, true);
    ASSERT_EQ(cap.pixels.size(), static_cast<size_t>(w) * h * 4);
    EXPECT_EQ(cap.channels, 4);
    float brightest = 0;
    for (size_t i = 0; i < cap.pixels.size(); i += 4) {
        brightest = std::max(brightest, cap.pixels[i + 1]);
    }
    EXPECT_EQ(brightest, 245.0f); // the legend reaches full coverage
}

} // namespace
