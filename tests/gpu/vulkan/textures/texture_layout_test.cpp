/*
 * Checks how the words of a T# become a texture layout: decoded fields, a Vulkan format, the size,
 * pitch, height and offset of each level, and the shape of the image. TSharpWords encodes the
 * named fields, and Gpu::LayoutTexture either fills the layout or returns false with a reason. No
 * device is needed, because format support comes in as a function and the mirror's address range
 * as a MirrorSpan. Fields that a case leaves out keep the defaults of TSharpFields, so rows show
 * only what matters to them.
 */
#include <gtest/gtest.h>

#include "gpu/vulkan/textures/texture_layout.h"
#include "gpu/vulkan/textures/tsharp_words.h"

namespace {

using Gpu::MipInfo;
using TestSupport::TSharpFields;
using TestSupport::TSharpWords;

constexpr u64 kBase = 0x200000000;
// 2 GiB from kBase, so the window is 0x200000000 to 0x280000000, the two numbers quoted in the
// refusal for an address outside it.
constexpr Gpu::MirrorSpan kWindow{kBase, kBase + (2ull << 30)};

// Reports sampling and storage for whatever format it is asked about, so that the tests using it
// never depend on format support.
VkFormatFeatureFlags AllFeatures(VkFormat) {
    return VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
}

// Encodes the fields and lays them out in one step. The window can be replaced to test its limits;
// the words need to live only for the call.
bool Layout(const TSharpFields& f, Gpu::TextureLayout& out, std::string& refusal,
            const Gpu::MirrorSpan& window = kWindow) {
    const auto words = TSharpWords(f);
    return Gpu::LayoutTexture(words.data(), AllFeatures, window, out, refusal);
}

// The numeric fields all have different values, so a decoder that swaps two of them or reads the
// wrong bits is caught. The address needs more than 32 bits and is a multiple of 256.
TEST(TextureLayout, DecodesEveryField) {
    TSharpFields f;
    f.address = 0x3F12345600;
    f.dataFormat = 37;
    f.numberFormat = 9;
    f.width = 300;
    f.height = 17;
    f.pitch = 320;
    f.depth = 5;
    f.lastLevel = 4;
    f.tileIndex = 14;
    f.type = 13;
    f.pow2Pad = true;
    const auto words = TSharpWords(f);
    const Gpu::TSharp t = Gpu::DecodeTSharp(words.data());
    EXPECT_EQ(t.address, f.address);
    EXPECT_EQ(t.dataFormat, 37u);
    EXPECT_EQ(t.numberFormat, 9u);
    EXPECT_EQ(t.width, 300u);
    EXPECT_EQ(t.height, 17u);
    EXPECT_EQ(t.pitch, 320u);
    EXPECT_EQ(t.depth, 5u);
    EXPECT_EQ(t.lastLevel, 4u);
    EXPECT_EQ(t.tileIndex, 14u);
    EXPECT_EQ(t.type, 13u);
    EXPECT_TRUE(t.pow2Pad);
    // Not set above, so this is the value that TSharpWords writes by default.
    EXPECT_EQ(t.destSelects, 0xFACu);
}

// The pair is normalised first and looked up second. The cases cover pairs replaced by a near
// relative and pairs with no format at all, which LayoutTexture refuses.
TEST(TextureLayout, FormatsAfterNormalisation) {
    struct Case {
        u32 data, number;
        VkFormat format;
    } cases[] = {
        {10, 0, VK_FORMAT_R8G8B8A8_UNORM},
        {10, 9, VK_FORMAT_R8G8B8A8_SRGB},
        {10, 10, VK_FORMAT_R8G8B8A8_UNORM},          // 10 reads as unorm
        {4, 0, VK_FORMAT_R32_UINT},                   // 32-bit channels have no unorm
        {1, 7, VK_FORMAT_R8_UINT},                    // 8-bit float reads as uint
        {7, 7, VK_FORMAT_B10G11R11_UFLOAT_PACK32},    // reversed sibling of 6
        {8, 2, VK_FORMAT_A2B10G10R10_UINT_PACK32},    // 8 takes 9's entry, uscaled as uint
        {12, 6, VK_FORMAT_R16G16B16A16_SINT},         // snorm-no-zero folds to sint
        {38, 9, VK_FORMAT_BC4_UNORM_BLOCK},           // no sRGB form of BC4
        {41, 9, VK_FORMAT_BC7_SRGB_BLOCK},
        {15, 0, VK_FORMAT_UNDEFINED},
        {10, 7, VK_FORMAT_UNDEFINED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Gpu::TSharpFormat(Gpu::NormaliseFormat(c.data, c.number)), c.format) << c.data << "/" << c.number;
    }
}

TEST(TextureLayout, LevelsOfTheTable) {
    // Worked row, rgba8 linear 100x10: 100 rounds up to 112, but 112 * 10 = 1120 is not a multiple
    // of 64, so the pitch grows to 128 and the level takes 128 * 10 * 4 = 5120 bytes. Level 1 is
    // 50 x 5: 50 rounds to 64, 64 * 5 = 320 is a multiple of 64, and the size is 1280.
    struct Case {
        const char* name;
        TSharpFields f;
        std::vector<MipInfo> mips; // {size, pitch, height, offset}
    } cases[] = {
        // 1D thin BC1: 16x16 blocks of 8 bytes, pitch and height stored in texels, at least 32.
        {"bc1 tile 13",
         {.dataFormat = 35, .width = 64, .height = 64, .pitch = 64, .lastLevel = 3, .tileIndex = 13},
         {{2048, 64, 64, 0}, {512, 32, 32, 2048}, {512, 32, 32, 2560}, {512, 32, 32, 3072}}},
        // Linear aligned, 4 bytes: pitch to 16, grown until pitch x height is a multiple of 64.
        {"rgba8 linear 100x10",
         {.width = 100, .height = 10, .pitch = 100, .lastLevel = 1, .tileIndex = 8},
         {{5120, 128, 10, 0}, {1280, 64, 5, 5120}}},
        {"r8 linear tile 31",
         {.dataFormat = 1, .width = 100, .height = 3, .pitch = 100, .tileIndex = 31},
         {{768, 256, 3, 0}}},
        {"r8 linear tile 8",
         {.dataFormat = 1, .width = 100, .height = 3, .pitch = 100, .tileIndex = 8},
         {{768, 256, 3, 0}}},
        {"r16 linear",
         {.dataFormat = 2, .width = 64, .height = 4, .pitch = 64, .tileIndex = 8},
         {{512, 64, 4, 0}}},
        {"rgba32 linear",
         {.dataFormat = 14, .numberFormat = 7, .width = 20, .height = 1, .pitch = 20, .tileIndex = 31},
         {{1024, 64, 1, 0}}},
        // 2D thin, 4 bytes: 128x64 macro tiles; a level below one macro tile falls to the 1D rule.
        {"rgba8 tile 14",
         {.width = 200, .height = 100, .pitch = 200, .lastLevel = 2, .tileIndex = 14},
         {{256 * 128 * 4, 256, 128, 0}, {104 * 56 * 4, 104, 56, 131072}, {56 * 32 * 4, 56, 32, 131072 + 23296}}},
        // Linear BC3, two layers of 2x2 blocks: the stored height is the rows there are.
        {"bc3 linear layers",
         {.dataFormat = 37, .width = 8, .height = 8, .pitch = 8, .depth = 2, .tileIndex = 8, .type = 13},
         {{32 * 2 * 16 * 2, 128, 8, 0}}},
        // Three layers padded to four slices.
        {"pow2 pad layers",
         {.width = 8, .height = 8, .pitch = 8, .depth = 3, .tileIndex = 13, .type = 13, .pow2Pad = true},
         {{8 * 8 * 4 * 4, 8, 8, 0}}},
        // 1D thick: depth rounded up to four.
        {"volume tile 19",
         {.dataFormat = 4, .numberFormat = 4, .width = 8, .height = 8, .pitch = 8, .depth = 2, .tileIndex = 19,
          .type = 10},
         {{8 * 8 * 4 * 4, 8, 8, 0}}},
    };
    // Worked row, rgba8 tile 14: 200 x 100 rounds up to 256 x 128. Level 1 is 100 x 50, smaller
    // than a 128 x 64 tile, so it is rounded to multiples of 8 instead: 104 x 56, or 23296 bytes.
    // Level 2 starts at 131072 + 23296.
    for (const Case& c : cases) {
        Gpu::TextureLayout l;
        std::string refusal;
        ASSERT_TRUE(Layout(c.f, l, refusal)) << c.name << ": " << refusal;
        // Must stop the test on a mismatch, because the loop below indexes both lists by the
        // expected count.
        ASSERT_EQ(l.mipCount, c.mips.size()) << c.name;
        u64 total = 0;
        for (size_t i = 0; i < c.mips.size(); ++i) {
            EXPECT_EQ(l.mips[i], c.mips[i]) << c.name << " level " << i << ": " << l.mips[i].size << " "
                                            << l.mips[i].pitch << " " << l.mips[i].height << " " << l.mips[i].offset;
            total += c.mips[i].size;
        }
        // Levels follow one another without gaps, and a level's size already includes its layers
        // and padding slices, so the plain sum is the whole texture.
        EXPECT_EQ(l.size, total) << c.name;
    }
}

TEST(TextureLayout, Refusals) {
    struct Case {
        // Each row gives one reason to refuse, and the text is compared in full. For type 14 a
        // last level above 0 means more than one sample; type 15 with last level 0 is accepted as
        // a plain 2D image in ImageShapeOfTheTypes.
        TSharpFields f;
        const char* text;
    } cases[] = {
        {{.dataFormat = 37, .tileIndex = 14}, "macro tiled block-compressed T#"},
        {{.tileIndex = 28}, "T# tile mode 28"},
        {{.lastLevel = 2, .type = 14}, "multisampled T# (texture from a MSAA surface)"},
        {{.dataFormat = 15}, "T# format 15/0 has no Vulkan format"},
        {{.tileIndex = 11}, "T# array mode 5"},
        {{.tileIndex = 25}, "T# array mode 8"},
        {{.width = 65, .pitch = 64}, "T# pitch 64 narrower than its width 65"},
        {{.type = 2}, "T# type 2 is not an image"},
        {{.dataFormat = 13, .numberFormat = 7, .tileIndex = 10}, "T# 96-bit elements in tile 10"},
        {{.dataFormat = 13, .numberFormat = 7, .tileIndex = 19}, "T# 96-bit elements in tile 19"},
        {{.address = 0x100000000}, "T# beyond the mirror (guest addresses 0x200000000 to 0x280000000)"},
    };
    for (const Case& c : cases) {
        Gpu::TextureLayout l;
        std::string refusal;
        EXPECT_FALSE(Layout(c.f, l, refusal)) << c.text;
        EXPECT_EQ(refusal, c.text);
    }
}

TEST(TextureLayout, RangeEndingAtTheWindowsEndIsAccepted) {
    const TSharpFields f{.width = 64, .height = 64, .pitch = 64, .tileIndex = 8};
    Gpu::TextureLayout l;
    std::string refusal;
    ASSERT_TRUE(Layout(f, l, refusal));
    ASSERT_EQ(l.size, 64u * 64 * 4);
    // 64 * 64 * 4 = 0x4000 bytes, so the range ends at 0x200004000. The window's end is exclusive:
    // a window ending exactly there holds the texture, and one a byte shorter does not.
    const u64 end = f.address + l.size;
    EXPECT_TRUE(Layout(f, l, refusal, {kBase, end}));
    EXPECT_FALSE(Layout(f, l, refusal, {kBase, end - 1}));
    EXPECT_EQ(refusal, "T# beyond the mirror (guest addresses 0x200000000 to 0x200003fff)");
    // A window that starts at 0 gets the shorter wording, with the end in whole gigabytes:
    // 0x200003fff is shown as 8.
    EXPECT_FALSE(Layout(f, l, refusal, {0, end - 1}));
    EXPECT_EQ(refusal, "T# beyond the mirror (guest addresses below 8 GB)");
}

TEST(TextureLayout, UnsampleableFormatIsRefused) {
    const auto words = TSharpWords({});
    Gpu::TextureLayout l;
    std::string refusal;
    EXPECT_FALSE(Gpu::LayoutTexture(words.data(), [](VkFormat) { return VkFormatFeatureFlags{0}; }, kWindow, l,
                                    refusal));
    // This 37 is the VkFormat number of R8G8B8A8_UNORM, the format of the default fields, and not
    // the T# data format 37 used for BC3 above.
    EXPECT_EQ(refusal, "format 37 not sampleable");
}

TEST(TextureLayout, ImageShapeOfTheTypes) {
    struct Case {
        TSharpFields f;
        // Layers are what the image has, slices what guest memory holds: 5 layers with pow2Pad
        // take 8 slices, and two cubes give 2 * 6 = 12 of both. Likewise mipCount counts guest
        // levels and levelCount image levels: a last level of 15 means 16 in memory, but 4 x 4 has
        // only 4, 2 and 1, so 3.
        u32 depth, layers, slices, mipCount, levelCount;
    } cases[] = {
        {{.depth = 2, .type = 11}, 1, 12, 12, 1, 1},                        // two cubes
        {{.depth = 3, .type = 10}, 3, 1, 1, 1, 1},                          // a volume
        {{.width = 4, .height = 4, .pitch = 4, .lastLevel = 15}, 1, 1, 1, 16, 3}, // levels below 1x1 kept in guest
        {{.lastLevel = 0, .type = 15}, 1, 1, 1, 1, 1},                     // one-sample MSAA is 2D
        {{.depth = 5, .type = 13, .pow2Pad = true}, 1, 5, 8, 1, 1},
    };
    for (const Case& c : cases) {
        Gpu::TextureLayout l;
        std::string refusal;
        ASSERT_TRUE(Layout(c.f, l, refusal)) << refusal;
        EXPECT_EQ(l.depth, c.depth);
        EXPECT_EQ(l.layers, c.layers);
        EXPECT_EQ(l.slices, c.slices);
        EXPECT_EQ(l.mipCount, c.mipCount);
        EXPECT_EQ(l.levelCount, c.levelCount);
    }
}

} // namespace
