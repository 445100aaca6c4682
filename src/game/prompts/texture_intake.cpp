/*
 * Pairs a DDS record from the archive with a replacement image, both as block chains of equal
 * size. AddTextureVariant finds the record, has ReadDds parse its header, checks format and
 * dimensions, and lets CompleteBc3Chain extend a short BC3 chain before the sizes are compared.
 * The entry is appended as the last step, so a failed check adds nothing to the list.
 */
#include "game/prompts/texture_intake.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "game/prompts/block_codec.h"
#include "game/prompts/glyphs.h"
#include "game/prompts/texture_routines.h"

namespace Zeph::PromptModels {

namespace {

constexpr size_t kDdsHeader = 128;

// Copied bytewise because the header can start at an unaligned offset in the payload.
u32 ReadU32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

u64 LevelBytes(u32 width, u32 height, u32 level, u64 block) {
    // Shifting a 32-bit value by 32 or more is undefined, so such levels count as 0; the maxima
    // below still give them one block.
    const u32 w = level >= 32 ? 0 : width >> level;
    const u32 h = level >= 32 ? 0 : height >> level;
    return std::max<u64>(1, (u64{w} + 3) / 4) * std::max<u64>(1, (u64{h} + 3) / 4) * block;
}

// Regenerates the levels below the last one the game's file holds from that level.
void CompleteBc3Chain(std::vector<u8>& chain, u32 width, u32 height, u32 mips) {
    u64 offset = 0;
    u32 present = 0;
    while (present < mips && offset < chain.size()) {
        offset += LevelBytes(width, height, present, 16);
        ++present;
    }
    // Levels must end exactly at the chain's end. For 16 × 16 with five levels the sizes are 256,
    // 64, 16, 16 and 16: 320 bytes hold two levels, while 300 bytes throw.
    if (present == 0 || offset != chain.size() || present >= mips) {
        throw std::runtime_error("truncated native BC3 mip chain");
    }
    const u32 last = present - 1;
    const u64 last_bytes = LevelBytes(width, height, last, 16);
    const u8* blocks = chain.data() + offset - last_bytes;
    const s32 w = static_cast<s32>(std::max(1u, width >> last));
    const s32 h = static_cast<s32>(std::max(1u, height >> last));
    const s32 bw = std::max(1, (w + 3) / 4);
    FloatImage image{w, h, 4, std::vector<float>(static_cast<size_t>(w) * h * 4)};
    for (s32 by = 0; by * 4 < h; ++by) {
        for (s32 bx = 0; bx * 4 < w; ++bx) {
            u8 rgba[64];
            DecodeBc3Block(blocks + (static_cast<size_t>(by) * bw + bx) * 16, rgba);
            for (s32 j = 0; j < 4; ++j) {
                for (s32 i = 0; i < 4; ++i) {
                    const s32 x = bx * 4 + i;
                    const s32 y = by * 4 + j;
                    // Levels smaller than a block still store 4 × 4 texels; the padding is
                    // dropped.
                    if (x < w && y < h) {
                        for (s32 c = 0; c < 4; ++c) {
                            image.pixels[(static_cast<size_t>(y) * w + x) * 4 + c] = rgba[(j * 4 + i) * 4 + c];
                        }
                    }
                }
            }
        }
    }
    std::vector<u8> tail;
    EncodeMipChain(tail, image, mips - present + 1, true);
    // The tail starts with a re-encoded copy of the last native level, which is skipped so the
    // native bytes stay as they are. In the example above, 112 bytes lose 64 and the remaining 48
    // bring 320 to 368. The insertion may reallocate the chain, so blocks must not be used
    // afterwards.
    chain.insert(chain.end(), tail.begin() + static_cast<std::ptrdiff_t>(last_bytes), tail.end());
}

} // namespace

// The offsets count from the magic. The view's chain points into the payload, which must outlive
// it, and fourcc gets no terminator. On false neither output is touched.
bool ReadDds(std::span<const u8> payload, DdsView& view, char fourcc[4]) {
    const size_t magic = FindDdsMagic(payload);
    if (magic == std::string::npos || payload.size() - magic < kDdsHeader) {
        return false;
    }
    const u8* h = payload.data() + magic;
    view.magic = magic;
    view.height = ReadU32(h + 12);
    view.width = ReadU32(h + 16);
    view.mipCount = std::max(1u, ReadU32(h + 28));
    std::memcpy(fourcc, h + 84, 4);
    view.chain = payload.subspan(magic + kDdsHeader);
    return true;
}

void AddTextureVariant(const TextureSource& source, std::string name, const FloatImage& image,
                       std::vector<TextureRegion> regions, bool bc3) {
    const std::span<const u8> payload = FindRecord(source.archive, source.records, name, 0);
    const char* expected = bc3 ? "DXT5" : "DXT1";
    DdsView dds;
    char fourcc[4];
    if (!ReadDds(payload, dds, fourcc) || std::memcmp(fourcc, expected, 4) != 0) {
        throw std::runtime_error(fmt::format("{}: expected {}", name, expected));
    }
    // bit_width gives the longest possible chain: 10 levels for 512, down to 1 × 1.
    if (static_cast<s64>(dds.width) != image.width || static_cast<s64>(dds.height) != image.height ||
        dds.mipCount > static_cast<u32>(std::bit_width(std::max(dds.width, dds.height)))) {
        throw std::runtime_error(fmt::format("{}: incompatible prompt atlas", name));
    }
    std::vector<u8> native(dds.chain.begin(), dds.chain.end());
    const u64 full = MipChainSize(dds.width, dds.height, dds.mipCount, bc3);
    if (bc3 && native.size() > full) {
        throw std::runtime_error("native BC3 texture exceeds expected mip chain size");
    }
    if (bc3 && native.size() < full) {
        CompleteBc3Chain(native, dds.width, dds.height, dds.mipCount);
    }
    std::vector<u8> variant;
    EncodeMipChain(variant, image, dds.mipCount, bc3);
    // A BC1 chain is never completed, so any length other than the full one ends here.
    if (native.size() != full || variant.size() != native.size()) {
        throw std::runtime_error(fmt::format("{}: unexpected {} pixel byte count", name, expected));
    }
    source.out.push_back({std::move(name), std::move(native), std::move(variant), dds.width, dds.height,
                          dds.mipCount, bc3 ? 1u : 0u, std::move(regions)});
}

} // namespace Zeph::PromptModels
