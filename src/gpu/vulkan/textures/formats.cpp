// Format tables of colour targets and texture descriptors.
#include "gpu/vulkan/textures/formats.h"

#include <array>

namespace Gpu {

namespace {

using F = VkFormat;
constexpr F N = VK_FORMAT_UNDEFINED;

// By colour-buffer format (bits 6:2) and number type (UNORM, SNORM, USCALED, SSCALED, UINT, SINT,
// SRGB, FLOAT). Scaled types read as UNORM; SRGB of 16-bit channels as UNORM.
constexpr std::array<std::array<F, 8>, 32> kColorFormats = [] {
    // Starts with every slot at VK_FORMAT_UNDEFINED, which is 0, so rows 0, 13, 15 and 20 to 31,
    // not set below, read as no format.
    std::array<std::array<F, 8>, 32> t{};
    // Six arguments fill eight slots: unorm is written to slots 2 and 3 as well, so the number
    // type can index the row directly.
    auto row = [](F unorm, F snorm, F uint, F sint, F srgb, F flt) {
        return std::array<F, 8>{unorm, snorm, unorm, unorm, uint, sint, srgb, flt};
    };
    // For packed formats, where the number type makes no difference to the Vulkan format.
    auto same = [](F f) { return std::array<F, 8>{f, f, f, f, f, f, f, f}; };
    t[1] = row(VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SNORM, VK_FORMAT_R8_UINT, VK_FORMAT_R8_SINT, VK_FORMAT_R8_SRGB, N);
    t[2] = row(VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM, VK_FORMAT_R16_UINT, VK_FORMAT_R16_SINT, VK_FORMAT_R16_UNORM,
               VK_FORMAT_R16_SFLOAT);
    t[3] = row(VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_SNORM, VK_FORMAT_R8G8_UINT, VK_FORMAT_R8G8_SINT,
               VK_FORMAT_R8G8_SRGB, N);
    t[4] = row(N, N, VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT, N, VK_FORMAT_R32_SFLOAT);
    t[4][2] = t[4][3] = N;
    t[5] = row(VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_UINT, VK_FORMAT_R16G16_SINT,
               VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SFLOAT);
    // Both share one Vulkan format, but AdjustForFormat exchanges the first and third components
    // for 7 only.
    t[6] = t[7] = same(VK_FORMAT_B10G11R11_UFLOAT_PACK32);
    t[8] = same(VK_FORMAT_A2B10G10R10_UNORM_PACK32);
    // Only the UINT slot departs from UNORM. It has to be set before the row is copied to 9.
    t[8][4] = VK_FORMAT_A2B10G10R10_UINT_PACK32;
    t[9] = t[8];
    t[10] = row(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_SINT,
                VK_FORMAT_R8G8B8A8_SRGB, N);
    t[11] = row(N, N, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SINT, N, VK_FORMAT_R32G32_SFLOAT);
    t[11][2] = t[11][3] = N;
    t[12] = row(VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_R16G16B16A16_UINT,
                VK_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT);
    t[14] = row(N, N, VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SINT, N, VK_FORMAT_R32G32B32A32_SFLOAT);
    t[14][2] = t[14][3] = N;
    t[16] = same(VK_FORMAT_R5G6B5_UNORM_PACK16);
    t[17] = same(VK_FORMAT_A1R5G5B5_UNORM_PACK16);
    t[18] = same(VK_FORMAT_R5G5B5A1_UNORM_PACK16);
    t[19] = same(VK_FORMAT_R4G4B4A4_UNORM_PACK16);
    return t;
}();

// Components per format, colour-buffer formats 0-31 and texture data formats 32-41; 0 means none
// and reads as one.
constexpr u8 kComponentCount[42] = {0, 1, 1, 2, 1, 2, 3, 3, 4, 4, 4, 2, 4, 3, 4, 0, 3, 4, 4, 4, 2,
                                    2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 4, 4, 4, 4, 1, 2, 3, 4};

// These are the same codes a descriptor's destination selects use, so AdjustForFormat can reorder
// swap orders and descriptor selects alike. The unset places in the shorter rows of kBaseOrder are
// 0, meaning no component.
constexpr u8 X = 4, Y = 5, Z = 6, W = 7;
// By swap and component count (1-4).
constexpr u8 kBaseOrder[4][4][4] = {
    {{X}, {X, Y}, {X, Y, Z}, {X, Y, Z, W}},
    {{Y}, {X, W}, {X, Y, W}, {Z, Y, X, W}},
    {{Z}, {Y, X}, {Z, Y, X}, {W, Z, Y, X}},
    {{W}, {W, X}, {W, Y, X}, {W, X, Y, Z}},
};

// The per-format reordering shared by colour buffers and texture descriptors.
u32 AdjustForFormat(std::array<u8, 4> b, u32 format) {
    switch (format) {
    case 1:
    case 2:
    case 4:
        // A single-component format has its value in the first channel, so a select of W is turned
        // to X: swap 3 starts as {W, 0, 0, 0} and ends as 0x00000004.
        for (u8& v : b) {
            if (v == W) {
                v = X;
            }
        }
        break;
    case 7:
    case 16:
    case 17:
        // With swap 0, format 16 goes from {X, Y, Z, 0} to {Z, Y, X, 0}, packed as 0x00040506.
        std::swap(b[0], b[2]);
        break;
    case 8:
        // The order is reversed: {X, Y, Z, W} becomes {W, Z, Y, X}, packed as 0x04050607.
        b = {b[3], b[2], b[1], b[0]};
        break;
    case 19:
        // The order is rotated by one place: {X, Y, Z, W} becomes {Y, Z, W, X}, packed as
        // 0x04070605.
        b = {b[1], b[2], b[3], b[0]};
        break;
    default:
        break;
    }
    // The first entry lands in the lowest byte. The cast keeps the shift by 24 out of the sign bit
    // of an int.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<u32>(b[3]) << 24;
}

struct TexelRow {
    VkFormat format;
    u8 bytes;
};
// The source of kTexelByFormat. A format absent from this list, block-compressed ones included,
// has size 0 in TexelSize, so a new image format needs a row here.
constexpr TexelRow kTexelSizes[] = {
    {VK_FORMAT_R8_UNORM, 1},
    {VK_FORMAT_R8_SNORM, 1},
    {VK_FORMAT_R8_UINT, 1},
    {VK_FORMAT_R8_SINT, 1},
    {VK_FORMAT_R8_SRGB, 1},
    {VK_FORMAT_B4G4R4A4_UNORM_PACK16, 2},
    {VK_FORMAT_R5G6B5_UNORM_PACK16, 2},
    {VK_FORMAT_R5G5B5A1_UNORM_PACK16, 2},
    {VK_FORMAT_A1R5G5B5_UNORM_PACK16, 2},
    {VK_FORMAT_R8G8_UNORM, 2},
    {VK_FORMAT_R8G8_SNORM, 2},
    {VK_FORMAT_R8G8_UINT, 2},
    {VK_FORMAT_R8G8_SINT, 2},
    {VK_FORMAT_R16_UNORM, 2},
    {VK_FORMAT_R16_SNORM, 2},
    {VK_FORMAT_R16_UINT, 2},
    {VK_FORMAT_R16_SINT, 2},
    {VK_FORMAT_R16_SFLOAT, 2},
    {VK_FORMAT_R8G8B8A8_UNORM, 4},
    {VK_FORMAT_R8G8B8A8_SNORM, 4},
    {VK_FORMAT_R8G8B8A8_UINT, 4},
    {VK_FORMAT_R8G8B8A8_SINT, 4},
    {VK_FORMAT_R8G8B8A8_SRGB, 4},
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4},
    {VK_FORMAT_A2B10G10R10_UINT_PACK32, 4},
    {VK_FORMAT_R16G16_UNORM, 4},
    {VK_FORMAT_R16G16_SNORM, 4},
    {VK_FORMAT_R16G16_UINT, 4},
    {VK_FORMAT_R16G16_SINT, 4},
    {VK_FORMAT_R16G16_SFLOAT, 4},
    {VK_FORMAT_R32_UINT, 4},
    {VK_FORMAT_R32_SINT, 4},
    {VK_FORMAT_R32_SFLOAT, 4},
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4},
    {VK_FORMAT_R16G16B16A16_UNORM, 8},
    {VK_FORMAT_R16G16B16A16_SNORM, 8},
    {VK_FORMAT_R16G16B16A16_UINT, 8},
    {VK_FORMAT_R16G16B16A16_SINT, 8},
    {VK_FORMAT_R16G16B16A16_SFLOAT, 8},
    {VK_FORMAT_R32G32_UINT, 8},
    {VK_FORMAT_R32G32_SINT, 8},
    {VK_FORMAT_R32G32_SFLOAT, 8},
    {VK_FORMAT_R32G32B32A32_UINT, 16},
    {VK_FORMAT_R32G32B32A32_SINT, 16},
    {VK_FORMAT_R32G32B32A32_SFLOAT, 16},
};

// Indexed by a 3-bit select. Codes 2 and 3 get IDENTITY, which leaves a component as it is, so
// every index has an entry.
constexpr VkComponentSwizzle kSelect[8] = {
    VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ONE, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
    VK_COMPONENT_SWIZZLE_R,    VK_COMPONENT_SWIZZLE_G,   VK_COMPONENT_SWIZZLE_B,        VK_COMPONENT_SWIZZLE_A,
};

} // namespace

VkFormat ColorFormatToVk(u32 colorInfo) {
    // The masks keep both indices inside the table. For example 0x628 holds format 10 and number
    // type 6, which gives VK_FORMAT_R8G8B8A8_SRGB.
    return kColorFormats[(colorInfo >> 2) & 31][(colorInfo >> 8) & 7];
}

u32 ColorComponentOrder(u32 componentSwap, u32 colorFormat) {
    const u32 format = colorFormat & 31;
    // A count of 0 is raised to 1, as the row index below is count - 1 and would wrap round.
    const u32 count = kComponentCount[format] == 0 ? 1 : kComponentCount[format];
    const u8* base = kBaseOrder[componentSwap & 3][count - 1];
    return AdjustForFormat({base[0], base[1], base[2], base[3]}, format);
}

// By format value: every format of the list is a core format below 256.
constexpr std::array<u8, 256> kTexelByFormat = [] {
    // Filled at compile time, so a row whose format value is 256 or more breaks the build instead
    // of writing past the table.
    std::array<u8, 256> t{};
    for (const TexelRow& row : kTexelSizes) {
        t[static_cast<size_t>(row.format)] = row.bytes;
    }
    return t;
}();

u32 TexelSize(VkFormat format) {
    const auto index = static_cast<u32>(format);
    // Formats added by extensions have values far above 255, so the bound is checked before
    // indexing.
    return index < kTexelByFormat.size() ? kTexelByFormat[index] : 0;
}

u32 PackedSwizzle(u32 word1, u32 word3) {
    // Four 3-bit selects from the low 12 bits of word 3: 0xFAC gives 4, 5, 6, 7, which a format
    // without reordering packs as 0x07060504.
    const std::array<u8, 4> selects{static_cast<u8>(word3 & 7), static_cast<u8>((word3 >> 3) & 7),
                                    static_cast<u8>((word3 >> 6) & 7), static_cast<u8>((word3 >> 9) & 7)};
    return AdjustForFormat(selects, (word1 >> 20) & 63);
}

void ComponentMapping(VkComponentMapping& out, u32 word1, u32 word3) {
    // The packed selects already carry the format's reordering, so each byte only needs
    // translating: 0x07060504 yields R, G, B, A.
    const u32 s = PackedSwizzle(word1, word3);
    out.r = kSelect[s & 7];
    out.g = kSelect[(s >> 8) & 7];
    out.b = kSelect[(s >> 16) & 7];
    out.a = kSelect[(s >> 24) & 7];
}

} // namespace Gpu
