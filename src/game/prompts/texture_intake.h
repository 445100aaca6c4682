#pragma once
// Takes in a prompt texture: the game's own DDS record is checked against its replacement, its
// block chain completed where the game stores a BC3 chain without its smallest levels, and the
// replacement encoded as a chain of the same format and level count.
#include <span>
#include <string>
#include <vector>

#include "game/prompts/wad.h"
#include "orbis/common/image/resample.h"
#include "orbis/common/types.h"

namespace Zeph::PromptModels {

// A label rectangle [x0, x1) × [y0, y1) of level-0 pixels.
struct TextureRegion {
    std::string name;
    u16 x0 = 0;
    u16 y0 = 0;
    u16 x1 = 0;
    u16 y1 = 0;
    u32 flags = 0;
};

struct TextureVariant {
    std::string name;
    std::vector<u8> nativeChain;  // the game's blocks after the DDS header, a short BC3 chain completed
    std::vector<u8> variantChain; // the replacement in the same format and level count
    u32 width = 0;
    u32 height = 0;
    u32 mipCount = 0;
    u32 flags = 0; // bit 0: BC3
    std::vector<TextureRegion> regions;
};

// The archive the textures come from and the list they are added to.
struct TextureSource {
    std::span<const u8> archive;
    const WadRecords& records;
    std::vector<TextureVariant>& out;
};

// The DDS header fields the prompt textures use, from a record payload.
struct DdsView {
    size_t magic = 0; // offset of "DDS " in the payload
    u32 width = 0;
    u32 height = 0;
    u32 mipCount = 0; // 0 read as 1
    std::span<const u8> chain; // every byte after the 128-byte header
};
// False when the payload has no "DDS " with 128 bytes from it on; `fourcc` is only copied out.
bool ReadDds(std::span<const u8> payload, DdsView& view, char fourcc[4]);

// Appends one entry or throws "<name>: expected DXT1|DXT5", "<name>: incompatible prompt atlas",
// "native BC3 texture exceeds expected mip chain size", "truncated native BC3 mip chain" or
// "<name>: unexpected DXT1|DXT5 pixel byte count".
void AddTextureVariant(const TextureSource& source, std::string name, const FloatImage& image,
                       std::vector<TextureRegion> regions, bool bc3);

} // namespace Zeph::PromptModels
