/*
 * Decodes material and texture records into the plain structures that describe what a pass binds.
 * Both readers bound the record first and then use offsets that count from the start of the file.
 * Materials are walked front to back, since each pass has its own length and the extension block
 * follows the last one. Textures go from DDS pixel format to a class, from the class to a packed
 * word, and from that word to the format fields.
 */
#include "gpu/aot/material_texture_records.h"

#include <algorithm>

namespace Gpu::Aot {

namespace {

constexpr std::uint64_t kMaterialBytes = 88;
constexpr std::uint64_t kPassBytes = 128;
constexpr std::uint64_t kTextureRefBytes = 104;
constexpr std::uint64_t kTextureNameBytes = 56;
constexpr std::uint64_t kExtensionDataBytes = 32;
constexpr std::uint64_t kTextureBytes = 204;
constexpr std::uint64_t kDds = 80; // the DDS header, behind its magic at 76
constexpr std::uint32_t kDdsMagic = 0x20534444;
constexpr const char* kUnhandledDds = "DDS format not handled by original 01213c30/011c7970";

// Packed format words by pixel format class.
constexpr std::array<std::uint32_t, 12> kDdsFormatWords = {
    0x00000000, 0x00FAC023, 0x00FAC024, 0x00FAC025, 0x00F2E00A, 0x00800001,
    0x00324001, 0x00B24003, 0x009F5012, 0x009F5013, 0x003AC010, 0x00924002,
};

// The first character lands in the lowest byte, matching a little-endian read: "DXT1" becomes
// 0x31545844.
constexpr std::uint32_t FourCc(const char (&code)[5]) {
    return std::uint32_t(std::uint8_t(code[0])) | std::uint32_t(std::uint8_t(code[1])) << 8 |
           std::uint32_t(std::uint8_t(code[2])) << 16 | std::uint32_t(std::uint8_t(code[3])) << 24;
}

// Returns an index from 1 to 11 into kDdsFormatWords, or fails. The four-character code is
// consulted first, and the bit count only when its flag is clear. `dds` is the file offset of the
// header behind the magic.
std::uint32_t PixelFormatClass(std::span<const std::uint8_t> rec, std::uint64_t dds) {
    const auto flags = ReadLe<std::uint32_t>(rec, dds + 76);
    const auto code = ReadLe<std::uint32_t>(rec, dds + 80);
    const auto bits = ReadLe<std::uint32_t>(rec, dds + 84);
    const auto alpha = ReadLe<std::uint32_t>(rec, dds + 100);
    constexpr std::uint32_t kFourCc = 1u << 2, kRgb = 1u << 6, kAlphaPixels = 1u << 0;
    if ((flags & kFourCc) != 0) {
        // DXT2/DXT3 and DXT4/DXT5 differ only in bit 24 of their codes.
        const std::uint32_t pair = code & ~(1u << 24);
        if (code == FourCc("DXT1")) {
            return 1;
        }
        if (pair == (FourCc("DXT3") & ~(1u << 24))) {
            return 2;
        }
        if (pair == (FourCc("DXT5") & ~(1u << 24))) {
            return 3;
        }
        Fail(kUnhandledDds);
    }
    switch (bits) {
    case 32:
        return 4;
    case 16:
        // For 16-bit RGB the alpha mask alone tells the layouts apart: none, four bits (0xF000) or
        // one bit (0x8000).
        if ((flags & kRgb) != 0) {
            if (alpha == 0) {
                return 10;
            }
            if (alpha == 0xF000) {
                return 9;
            }
            if (alpha == 0x8000) {
                return 8;
            }
            Fail(kUnhandledDds);
        }
        if ((flags & kAlphaPixels) != 0) {
            return alpha == 0xFF || alpha == 0xFF00 ? 7 : 11;
        }
        if (flags == 0x20000) {
            return 11;
        }
        Fail(kUnhandledDds);
    case 8:
        return (flags & kRgb) != 0 ? 6 : 5;
    default:
        Fail(kUnhandledDds);
    }
}

} // namespace

// For 0x00FAC023 the data format is 0x23, the number format 0, and the selects, taken three bits
// at a time from bit 12, are 4, 5, 6, 7, that is X, Y, Z, W.
void SetFormatWord(WadTexture& texture, std::uint32_t word) {
    texture.dataFormat = static_cast<std::uint8_t>(word & 0x3F);
    texture.numFormat = static_cast<std::uint8_t>((word >> 8) & 0xF);
    for (std::uint32_t c = 0; c < 4; ++c) {
        texture.dstSelect[c] = static_cast<std::uint8_t>((word >> (12 + 3 * c)) & 7);
    }
}

WadMaterial ReadMaterial(std::span<const std::uint8_t> file, const WadRecord& record) {
    const auto rec = RecordBytes(file, record, kMaterialBytes);
    const std::uint64_t payload = record.payload();
    const std::uint64_t end = rec.size();
    WadMaterial material;
    material.flags = ReadLe<std::uint32_t>(rec, payload + 76);
    material.flagBit12 = static_cast<std::uint8_t>((material.flags >> 12) & 1);
    const std::uint32_t passes = ReadLe<std::uint16_t>(rec, payload + 80);
    std::uint64_t p = payload + kMaterialBytes;
    // The reservation is capped by how many passes the rest of the record could hold, so an
    // overlarge count does not allocate for passes that the loop will reject.
    material.passes.reserve(std::min<std::uint64_t>(passes, (end - p) / kPassBytes));
    for (std::uint32_t i = 0; i < passes; ++i) {
        Require(Fits(end, p, kPassBytes));
        const std::uint64_t refs = rec[p + 24];
        // The reference count lies inside the pass header, so the header is checked before it and
        // the references after it.
        Require(Fits(end, p + kPassBytes, refs * kTextureRefBytes));
        WadMaterialPass& pass = material.passes.emplace_back();
        pass.shaderId = ReadLe<std::uint32_t>(rec, p + 36);
        pass.textureRefs.resize(refs);
        for (std::uint64_t r = 0; r < refs; ++r) {
            const std::uint64_t ref = p + kPassBytes + kTextureRefBytes * r;
            pass.textureRefs[r].slot = rec[ref];
            ReadFixedString(rec, pass.textureRefs[r].name, ref + 48, kTextureNameBytes);
        }
        // A pass with 2 references takes 128 + 2 × 104 = 336 bytes; the next pass, or the
        // extension block, starts right behind.
        p += kPassBytes + kTextureRefBytes * refs;
    }
    // Zero means no extension block follows, and the material keeps kNoMaterialExtension.
    if (ReadLe<std::uint16_t>(rec, payload + 82) == 0) {
        return material;
    }
    const std::uint64_t e = p;
    Require(Fits(end, e, 8));
    // Offsets in the extension block, for the table and for the data, count from the block's start
    // and not from the payload.
    const std::uint64_t table = e + ReadLe<std::uint16_t>(rec, e + 4);
    const std::uint64_t count = ReadLe<std::uint16_t>(rec, e + 2);
    Require(Fits(end, table, count * 4));
    for (std::uint64_t c = 0; c < count; ++c) {
        const std::uint64_t entry = table + 4 * c;
        // The first entry of kind 1 supplies the extension bytes and ends the search; without one
        // the default stays.
        if (ReadLe<std::uint16_t>(rec, entry) != 1) {
            continue;
        }
        const std::uint64_t data = e + ReadLe<std::uint16_t>(rec, entry + 2);
        Require(Fits(end, data, kExtensionDataBytes));
        for (std::uint64_t b = 0; b < 6; ++b) {
            material.extension[b] = rec[data + 16 + b];
        }
        break;
    }
    return material;
}

std::optional<WadTexture> ReadTexture(std::span<const std::uint8_t> file, const WadRecord& record) {
    const std::uint64_t payload = record.payload();
    Require(Fits(file.size(), payload, 4));
    // Records of other types carry no image the game samples.
    if (file[payload] != 7) {
        return std::nullopt;
    }
    const auto rec = RecordBytes(file, record, kTextureBytes);
    Require(ReadLe<std::uint32_t>(rec, payload + 76) == kDdsMagic, "Texture has no DDS header");
    const std::uint64_t dds = payload + kDds;
    WadTexture texture;
    SetFormatWord(texture, kDdsFormatWords[PixelFormatClass(rec, dds)]);
    const auto flags = ReadLe<std::uint32_t>(rec, dds + 4);
    const auto depth = ReadLe<std::uint32_t>(rec, dds + 20);
    const std::uint8_t cube = rec[dds + 109];
    const bool volume = (rec[dds + 110] & 0x20) != 0; // caps2 bit 21
    // Cube wins over volume, and a volume needs both a nonzero depth and its caps2 bit; a depth
    // value alone still gives a two-dimensional image. The cube byte holds caps2 bits 8 to 15, so
    // any bit above the lowest counts.
    texture.imageType = cube > 1 ? 11 : depth != 0 && volume ? 10 : 9;
    texture.width = static_cast<std::uint16_t>(ReadLe<std::uint32_t>(rec, dds + 12));
    texture.height = static_cast<std::uint16_t>(ReadLe<std::uint32_t>(rec, dds + 8));
    texture.depth = depth == 0 ? 1 : static_cast<std::uint16_t>(depth);
    texture.ddsFlagBit28 = static_cast<std::uint8_t>((flags >> 28) & 1);
    texture.extra = 0;
    texture.samples = 0;
    return texture;
}

} // namespace Gpu::Aot
