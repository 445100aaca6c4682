// Key labels, the TrueType label rasteriser (with the built-in font; skipped without it) and the
// game-font label and key-cap images. A few masks are compared with images kept in data/; remake
// them with ZEPH_REMAKE_SCREENSHOTS=1 and look at them before committing.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "game/prompts/key_labels.h"
#include "game/prompts/label_images.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::PromptModels;

struct Ink {
    s32 top = -1, bottom = -1, left = -1, right = -1; // inclusive; -1 when empty
    int bands = 0;                                     // runs of rows holding ink
};

Ink InkOf(const std::vector<u8>& m, s32 w, s32 h, u8 threshold = 64) {
    Ink ink;
    bool in_band = false;
    for (s32 y = 0; y < h; ++y) {
        bool row = false;
        for (s32 x = 0; x < w; ++x) {
            if (m[static_cast<size_t>(y) * w + x] >= threshold) {
                row = true;
                ink.left = ink.left < 0 ? x : std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
            }
        }
        if (row) {
            ink.top = ink.top < 0 ? y : ink.top;
            ink.bottom = y;
        }
        ink.bands += row && !in_band;
        in_band = row;
    }
    return ink;
}

void CompareWithKept(const std::string& name, const std::vector<u8>& mask, s32 w, s32 h) {
    const std::string path = std::string(ZEPH_SOURCE_DIR) + "/tests/game/prompts/data/" + name + ".pgm";
    const std::string header = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    if (std::getenv("ZEPH_REMAKE_SCREENSHOTS")) {
        std::ofstream out(path, std::ios::binary);
        out << header;
        out.write(reinterpret_cast<const char*>(mask.data()), static_cast<std::streamsize>(mask.size()));
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "no kept image " << path;
    const std::string kept{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(kept, header + std::string(mask.begin(), mask.end())) << name;
}

TEST(KeyLabels, ShortLabels) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"L SHIFT", "SHFT"}, {"MOUSE 4", "M4"}, {"NUM ENTER", "NENT"}, {"PAGE DOWN", "PGDN"},
                 {"F10", "F10"},      {"A B C D E", "ABCD"}, {"num lock", "numl"}, {"", ""},
                 {"SHIFT", "SHIF"},   {"L SHIFT ", "LSHI"}};
    for (const auto& c : cases) {
        EXPECT_EQ(ShortKeyLabel(c.in), c.out) << c.in;
    }
}

TEST(KeyLabels, TheFirstKeyboardBindingNamesTheAction) {
    KeyLabelSources sources;
    sources.bindings = [](std::string_view action) -> std::vector<std::string> {
        // What the binding file gives for keyboard and mouse inputs: none for a pad-only action.
        if (action == "cross") {
            return {"lshift", "space"};
        }
        return {};
    };
    sources.label = [](std::string_view input) -> std::string { return input == "lshift" ? "L SHIFT" : ""; };
    EXPECT_EQ(ActionKeyLabel("cross", sources), "SHFT");
    EXPECT_EQ(ActionKeyLabel("circle", sources), "");
    EXPECT_EQ(RenderLabel(ActionKeyLabel("circle", sources), 32, 32, 0.44f, 0.72f, true),
              std::vector<u8>(32 * 32, 0));
    EXPECT_EQ(ActionKeyLabel("cross", {}), "");
}

class LabelFont : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LabelFontUsable()) {
            GTEST_SKIP() << "built without the Cinzel font (scripts/fetch-outside-data.sh fetches it)";
        }
    }
};

TEST_F(LabelFont, OneLineShrinksToItsBox) {
    const auto wide = RenderLabel("ABCDEFGH", 100, 50, 0.44f, 0.72f, false);
    const Ink ink = InkOf(wide, 100, 50);
    EXPECT_EQ(ink.bands, 1);
    EXPECT_LE(ink.right - ink.left + 1, 74);
    const Ink nominal = InkOf(RenderLabel("AB", 100, 50, 0.44f, 0.72f, false), 100, 50);
    EXPECT_LT(ink.bottom - ink.top, nominal.bottom - nominal.top);
    CompareWithKept("label_one_line", wide, 100, 50);
}

TEST_F(LabelFont, SmallLinesBreakAtTheFirstSpace) {
    const auto two = RenderLabel("PAGE DOWN NOW", 64, 64, 0.44f, 0.72f, false);
    EXPECT_EQ(InkOf(two, 64, 64).bands, 2);
    CompareWithKept("label_two_lines", two, 64, 64);
    // Without a space it only shrinks.
    EXPECT_EQ(InkOf(RenderLabel("PAGEDOWNNOW", 64, 64, 0.44f, 0.72f, false), 64, 64).bands, 1);
    // A trailing space makes an empty second line: the first sits higher than one line would.
    const Ink trailing = InkOf(RenderLabel("PAGEDOWNNOW ", 64, 64, 0.44f, 0.72f, false), 64, 64);
    const Ink single = InkOf(RenderLabel("PAGEDOWNNOW", 64, 64, 0.44f, 0.72f, false), 64, 64);
    EXPECT_EQ(trailing.bands, 1);
    EXPECT_LT(trailing.top, single.top);
}

TEST_F(LabelFont, StretchWidensGlyphs) {
    const Ink plain = InkOf(RenderLabel("I", 128, 64, 0.44f, 0.72f, false), 128, 64);
    const Ink stretched = InkOf(RenderLabel("I", 128, 64, 0.44f, 0.72f, true), 128, 64);
    EXPECT_NEAR(stretched.right - stretched.left + 1, 2 * (plain.right - plain.left + 1), 2);
    EXPECT_EQ(stretched.bottom - stretched.top, plain.bottom - plain.top);
}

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
