/*
 * Checks the pure functions that turn register words into Vulkan formats, component orders and
 * swizzles, and those that give texel sizes. Each test is a table of inputs and expected values,
 * and needs neither a device nor any shared state. Where the function reads bit fields, the
 * neighbouring bits are filled too, so that a mask that is too wide shows up.
 */
#include <gtest/gtest.h>

#include "gpu/vulkan/textures/formats.h"

namespace {

// CB_COLORn_INFO with a format (bits 6:2), number type (10:8) and component swap (12:11).
constexpr u32 Info(u32 format, u32 numberType) {
    // Format 10 with FLOAT gives 10 << 2 | 7 << 8, which is 0x728. The swap field stays zero.
    return format << 2 | numberType << 8;
}
// The order matters: each position is the value placed in the number type field, from UNORM as 0
// to FLOAT as 7.
enum Number : u32 { UNORM, SNORM, USCALED, SSCALED, UINT, SINT, SRGB, FLOAT };

// A number type that a format lacks often falls back to a form it has, such as 10 with USCALED to
// UNORM or 7 with SNORM to the float format. That is not general: 10 with FLOAT and 4 with UNORM
// are undefined.
TEST(TextureFormats, ColorBufferFormats) {
    struct Case {
        u32 format;
        u32 number;
        VkFormat expected;
    } cases[] = {
        {10, FLOAT, VK_FORMAT_UNDEFINED},
        {8, UINT, VK_FORMAT_A2B10G10R10_UINT_PACK32},
        {8, SINT, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
        {9, UINT, VK_FORMAT_A2B10G10R10_UINT_PACK32},
        {10, SRGB, VK_FORMAT_R8G8B8A8_SRGB},
        {10, USCALED, VK_FORMAT_R8G8B8A8_UNORM},
        {2, SRGB, VK_FORMAT_R16_UNORM}, // no sRGB form of 16-bit channels
        {12, FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
        {4, UNORM, VK_FORMAT_UNDEFINED},
        {4, SSCALED, VK_FORMAT_UNDEFINED},
        {14, SINT, VK_FORMAT_R32G32B32A32_SINT},
        {7, SNORM, VK_FORMAT_B10G11R11_UFLOAT_PACK32},
        {19, FLOAT, VK_FORMAT_R4G4B4A4_UNORM_PACK16},
        {0, UNORM, VK_FORMAT_UNDEFINED},
        {13, UNORM, VK_FORMAT_UNDEFINED},
        {31, FLOAT, VK_FORMAT_UNDEFINED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " number " << c.number);
        EXPECT_EQ(Gpu::ColorFormatToVk(Info(c.format, c.number)), c.expected);
        // The swap and the bits around the fields do not change the format.
        EXPECT_EQ(Gpu::ColorFormatToVk(Info(c.format, c.number) | 3u << 11 | 0xFFFF0000u | 3u), c.expected);
    }
}

// An order is four bytes, the lowest for X. The values 4 to 7 select X to W, and 0 and 1 stand for
// constant zero and one. So 0x07060504 is the identity, and 0x07040506 takes Z, Y, X, W.
TEST(TextureFormats, ComponentOrdersAndSwizzles) {
    // Order: swap, format. Swizzle: data format and X, Y, Z, W selects.
    struct Order {
        u32 swap;
        u32 format;
        u32 expected;
    } orders[] = {
        {1, 10, 0x07040506}, // alternate 8_8_8_8: Z, Y, X, W
        {3, 2, 0x00000004},  // alternate reversed 16: W becomes X
        {0, 10, 0x07060504},
        {2, 10, 0x04050607},
        {0, 8, 0x04050607},  // 10_10_10_2 is stored reversed
        {0, 19, 0x04070605}, // 4_4_4_4 rotates
        {0, 16, 0x00040506}, // 5_6_5 exchanges X and Z
        {1, 3, 0x00000704},
        {0, 0, 0x00000004},  // no components: read as one
    };
    for (const Order& c : orders) {
        SCOPED_TRACE(testing::Message() << "swap " << c.swap << " format " << c.format);
        EXPECT_EQ(Gpu::ColorComponentOrder(c.swap, c.format), c.expected);
    }
    struct Swizzle {
        u32 dataFormat;
        u32 x, y, z, w;
        u32 expected;
        VkComponentMapping mapping;
    } swizzles[] = {
        {8, 4, 5, 6, 7, 0x04050607,
         {VK_COMPONENT_SWIZZLE_A, VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R}},
        {10, 4, 5, 6, 7, 0x07060504,
         {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_A}},
        {1, 7, 0, 1, 2, 0x02010004,
         {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ONE, VK_COMPONENT_SWIZZLE_IDENTITY}},
    };
    for (const Swizzle& c : swizzles) {
        SCOPED_TRACE(testing::Message() << "data format " << c.dataFormat);
        const u32 word1 = c.dataFormat << 20 | 0x9u << 26; // a number format beside it
        // Four selects of three bits each fill bits 0 to 11; the ones above must be ignored.
        const u32 word3 = c.x | c.y << 3 | c.z << 6 | c.w << 9 | 0xFFFFF000u;
        // The selects are passed through the data format's own order. For format 8, stored
        // reversed, select 4 becomes 7, so red reads alpha. For format 1, select 7 becomes 4, the
        // constants 0 and 1 stay, and 2 is kept and maps to identity.
        EXPECT_EQ(Gpu::PackedSwizzle(word1, word3), c.expected);
        VkComponentMapping m{};
        Gpu::ComponentMapping(m, word1, word3);
        EXPECT_EQ(m.r, c.mapping.r);
        EXPECT_EQ(m.g, c.mapping.g);
        EXPECT_EQ(m.b, c.mapping.b);
        EXPECT_EQ(m.a, c.mapping.a);
    }
}

// Zero means that the function has no size for the format, not that a texel is empty: one 4-bit
// packing gives 2 bytes and the other gives 0, as does the depth format.
TEST(TextureFormats, TexelSizes) {
    struct Case {
        VkFormat format;
        u32 bytes;
    } cases[] = {
        {VK_FORMAT_R4G4B4A4_UNORM_PACK16, 0}, {VK_FORMAT_R8G8_SRGB, 0},       {VK_FORMAT_B4G4R4A4_UNORM_PACK16, 2},
        {VK_FORMAT_R8_SRGB, 1},               {VK_FORMAT_R32_UINT, 4},         {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4},
        {VK_FORMAT_R16G16B16A16_SFLOAT, 8},   {VK_FORMAT_R32G32B32A32_SFLOAT, 16}, {VK_FORMAT_D32_SFLOAT, 0},
        {VK_FORMAT_UNDEFINED, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Gpu::TexelSize(c.format), c.bytes) << "format " << c.format;
    }
}

} // namespace
