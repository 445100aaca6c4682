#pragma once
// The guest side of a texture: the fields of a T# (the 8-dword image resource descriptor), its
// formats as a Vulkan format, and the byte layout of every mip level in guest memory. Pure
// functions over the descriptor's words; nothing here touches the device.
#include <array>
#include <functional>
#include <string>

#include <vulkan/vulkan_core.h>

#include "orbis/common/types.h"

namespace Gpu {

inline constexpr u32 kMaxGuestMips = 16;
inline constexpr u32 kNoArrayMode = 0xFF;

// T# types that the layout treats apart.
enum TSharpType : u32 {
    kType1D = 8,
    kType2D = 9,
    kType3D = 10,
    kTypeCube = 11,
    kType1DArray = 12,
    kType2DArray = 13,
    kType2DMsaa = 14,
    kType2DMsaaArray = 15,
};

struct TSharp {
    u64 address = 0;
    u32 dataFormat = 0;
    u32 numberFormat = 0;
    u32 width = 1;  // texels
    u32 height = 1; // texels
    u32 destSelects = 0;
    u32 baseLevel = 0;
    u32 lastLevel = 0; // log2 of the sample count for the multisampled types
    u32 tileIndex = 0;
    bool pow2Pad = false;
    u32 type = 0;
    u32 depth = 1; // depth (3D) or layer count (cube: cube count)
    u32 pitch = 1; // elements
    u32 baseArray = 0;
};

TSharp DecodeTSharp(const u32 words[8]);

struct FormatPair {
    u32 data;
    u32 number;
    bool operator==(const FormatPair&) const = default;
};
// Component-reversed packed formats take their sibling's entry; number formats that read the
// same bits differently fold onto the one Vulkan knows.
FormatPair NormaliseFormat(u32 dataFormat, u32 numberFormat);
// VK_FORMAT_UNDEFINED when the normalised pair has no Vulkan format.
VkFormat TSharpFormat(FormatPair normalised);
// Bits per texel, or per 4x4 block of a block-compressed format; 0 for formats without a size.
u32 BitsPerElement(u32 dataFormat);
inline bool BlockCompressed(u32 normalisedDataFormat) { return normalisedDataFormat >= 35; }
// The unsigned-integer format of elements of `bits` bits (of a whole block for a block-compressed
// format), VK_FORMAT_UNDEFINED for other sizes.
VkFormat UintFormat(u32 bits);
// The hardware array mode of a tile index, kNoArrayMode for the reserved ones.
u32 ArrayModeOfTile(u32 tileIndex);
inline bool LinearTile(u32 tileIndex) { return tileIndex == 8 || tileIndex == 31; }

struct Extent2 {
    u32 width;
    u32 height;
    bool operator==(const Extent2&) const = default;
};
// Macro tile extent in elements of the 2D-tiled tile indices the layout accepts; {0, 0} else.
Extent2 MacroTileExtent(u32 tileIndex, u32 bitsPerElement);

struct MipInfo {
    u32 size = 0;  // bytes of the level, all slices
    u32 pitch = 0; // elements (texels for block-compressed formats)
    u32 height = 0;
    u32 offset = 0; // bytes from the texture's address
    bool operator==(const MipInfo&) const = default;
};

// What a T# says about its texture once its layout is known.
struct TextureLayout {
    TSharp tsharp;
    FormatPair format{};
    VkFormat vkFormat = VK_FORMAT_UNDEFINED;
    u64 address = 0;
    u64 size = 0;
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;
    u32 layers = 1;
    u32 layerCount = 1; // the T#'s layer count (x6 for cubes), also for volumes
    u32 slices = 1;
    u32 mipCount = 1;
    u32 levelCount = 1;
    u32 tileIndex = 0;
    u32 arrayMode = 0;
    u32 bitsPerElement = 0;
    bool blockCompressed = false;
    bool volume = false;
    bool cube = false;
    bool mayGrow = false;
    bool sampleable = false;
    bool storageCapable = false;
    std::array<MipInfo, kMaxGuestMips> mips{};
};

// The guest addresses the GPU's mirror of guest memory covers: [base, end).
struct MirrorSpan {
    u64 base;
    u64 end;
};

// Optimal-tiling features of a format, as the device reports them.
using FormatFeatures = std::function<VkFormatFeatureFlags(VkFormat)>;

// Decodes the T# and lays out its levels; false with the refusal's text (the issue line) when the
// texture cannot be represented. Never fails for any other reason, whatever the words hold.
bool LayoutTexture(const u32 words[8], const FormatFeatures& features, const MirrorSpan& mirror, TextureLayout& out,
                   std::string& refusal);

} // namespace Gpu
