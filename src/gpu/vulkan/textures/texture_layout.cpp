/*
 * Turns the eight words of a T# into a TextureLayout: the words are decoded into fields, the
 * format pair is normalised and looked up as a Vulkan format, then a running byte offset places
 * each mip level after the one before it. LayoutTexture drives this and the other functions serve
 * as its lookup steps, sharing only constant tables indexed by format code or tile index. The tile
 * index selects an array mode, and the array mode decides how a level's pitch, rows and slice size
 * are padded. Anything that cannot be represented ends the walk at the first failing check, which
 * supplies the refusal text.
 */
#include "gpu/vulkan/textures/texture_layout.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "gpu/vulkan/textures/tiling.h"

namespace Gpu {
namespace {

struct FormatRow {
    u8 data;
    u8 number;
    VkFormat format;
};

// (normalised data format, normalised number format) -> Vulkan format, searched in order.
constexpr FormatRow kFormatRows[] = {
    {1, 0, VK_FORMAT_R8_UNORM},
    {1, 1, VK_FORMAT_R8_SNORM},
    {1, 4, VK_FORMAT_R8_UINT},
    {1, 5, VK_FORMAT_R8_SINT},
    {1, 9, VK_FORMAT_R8_SRGB},
    {2, 0, VK_FORMAT_R16_UNORM},
    {2, 1, VK_FORMAT_R16_SNORM},
    {2, 4, VK_FORMAT_R16_UINT},
    {2, 5, VK_FORMAT_R16_SINT},
    {2, 7, VK_FORMAT_R16_SFLOAT},
    {3, 0, VK_FORMAT_R8G8_UNORM},
    {3, 1, VK_FORMAT_R8G8_SNORM},
    {3, 4, VK_FORMAT_R8G8_UINT},
    {3, 5, VK_FORMAT_R8G8_SINT},
    {3, 9, VK_FORMAT_R8G8_SRGB},
    {4, 4, VK_FORMAT_R32_UINT},
    {4, 5, VK_FORMAT_R32_SINT},
    {4, 7, VK_FORMAT_R32_SFLOAT},
    {5, 0, VK_FORMAT_R16G16_UNORM},
    {5, 1, VK_FORMAT_R16G16_SNORM},
    {5, 4, VK_FORMAT_R16G16_UINT},
    {5, 5, VK_FORMAT_R16G16_SINT},
    {5, 7, VK_FORMAT_R16G16_SFLOAT},
    {6, 7, VK_FORMAT_B10G11R11_UFLOAT_PACK32},
    {9, 0, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
    {9, 1, VK_FORMAT_A2B10G10R10_SNORM_PACK32},
    {9, 4, VK_FORMAT_A2B10G10R10_UINT_PACK32},
    {9, 5, VK_FORMAT_A2B10G10R10_SINT_PACK32},
    {10, 0, VK_FORMAT_R8G8B8A8_UNORM},
    {10, 1, VK_FORMAT_R8G8B8A8_SNORM},
    {10, 4, VK_FORMAT_R8G8B8A8_UINT},
    {10, 5, VK_FORMAT_R8G8B8A8_SINT},
    {10, 9, VK_FORMAT_R8G8B8A8_SRGB},
    {11, 4, VK_FORMAT_R32G32_UINT},
    {11, 5, VK_FORMAT_R32G32_SINT},
    {11, 7, VK_FORMAT_R32G32_SFLOAT},
    {12, 0, VK_FORMAT_R16G16B16A16_UNORM},
    {12, 1, VK_FORMAT_R16G16B16A16_SNORM},
    {12, 4, VK_FORMAT_R16G16B16A16_UINT},
    {12, 5, VK_FORMAT_R16G16B16A16_SINT},
    {12, 6, VK_FORMAT_R16G16B16A16_SNORM},
    {12, 7, VK_FORMAT_R16G16B16A16_SFLOAT},
    {13, 4, VK_FORMAT_R32G32B32_UINT},
    {13, 5, VK_FORMAT_R32G32B32_SINT},
    {13, 7, VK_FORMAT_R32G32B32_SFLOAT},
    {14, 4, VK_FORMAT_R32G32B32A32_UINT},
    {14, 5, VK_FORMAT_R32G32B32A32_SINT},
    {14, 7, VK_FORMAT_R32G32B32A32_SFLOAT},
    {16, 0, VK_FORMAT_R5G6B5_UNORM_PACK16},
    {17, 0, VK_FORMAT_A1R5G5B5_UNORM_PACK16},
    {18, 0, VK_FORMAT_R5G5B5A1_UNORM_PACK16},
    {19, 0, VK_FORMAT_B4G4R4A4_UNORM_PACK16},
    {34, 7, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32},
    {35, 0, VK_FORMAT_BC1_RGBA_UNORM_BLOCK},
    {35, 9, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},
    {36, 0, VK_FORMAT_BC2_UNORM_BLOCK},
    {36, 9, VK_FORMAT_BC2_SRGB_BLOCK},
    {37, 0, VK_FORMAT_BC3_UNORM_BLOCK},
    {37, 9, VK_FORMAT_BC3_SRGB_BLOCK},
    {38, 0, VK_FORMAT_BC4_UNORM_BLOCK},
    {38, 1, VK_FORMAT_BC4_SNORM_BLOCK},
    {39, 0, VK_FORMAT_BC5_UNORM_BLOCK},
    {39, 1, VK_FORMAT_BC5_SNORM_BLOCK},
    {40, 0, VK_FORMAT_BC6H_UFLOAT_BLOCK},
    {40, 1, VK_FORMAT_BC6H_SFLOAT_BLOCK},
    {41, 0, VK_FORMAT_BC7_UNORM_BLOCK},
    {41, 9, VK_FORMAT_BC7_SRGB_BLOCK},
};

// Bits per element by data format (0..41); 0: no size.
constexpr u8 kBits[42] = {
    0,  8,  16, 16, 32, 32, 32, 32, 32, 32, 32,  64, 64, 96,  128, 0,   16, 16, 16, 16, 32,
    32, 64, 0,  0,  0,  0,  0,  0,  0,  0,  0,   16, 16, 32,  64,  128, 128, 64, 128, 128, 128,
};

// Array mode by tile index; kNoArrayMode for the reserved indices 27..30.
constexpr u8 kArrayModes[32] = {
    4, 4, 4, 4, 4, 2, 6, 6, 1, 2, 4, 5, 6, 2, 4, 12, 5, 6, 12, 3, 7, 13, 9, 10, 15, 8, 14,
    kNoArrayMode, kNoArrayMode, kNoArrayMode, kNoArrayMode, 1,
};

// The tile index is stored in the row because the table is sparse: rows are found by matching it,
// not by position.
struct MacroRow {
    u8 tile;
    Extent2 extents[5]; // by element class: 1, 2, 4, 8, 16 bytes
};
// Each tile index whose array mode is 4 or 7 needs a row here. LayoutTexture rounds up to the
// extent it gets back, so a {0, 0} for such a tile would divide by zero in RoundUp.
constexpr MacroRow kMacroRows[] = {
    {0, {{256, 128}, {256, 128}, {256, 128}, {256, 128}, {256, 128}}},
    {1, {{256, 128}, {128, 128}, {128, 128}, {128, 128}, {128, 128}}},
    {2, {{256, 128}, {128, 128}, {128, 64}, {128, 64}, {128, 64}}},
    {3, {{256, 128}, {128, 128}, {128, 64}, {128, 64}, {128, 64}}},
    {4, {{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}},
    {10, {{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}},
    {14, {{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}},
    {20, {{128, 64}, {128, 64}, {64, 64}, {64, 64}, {64, 64}}},
};

// Works for any non-zero m, not just powers of two; m == 0 divides by zero.
u64 RoundUp(u64 v, u64 m) { return (v + m - 1) / m * m; }
u64 Pow2Ceil(u64 v) { return v <= 1 ? 1 : std::bit_ceil(v); }

// Pitch and rows count elements, which are 4x4 blocks for block-compressed formats; sliceBytes
// covers one slice of depth one.
struct LevelShape {
    u64 pitch;
    u64 rows;
    u64 sliceBytes;
};

// 1D tiling: whole micro tiles, the pitch grown until a slice of `thickness` fills 256-byte pieces.
LevelShape MicroTiledShape(u64 w, u64 h, u64 bits, u64 thickness) {
    LevelShape s{RoundUp(w, 8), RoundUp(h, 8), 0};
    s.sliceBytes = s.pitch * s.rows * bits / 8;
    // Growing by 8 keeps the pitch on whole micro tiles. An 8x8 level of 8-bit elements is 64
    // bytes, so with thickness 1 the pitch grows to 32 for 256 bytes; with thickness 4 the four
    // slices already make 256 and the pitch stays 8.
    while ((thickness * s.sliceBytes) % 256 != 0) {
        s.pitch += 8;
        s.sliceBytes = s.pitch * s.rows * bits / 8;
    }
    return s;
}

} // namespace

TSharp DecodeTSharp(const u32 w[8]) {
    TSharp t;
    // The address is stored in units of 256 bytes: w[0] gives bits 8 to 39 and the low six bits of
    // w[1] give bits 40 to 45. A w[0] of 0x00123456 alone yields 0x12345600.
    t.address = (static_cast<u64>(w[0]) << 8) | (static_cast<u64>(w[1] & 0x3F) << 40);
    t.dataFormat = (w[1] >> 20) & 0x3F;
    t.numberFormat = (w[1] >> 26) & 0xF;
    // Width, height, depth and pitch are stored less one, so 1919 means 1920 and an all-zero field
    // still gives 1. The layout relies on none of them being zero.
    t.width = (w[2] & 0x3FFF) + 1;
    t.height = ((w[2] >> 14) & 0x3FFF) + 1;
    t.destSelects = w[3] & 0xFFF;
    t.baseLevel = (w[3] >> 12) & 0xF;
    t.lastLevel = (w[3] >> 16) & 0xF;
    t.tileIndex = (w[3] >> 20) & 0x1F;
    t.pow2Pad = ((w[3] >> 25) & 1) != 0;
    t.type = w[3] >> 28;
    t.depth = (w[4] & 0x1FFF) + 1;
    t.pitch = ((w[4] >> 13) & 0x3FFF) + 1;
    t.baseArray = w[5] & 0x1FFF;
    return t;
}

// The number switch tests the incoming code d, not the folded one in data, so a new case must name
// the codes as the descriptor holds them. For example (8, 2) becomes (9, 4), which the table maps
// to VK_FORMAT_A2B10G10R10_UINT_PACK32.
FormatPair NormaliseFormat(u32 d, u32 n) {
    u32 data = d;
    if (d == 7) {
        data = 6;
    } else if (d == 18) {
        data = 17;
    } else if (d == 8) {
        data = 9;
    }
    u32 number = n;
    switch (n) {
    case 0:
        // Formats with 32-bit components have no normalised Vulkan form, so they are read as
        // unsigned integers.
        number = (d == 4 || d == 11 || d == 13 || d == 14) ? 4 : 0;
        break;
    case 2:
        number = 4;
        break;
    case 3:
    case 6:
        number = 5;
        break;
    case 7:
        // There is no 8-bit float format to map to, so the single 8-bit channel falls back to
        // unsigned integer.
        number = d == 1 ? 4 : 7;
        break;
    case 9:
        // BC4, BC5 and BC6H have no sRGB variant in Vulkan; without this fold the lookup would
        // fail and the texture would be refused.
        number = (d == 38 || d == 39 || d == 40) ? 0 : 9;
        break;
    case 10:
        number = 0;
        break;
    default:
        break;
    }
    return {data, number};
}

// Both codes must match a row exactly. A pair without one makes LayoutTexture refuse the texture,
// so supporting a format means adding a row here and a non-zero size in kBits.
VkFormat TSharpFormat(FormatPair f) {
    for (const FormatRow& r : kFormatRows) {
        if (r.data == f.data && r.number == f.number) {
            return r.format;
        }
    }
    return VK_FORMAT_UNDEFINED;
}

u32 BitsPerElement(u32 dataFormat) { return dataFormat < std::size(kBits) ? kBits[dataFormat] : 0; }

u32 ArrayModeOfTile(u32 tileIndex) { return tileIndex < std::size(kArrayModes) ? kArrayModes[tileIndex] : kNoArrayMode; }

// The class is the log2 of the element's byte size: 8 bits have 28 leading zeros and give 0, 32
// bits have 26 and give 2, 128 bits have 24 and give 4. Zero bits must be caught first, as the
// clamp would otherwise pass them off as 1-byte elements.
Extent2 MacroTileExtent(u32 tileIndex, u32 bits) {
    if (bits == 0) {
        return {0, 0};
    }
    // 96-bit elements fall in the 64-bit class.
    const int cls = std::clamp(28 - std::countl_zero(bits), 0, 4);
    for (const MacroRow& r : kMacroRows) {
        if (r.tile == tileIndex) {
            return r.extents[cls];
        }
    }
    return {0, 0};
}

bool LayoutTexture(const u32 words[8], const FormatFeatures& features, const MirrorSpan& mirror, TextureLayout& out,
                   std::string& refusal) {
    // Clears whatever an earlier call left. After a refusal out keeps the fields filled so far, so
    // it describes a texture only when the function returns true.
    out = {};
    const TSharp t = DecodeTSharp(words);
    out.tsharp = t;
    out.format = NormaliseFormat(t.dataFormat, t.numberFormat);
    out.tileIndex = t.tileIndex;
    if (t.tileIndex >= 27 && t.tileIndex <= 30) {
        refusal = fmt::format("T# tile mode {}", t.tileIndex);
        return false;
    }
    // Buffer descriptors and types without an image meaning would otherwise become 2D images.
    if (t.type < kType1D) {
        refusal = fmt::format("T# type {} is not an image", t.type);
        return false;
    }
    const bool multisampled = t.type == kType2DMsaa || t.type == kType2DMsaaArray;
    if (multisampled && t.lastLevel != 0) {
        refusal = "multisampled T# (texture from a MSAA surface)";
        return false;
    }
    out.vkFormat = TSharpFormat(out.format);
    if (out.vkFormat == VK_FORMAT_UNDEFINED) {
        refusal = fmt::format("T# format {}/{} has no Vulkan format", out.format.data, out.format.number);
        return false;
    }
    // An empty callback counts as a format without features, so the texture is refused as not
    // sampleable just below.
    const VkFormatFeatureFlags feats = features ? features(out.vkFormat) : 0;
    out.sampleable = (feats & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) != 0;
    if (!out.sampleable) {
        refusal = fmt::format("format {} not sampleable", static_cast<u32>(out.vkFormat));
        return false;
    }
    out.storageCapable = (feats & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0;

    out.address = t.address;
    out.width = t.width;
    out.height = t.height;
    out.cube = t.type == kTypeCube;
    // A cube's depth field counts cubes: a value of 2 gives 12 layers.
    out.layerCount = t.depth * (out.cube ? 6 : 1);
    if (t.type == kType3D) {
        out.volume = true;
        out.depth = t.depth;
        out.layers = 1;
    } else {
        out.depth = 1;
        out.layers = out.layerCount;
    }
    // The padded slice count enters only the guest byte size, while layers stays the real count. A
    // single cube with pow2Pad has 6 layers but takes the space of 8 slices in each level.
    out.slices = t.pow2Pad ? static_cast<u32>(Pow2Ceil(out.layers)) : out.layers;
    // lastLevel is a 4-bit field, so the count is at most 16 and indexing mips stays inside
    // kMaxGuestMips.
    out.mipCount = multisampled ? 1 : t.lastLevel + 1;
    out.mayGrow = t.type == kType2D || t.type == kType2DArray || multisampled;

    out.bitsPerElement = BitsPerElement(out.format.data);
    out.blockCompressed = BlockCompressed(out.format.data);
    out.arrayMode = ArrayModeOfTile(t.tileIndex);
    // Storage writes reach a block-compressed image through an unsigned view of whole blocks.
    if (out.blockCompressed && features) {
        const VkFormat blocks = UintFormat(out.bitsPerElement);
        out.storageCapable =
            blocks != VK_FORMAT_UNDEFINED && (features(blocks) & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0;
    }
    // Display and thick micro tiles have no order for 12-byte elements: every texel of a micro
    // tile would land on one address.
    if (out.bitsPerElement == 96 && !LinearTile(t.tileIndex)) {
        const std::optional<TileMode> mode = TileModeOf(t.tileIndex);
        if (mode && (mode->microMode == 0 || mode->microMode == 4)) {
            refusal = fmt::format("T# 96-bit elements in tile {}", t.tileIndex);
            return false;
        }
    }

    const u64 bits = out.bitsPerElement;
    // Not zero here, because each data format with a row in kFormatRows has a size in kBits. The
    // linear case divides by it.
    const u64 bytes = (bits + 7) / 8;
    const u64 baseDepth = out.volume ? out.depth : 1;
    u64 offset = 0;
    for (u32 l = 0; l < out.mipCount; ++l) {
        // Levels derive from the pitch, not the width, because guest memory holds whole padded
        // rows. The shift can reach zero on small levels, hence the floor of 1 further down.
        u64 w = t.pitch >> l;
        u64 h = t.height >> l;
        // Converts texels to blocks after the shift and rounds up, so 10 texels take 3 blocks. It
        // must come before the power-of-two padding, which then applies to blocks and makes that
        // 4.
        if (out.blockCompressed) {
            w = (w + 3) / 4;
            h = (h + 3) / 4;
        }
        w = std::max<u64>(w, 1);
        h = std::max<u64>(h, 1);
        u64 d = std::max<u64>(baseDepth >> l, 1);
        if (t.pow2Pad) {
            w = Pow2Ceil(w);
            h = Pow2Ceil(h);
            d = Pow2Ceil(d);
        }
        LevelShape s{};
        switch (out.arrayMode) {
        case 1: {
            // Linear pitch is a multiple of 64 bytes and at least 8 elements, and it then grows
            // until the slice's element count is a multiple of g. With 4-byte elements a is 16 and
            // g is 64: a level 100 wide and 30 high starts at pitch 112, where 3360 elements do
            // not divide, and settles at 128.
            const u64 a = std::max<u64>(8, 64 / bytes);
            const u64 g = std::max<u64>(64, 256 / bytes);
            s.pitch = RoundUp(w, a);
            while ((s.pitch * h) % g != 0) {
                s.pitch += a;
            }
            s.rows = h;
            s.sliceBytes = (s.pitch * h * bits + 7) / 8;
            break;
        }
        case 2:
        case 3: {
            const u64 thickness = out.arrayMode == 3 ? 4 : 1;
            if (thickness == 4) {
                // Thick tiles hold four slices each, so a level of depth 5 occupies 8 slices.
                d = RoundUp(d, 4);
            }
            s = MicroTiledShape(w, h, bits, thickness);
            break;
        }
        case 4:
        case 7: {
            if (out.blockCompressed) {
                refusal = "macro tiled block-compressed T#";
                return false;
            }
            const u64 thickness = out.arrayMode == 7 ? 4 : 1;
            if (thickness == 4) {
                d = RoundUp(d, 4);
            }
            const Extent2 macro = MacroTileExtent(t.tileIndex, out.bitsPerElement);
            // Level 0 stays macro tiled whatever its size; a later level smaller than a macro tile
            // in either direction drops to micro tiles. In tile 14 with 32-bit elements the macro
            // tile is 128x64, so a pitch of 384 and height of 200 give 384x256, then 256x128, then
            // a micro-tiled 96x56, at offsets 0, 393216 and 524288.
            if (l == 0 || (w >= macro.width && h >= macro.height)) {
                s.pitch = RoundUp(w, macro.width);
                s.rows = RoundUp(h, macro.height);
                s.sliceBytes = (s.pitch * s.rows * bits + 7) / 8;
            } else {
                s = MicroTiledShape(w, h, bits, thickness);
            }
            break;
        }
        default:
            refusal = fmt::format("T# array mode {}", out.arrayMode);
            return false;
        }
        u64 pitch = s.pitch;
        u64 rows = s.rows;
        // Block-compressed levels store their pitch and height in texels. A floor on them would
        // describe more rows than a linear level of a few blocks holds, and its later layers
        // would be read from the wrong place.
        if (out.blockCompressed) {
            pitch = 4 * pitch;
            rows = 4 * rows;
        }
        // Computed in 64 bits, which the field widths cannot overflow, so the limit below sees the
        // true size before it is narrowed to 32 bits.
        const u64 size = s.sliceBytes * d * out.slices;
        // The level's words are 32 bits wide, as the tiling shader reads them.
        if (size > 0xFFFFFFFFull || offset > 0xFFFFFFFFull) {
            refusal = fmt::format("T# level {} beyond 4 GiB", l);
            return false;
        }
        out.mips[l] = {static_cast<u32>(size), static_cast<u32>(pitch), static_cast<u32>(rows),
                       static_cast<u32>(offset)};
        offset += size;
    }
    // The sum of all guest levels, including those levelCount drops later. Only each level's size
    // and offset are held to 32 bits, so the total may exceed 4 GiB.
    out.size = offset;
    // The buffer-to-image copy reads rows of the guest pitch, which must hold a row of the image.
    if (t.pitch < t.width) {
        refusal = fmt::format("T# pitch {} narrower than its width {}", t.pitch, t.width);
        return false;
    }
    // The first two tests must precede the subtraction, which would wrap for an address past the
    // end. Comparing against the remaining space also avoids overflowing address + size.
    if (out.address < mirror.base || out.address > mirror.end || out.size > mirror.end - out.address) {
        if (mirror.base == 0) {
            refusal = fmt::format("T# beyond the mirror (guest addresses below {} GB)", mirror.end >> 30);
        } else {
            refusal = fmt::format("T# beyond the mirror (guest addresses {:#x} to {:#x})", mirror.base, mirror.end);
        }
        return false;
    }
    const u32 largest = std::max({out.width, out.height, static_cast<u32>(baseDepth)});
    // An image can have no more levels than its largest side allows: 16x16 has bit width 5, so a
    // T# naming 16 levels gets levelCount 5. mipCount and mips still describe all 16 in guest
    // memory.
    out.levelCount = std::min<u32>(out.mipCount, static_cast<u32>(std::bit_width(largest)));
    return true;
}

// Block-compressed elements are 64 or 128 bits, so the storage check in LayoutTexture finds a
// format for each of them. 96 bits has no case.
VkFormat UintFormat(u32 bits) {
    switch (bits) {
    case 8:
        return VK_FORMAT_R8_UINT;
    case 16:
        return VK_FORMAT_R16_UINT;
    case 32:
        return VK_FORMAT_R32_UINT;
    case 64:
        return VK_FORMAT_R32G32_UINT;
    case 128:
        return VK_FORMAT_R32G32B32A32_UINT;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

} // namespace Gpu
