#pragma once
// BC1 and BC3 blocks: a deterministic extreme-luma encoder, the decoders, mip-chain sizes and the
// replacement of rectangles through every level of a chain.
#include <array>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::PromptModels {

using Bc1Block = std::array<u8, 8>;
using Bc3Block = std::array<u8, 16>;

// 16 texels in row-major order: 3 bytes each (RGB) or 4 (RGBA).
Bc1Block EncodeBc1Block(const u8 rgb[48]);
Bc3Block EncodeBc3Block(const u8 rgba[64]);
// `four_colour` is set for the colour half of a BC3 block.
void DecodeBc1Block(const u8 block[8], bool four_colour, u8 rgb[48]);
void DecodeBc3Block(const u8 block[16], u8 rgba[64]);
// BC3 into RGBA texels, or BC1 (either palette) into RGB texels.
void DecodeBlock(const u8* block, bool bc3, u8 texels[64]);

// Bytes of `mips` levels of a width × height chain, 8-byte blocks (BC1) or 16-byte blocks (BC3).
u64 MipChainSize(u32 width, u32 height, u32 mips, bool bc3);

// A rectangle [x0, x1) × [y0, y1) of level-0 pixels, 3 bytes each for BC1 and 4 for BC3.
struct PixelPatch {
    u16 x0 = 0;
    u16 y0 = 0;
    u16 x1 = 0;
    u16 y1 = 0;
    const u8* pixels = nullptr;
    u64 byte_count = 0;
};

// A copy of the chain with each patch written into every level (box-filtered down); empty when
// `size` is not the chain's size. A patch that does not fit is left out; later patches win.
std::vector<u8> PatchRegions(const u8* chain, u64 size, u32 width, u32 height, u32 mips, const PixelPatch* patches,
                             size_t patch_count, bool bc3);
std::vector<u8> PatchBc1Regions(const u8* chain, u64 size, u32 width, u32 height, u32 mips,
                                const PixelPatch* patches, size_t patch_count);

} // namespace Zeph::PromptModels
