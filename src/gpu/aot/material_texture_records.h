#pragma once
// The two WAD record kinds that tell what a material binds: a material's passes with their
// texture slots and names, and a texture's description in the GPU's own terms (image type, data
// and number format, destination selects, extent) derived from its DDS header.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/aot/wad_record.h"

namespace Gpu::Aot {

// A texture as a pixel shader variant depends on it; the game executable's engine textures use
// the same 16-byte description.
struct WadTexture {
    std::uint8_t imageType = 9; // 9 two-dimensional, 10 three-dimensional, 11 cube, 14 multisampled
    std::uint8_t dataFormat = 14;
    std::uint8_t numFormat = 7;
    std::uint8_t samples = 0;   // base-2 logarithm of the sample count
    std::array<std::uint8_t, 4> dstSelect{}; // 0 zero, 1 one, 4 X, 5 Y, 6 Z, 7 W
    std::uint16_t width = 64;
    std::uint16_t height = 64;
    std::uint16_t depth = 1;
    std::uint8_t ddsFlagBit28 = 0; // the engine textures' first flag
    std::uint8_t extra = 0;        // the engine textures' second flag
    bool operator==(const WadTexture&) const = default;
};
static_assert(sizeof(WadTexture) == 16);

// Sets the data format (bits 0-5), number format (bits 8-11) and the four 3-bit selects (bits
// 12-23) of a packed format word.
void SetFormatWord(WadTexture& texture, std::uint32_t word);

struct WadTextureRef {
    std::uint32_t slot = 0;
    std::string name; // the texture record's name
    bool operator==(const WadTextureRef&) const = default;
};

struct WadMaterialPass {
    std::uint32_t shaderId = 0; // names the program pairs of the same id
    std::vector<WadTextureRef> textureRefs;
    bool operator==(const WadMaterialPass&) const = default;
};

inline constexpr std::array<std::uint8_t, 6> kNoMaterialExtension = {0xFF, 0xFF, 0x01, 0x01, 0x00, 0x00};

struct WadMaterial {
    std::uint32_t flags = 0;
    std::uint8_t flagBit12 = 0;
    std::array<std::uint8_t, 6> extension = kNoMaterialExtension; // a first byte of 0xFF: none
    std::vector<WadMaterialPass> passes;
};

// Throws kOutsideRecord when the record, a pass, its references or the extension block do not
// fit.
WadMaterial ReadMaterial(std::span<const std::uint8_t> file, const WadRecord& record);

// Nothing for a record that is not of type 7. Throws kOutsideRecord, "Texture has no DDS header"
// or the unhandled DDS format text.
std::optional<WadTexture> ReadTexture(std::span<const std::uint8_t> file, const WadRecord& record);

} // namespace Gpu::Aot
