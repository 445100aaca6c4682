// Key labels and the TrueType label rasteriser (with the built-in font; skipped without it).
#include <gtest/gtest.h>

#include "game/prompts/key_labels.h"
#include "mask_fixture.h"

namespace {

using namespace Zeph::PromptModels;
using PromptFixture::CompareWithKept;
using PromptFixture::Ink;
using PromptFixture::InkOf;

// "L SHIFT" has its own short form, but a trailing space makes it miss that form. The text then
// loses its spaces and keeps four characters: "LSHIFT" becomes "LSHI".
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
    // Only the first binding has a name here, so "SHFT" below shows that "lshift" was used and not
    // "space".
    sources.label = [](std::string_view input) -> std::string { return input == "lshift" ? "L SHIFT" : ""; };
    EXPECT_EQ(ActionKeyLabel("cross", sources), "SHFT");
    EXPECT_EQ(ActionKeyLabel("circle", sources), "");
    // An empty label still gives a full-size mask, all zeros.
    EXPECT_EQ(RenderLabel(ActionKeyLabel("circle", sources), 32, 32, 0.44f, 0.72f, true),
              std::vector<u8>(32 * 32, 0));
    EXPECT_EQ(ActionKeyLabel("cross", {}), "");
}

class LabelFont : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so an unusable font is reported
    // as such and not as mismatched masks.
    void SetUp() override {
        ASSERT_TRUE(LabelFontUsable()) << "the built-in Cinzel font";
    }
};

TEST_F(LabelFont, OneLineShrinksToItsBox) {
    const auto wide = RenderLabel("ABCDEFGH", 100, 50, 0.44f, 0.72f, false);
    const Ink ink = InkOf(wide, 100, 50);
    EXPECT_EQ(ink.bands, 1);
    // 0.72 of the 100-pixel width is 72; the bound allows two pixels more.
    EXPECT_LE(ink.right - ink.left + 1, 74);
    const Ink nominal = InkOf(RenderLabel("AB", 100, 50, 0.44f, 0.72f, false), 100, 50);
    // The long label must also be lower than "AB", so it is not just squeezed sideways.
    EXPECT_LT(ink.bottom - ink.top, nominal.bottom - nominal.top);
    CompareWithKept("label_one_line", wide, 100, 50);
}

TEST_F(LabelFont, SmallLinesBreakAtTheFirstSpace) {
    const auto two = RenderLabel("PAGE DOWN NOW", 64, 64, 0.44f, 0.72f, false);
    // Three words still give two bands, because only the first space breaks the line.
    EXPECT_EQ(InkOf(two, 64, 64).bands, 2);
    CompareWithKept("label_two_lines", two, 64, 64);
    // Without a space it only shrinks.
    EXPECT_EQ(InkOf(RenderLabel("PAGEDOWNNOW", 64, 64, 0.44f, 0.72f, false), 64, 64).bands, 1);
    // A trailing space makes an empty second line: the first sits higher than one line would.
    const Ink trailing = InkOf(RenderLabel("PAGEDOWNNOW ", 64, 64, 0.44f, 0.72f, false), 64, 64);
    const Ink single = InkOf(RenderLabel("PAGEDOWNNOW", 64, 64, 0.44f, 0.72f, false), 64, 64);
    // The empty second line holds no ink, so only the raised first line reveals it.
    EXPECT_EQ(trailing.bands, 1);
    EXPECT_LT(trailing.top, single.top);
}

TEST_F(LabelFont, StretchWidensGlyphs) {
    const Ink plain = InkOf(RenderLabel("I", 128, 64, 0.44f, 0.72f, false), 128, 64);
    const Ink stretched = InkOf(RenderLabel("I", 128, 64, 0.44f, 0.72f, true), 128, 64);
    // The edges are inclusive, hence the + 1. In this 2:1 box the stretched letter is twice as
    // wide, but its height must not change.
    EXPECT_NEAR(stretched.right - stretched.left + 1, 2 * (plain.right - plain.left + 1), 2);
    EXPECT_EQ(stretched.bottom - stretched.top, plain.bottom - plain.top);
}

} // namespace
