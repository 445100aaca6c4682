// Any bytes as BC1/BC3 blocks and as a mip chain with patches: the decoders read only their block,
// and PatchRegions returns an empty result or a copy of the chain's size without reading outside.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/support/byte_reader.h"
#include "game/prompts/block_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Zeph::PromptModels;
    FuzzSupport::ByteReader in{data, size};
    std::uint8_t block[16] = {};
    std::memcpy(block, in.data, std::min<std::size_t>(in.size, 16));
    std::uint8_t texels[64];
    DecodeBc1Block(block, (block[0] & 1) != 0, texels);
    DecodeBc3Block(block, texels);
    // What the decoders produced encodes again without trouble.
    EncodeBc3Block(texels);

    const auto flags = in.Take<std::uint8_t>();
    const bool bc3 = (flags & 1) != 0;
    const u32 width = in.Take<std::uint16_t>() % 300 + 1;
    const u32 height = in.Take<std::uint16_t>() % 300 + 1;
    const u32 mips = in.Take<std::uint8_t>() % 12;
    const std::size_t patch_count = in.Take<std::uint8_t>() % 4;
    std::vector<PixelPatch> patches(patch_count);
    std::vector<std::vector<std::uint8_t>> pixels(patch_count);
    for (std::size_t i = 0; i < patch_count; ++i) {
        PixelPatch& p = patches[i];
        p.x0 = in.Take<std::uint16_t>() % 320;
        p.y0 = in.Take<std::uint16_t>() % 320;
        p.x1 = in.Take<std::uint16_t>() % 320;
        p.y1 = in.Take<std::uint16_t>() % 320;
        // Mostly the right count, sometimes not.
        const u64 want = p.x1 > p.x0 && p.y1 > p.y0 ? static_cast<u64>(p.x1 - p.x0) * static_cast<u64>(p.y1 - p.y0) * (bc3 ? 4 : 3) : 0;
        pixels[i].assign((flags & 2) != 0 ? want + 1 : want, 0x5A);
        p.pixels = pixels[i].data();
        p.byte_count = pixels[i].size();
    }
    const u64 chain_size = MipChainSize(width, height, mips, bc3);
    // The chain from the rest of the input, cut or padded to the exact size unless the flags say not.
    std::vector<std::uint8_t> chain(in.data, in.data + in.size);
    if ((flags & 4) == 0) {
        chain.resize(chain_size, 0);
    }
    const auto out = PatchRegions(chain.data(), chain.size(), width, height, mips, patches.data(), patches.size(), bc3);
    if (!out.empty() && out.size() != chain.size()) {
        __builtin_trap();
    }
    return 0;
}
