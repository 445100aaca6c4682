/*
 * Checks the images drawn for keyboard prompts, from single 4 × 4 textures up to the large
 * relabelled atlases. The fixture replaces the text renderer by a mask with one inked texel, so
 * position, orientation and averaging can be read from decoded blocks. MakeKeyboardImage returns
 * finished pixels, while UpdateRelabelTextures keeps its result in the shared state and appends
 * upload jobs for the caller.
 */
#include <gtest/gtest.h>

#include "game/prompts/block_codec.h"
#include "game/prompts/relabel.h"
#include "game/prompts_live/prompt_fixture.h"

namespace {

using namespace PromptLive;

// A BC1 block of 16 equal texels.
Bc1Block Uniform(const u8 rgb[3]) {
    u8 texels[48];
    for (int i = 0; i < 16; ++i) {
        std::memcpy(texels + 3 * i, rgb, 3);
    }
    return EncodeBc1Block(texels);
}

class KeyboardImages : public ::testing::Test {
protected:
    void SetUp() override {
        // The action "none" stands for one without a key and yields an empty label, hence a mask
        // without ink.
        Builder().key_label = [](std::string_view action) { return action == "none" ? "" : "K"; };
        Builder().label_mask = [](std::string_view label, s32 w, s32 h, double, double, double) {
            std::vector<u8> mask(static_cast<size_t>(w) * h, 0);
            if (!label.empty()) {
                mask[0] = 255; // ink in the top-left corner only
            }
            return mask;
        };
        // The first colour is the ground and the second the ink, so a decoded texel is 0 or 255.
        State().labelColours = {0x000000, 0xFFFFFF};
    }
    static PromptTexture Flat(u32 w, u32 h, u32 mips, std::vector<PromptRegion> regions, u32 flags = 0) {
        PromptTexture t;
        t.width = w;
        t.height = h;
        t.mipCount = mips;
        t.flags = flags;
        t.regions = std::move(regions);
        // The base image needs its full size even where its content does not matter; bit 0 of the
        // flags decides the block size.
        t.baseImage.resize(MipChainSize(w, h, mips, (flags & 1) != 0));
        return t;
    }
    PromptGame game;
};

TEST_F(KeyboardImages, AFlaggedRegionsLabelIsUpsideDown) {
    for (const bool flag : {false, true}) {
        const std::vector<u8> image = MakeKeyboardImage(Flat(4, 4, 1, {{"cross", 0, 0, 4, 4, flag}}));
        ASSERT_EQ(image.size(), 8u);
        u8 rgb[48];
        DecodeBc1Block(image.data(), false, rgb);
        // The label is turned by 180 degrees, which moves texel 0 to 15. A mere vertical flip
        // would put it at 12.
        const int inked = flag ? 15 : 0;
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(rgb[3 * i], i == inked ? 255 : 0) << flag << " texel " << i;
        }
    }
}

TEST_F(KeyboardImages, AnEmptyLabelKeepsColourOne) {
    State().labelColours = {0x102030, 0xFFFFFF};
    const std::vector<u8> image = MakeKeyboardImage(Flat(4, 4, 1, {{"none", 0, 0, 4, 4, false}}));
    // The low byte of the colour comes first: 0x102030 is stored as 0x30, 0x20, 0x10.
    const u8 colour1[3] = {0x30, 0x20, 0x10};
    const Bc1Block expected = Uniform(colour1);
    ASSERT_EQ(image.size(), 8u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin()));
}

TEST_F(KeyboardImages, TwoTexelsGiveOneMeanTexel) {
    // Texel 0 carries the label colour, texel 1 the ground; level 1 is their rounded mean.
    const std::vector<u8> image = MakeKeyboardImage(Flat(2, 1, 2, {{"cross", 0, 0, 1, 1, false}}));
    // Both levels, 2 × 1 and 1 × 1, take a whole 8-byte block, so level 1 starts at byte 8.
    ASSERT_EQ(image.size(), 16u);
    const u8 mean[3] = {128, 128, 128}; // (2 × 255 + 2 × 0 + 2) >> 2
    const Bc1Block expected = Uniform(mean);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin() + 8));
}

TEST_F(KeyboardImages, ARoundLabelNeedsASquareRgbTexture) {
    Builder().render_label = [](std::string_view, s32 w, s32 h, f32, f32, bool) {
        return std::vector<u8>(static_cast<size_t>(w) * h, 0);
    };
    // Flag 4 asks for the round label. The first texture is not square, and the second also has
    // bit 0 set (5 = 4 + 1); both give an empty image.
    EXPECT_TRUE(MakeKeyboardImage(Flat(8, 4, 1, {{"circle", 0, 0, 8, 4, false}}, 4)).empty());
    EXPECT_TRUE(MakeKeyboardImage(Flat(8, 8, 1, {{"circle", 0, 0, 8, 8, false}}, 5)).empty());
    EXPECT_EQ(MakeKeyboardImage(Flat(8, 8, 4, {{"circle", 0, 0, 8, 8, false}}, 4)).size(),
              MipChainSize(8, 8, 4, false));
}

TEST_F(KeyboardImages, DiscsCoverTheSymbolsAndFadeIntoTheArt) {
    // In class 2 the disc is solid up to 78 and fades until 85: halfway, at 81.5, (34 + 200) / 2 =
    // 117. Class 3 has a black ring at 18 and 19 around its disc and shows the art again at 21.
    const struct {
        u32 format_class;
        f32 d;
        u8 pixel;
        u8 out;
    } cases[] = {
        {2, 0.0f, 200, 34},   {2, 78.0f, 200, 34},  {2, 85.0f, 200, 200}, {2, 81.5f, 200, 117},
        {1, 78.0f, 10, 255},  {3, 0.0f, 200, 42},   {3, 18.0f, 200, 0},   {3, 19.0f, 200, 0},
        {3, 21.0f, 200, 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BlendDisc(c.format_class, c.d, 0, c.pixel), c.out) << c.format_class << " at " << c.d;
    }
}

TEST_F(KeyboardImages, KeyboardPromptsShowDiscsOnClassTwoAndRedrawOnlyClassZero) {
    u32 bindings = 1;
    std::vector<TextureJob> jobs;
    const u8 grey[3] = {200, 200, 200};
    const Bc1Block block = Uniform(grey);
    for (const int i : {0, 3}) {
        RelabelTexture& row = State().relabelTextures[i];
        row.nativePixels.resize(MipChainSize(2048, 2048, 11, false));
        for (size_t at = 0; at < row.nativePixels.size(); at += 8) {
            std::copy(block.begin(), block.end(), row.nativePixels.begin() + at);
        }
        // A row without a loaded instance would have nothing to upload, so each gets one.
        row.instances = {game.Texture(2048, 2048, 11)};
    }
    const std::array<std::string, 4> labels = {"A", "B", "C", "D"};
    UpdateRelabelTextures(Keyboard, bindings, labels, jobs);
    ASSERT_EQ(jobs.size(), 2u);
    const RelabelTexture& discs = State().relabelTextures[3];
    // The disc row has no key labels and counts as showing the Xbox look. A later keyboard pass
    // therefore finds it up to date.
    EXPECT_EQ(discs.appliedVariant, u32{Xbox});
    std::vector<u8> centre;
    DecodeBlockRegion(centre, discs.relabelledPixels.data(), 2048, 0, 1704, 110, 1705, 111);
    // The fully covered value for class 2 is 34; the margin allows for the loss in block
    // compression.
    EXPECT_NEAR(centre[0], 34, 3);
    std::vector<u8> outside;
    // This texel is 104 to the left of the one above and keeps the native grey.
    DecodeBlockRegion(outside, discs.relabelledPixels.data(), 2048, 0, 1600, 110, 1601, 111);
    EXPECT_NEAR(outside[0], 200, 3);

    // Jobs are appended, so the old ones have to go before the second pass is counted.
    jobs.clear();
    // The new generation makes the labels stale, which concerns only the row that draws them.
    UpdateRelabelTextures(Keyboard, ++bindings, labels, jobs);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].instances, State().relabelTextures[0].instances);
}

} // namespace
