/*
 * Writes the prompt cache's binary payload and checks a whole cache file against the same layout.
 * WriteCachePayload puts down header, entries and texts, then the images, and goes back to fill in
 * their offsets. Parse goes the other way: past the copy of the source archive, through the
 * ZP_PROMPTS record, then over the mesh records to the exact end of the file. Field widths and
 * order are written out on both sides, so a change to one must be made in the other. ParseCache
 * wraps Parse so that a refused file leaves nothing half filled.
 */
#include "game/prompts/prompt_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "game/prompts/block_codec.h"
#include "game/prompts/wad.h"
#include "host/file_open.h"

namespace Zeph::PromptModels {

namespace {

// These sizes must match what the writer puts down: a tag and five words make 24, a 32-byte name
// and eight words 64, a 16-byte name with four u16 and a word 28, and text fields of 32, 16 and 16
// bytes 64.
constexpr size_t kHeaderBytes = 24;
constexpr size_t kTextureBytes = 64;
constexpr size_t kRegionBytes = 28;
constexpr size_t kTextBytes = 64;
constexpr u64 kRecordHeader = sizeof(WadRecordHeader);

void PutU32(std::vector<u8>& out, u32 v) {
    const u8* b = reinterpret_cast<const u8*>(&v);
    out.insert(out.end(), b, b + 4);
}

void PutU16(std::vector<u8>& out, u16 v) {
    const u8* b = reinterpret_cast<const u8*>(&v);
    out.insert(out.end(), b, b + 2);
}

// A zero-filled field holding the first bytes of `text` that fit.
void PutField(std::vector<u8>& out, const std::string& text, size_t width) {
    const size_t at = out.size();
    out.resize(at + width, 0);
    std::memcpy(out.data() + at, text.data(), std::min(text.size(), width));
}

void Pad16(std::vector<u8>& out) {
    out.resize((out.size() + 15) & ~size_t{15}, 0);
}

u32 GetU32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

u16 GetU16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}

// Stops at the first zero or at the width, so a field filled to its last byte, with no terminator,
// still reads back whole.
std::string GetField(const u8* p, size_t width) {
    const char* c = reinterpret_cast<const char*>(p);
    return std::string(c, strnlen(c, width));
}

// Walks the cache; every check that fails refuses the whole file.
bool Parse(std::span<const u8> file, u64 source_size, CacheContents& out) {
    const u64 size = file.size();
    // The order matters: once `source_size` is known to be at most `size`, the subtraction cannot
    // wrap, and the sums further down stay far below the 64-bit limit.
    if (size > kCacheBudget || source_size > size || size - source_size < kRecordHeader) {
        return false;
    }
    const u8* header = file.data() + source_size;
    const u32 payload_size = GetU32(header + 4);
    // The 11 bytes compared include the terminating zero, so a longer name that merely begins with
    // ZP_PROMPTS is refused.
    if (GetU32(header) != kWadPromptVariants || std::memcmp(header + 8, "ZP_PROMPTS\0", 11) != 0 ||
        payload_size < kHeaderBytes || source_size + kRecordHeader + payload_size > size) {
        return false;
    }
    // Entries are read from this copy, and the image offsets kept in `out` count from its start,
    // so they do not depend on the caller's file bytes.
    out.payload.assign(header + kRecordHeader, header + kRecordHeader + payload_size);
    const u8* p = out.payload.data();
    const u64 length = payload_size;
    // The writer stores whatever counts it is given, but only exactly 20 textures and 2 texts are
    // accepted here.
    if (std::memcmp(p, "ZPPM", 4) != 0 || GetU32(p + 4) != kCacheVersion || GetU32(p + 16) != kCacheTextures ||
        GetU32(p + 20) != kCacheTexts) {
        return false;
    }
    out.labelColour1 = GetU32(p + 8);
    out.labelColour2 = GetU32(p + 12);
    u64 at = kHeaderBytes;
    for (u32 t = 0; t < kCacheTextures; ++t) {
        // `at` never passes `length`, because each advance is checked first; that keeps this
        // subtraction from wrapping.
        if (length - at < kTextureBytes) {
            return false;
        }
        const u8* e = p + at;
        CacheTexture texture;
        texture.name = GetField(e, 32);
        texture.width = GetU32(e + 32);
        texture.height = GetU32(e + 36);
        texture.mipCount = GetU32(e + 40);
        const u32 image_size = GetU32(e + 44);
        texture.imageSize = image_size;
        texture.baseOffset = GetU32(e + 48);
        texture.xboxOffset = GetU32(e + 52);
        const u32 regions = GetU32(e + 56);
        texture.flags = GetU32(e + 60);
        // The bit width of the longer side is the length of a full mip chain: a side of 512 allows
        // 10 levels and no more. The stored size must equal the computed one, so the bounds test
        // below covers the whole chain.
        if (texture.width < 1 || texture.width > 1024 || texture.height < 1 || texture.height > 1024 ||
            texture.mipCount == 0 ||
            texture.mipCount > static_cast<u32>(std::bit_width(std::max(texture.width, texture.height))) ||
            image_size != MipChainSize(texture.width, texture.height, texture.mipCount, texture.flags & 1)) {
            return false;
        }
        // The writer leaves an offset at 0 for an empty chain, so a texture that lacks either
        // image is refused.
        for (const u32 offset : {texture.baseOffset, texture.xboxOffset}) {
            if (offset == 0 || u64{offset} + image_size > length) {
                return false;
            }
        }
        at += kTextureBytes;
        // One test covers the whole list: 100 bytes left allow 100 / 28 = 3 regions, and the loop
        // can then read without checking.
        if ((length - at) / kRegionBytes < regions) {
            return false;
        }
        for (u32 r = 0; r < regions; ++r, at += kRegionBytes) {
            const u8* g = p + at;
            TextureRegion region{GetField(g, 16), GetU16(g + 16), GetU16(g + 18), GetU16(g + 20), GetU16(g + 22),
                                 GetU32(g + 24)};
            // Rectangles are half-open and not empty: `x1` may equal the width, while `x0` must
            // stay below `x1`.
            if (region.x0 >= region.x1 || region.y0 >= region.y1 || region.x1 > texture.width ||
                region.y1 > texture.height) {
                return false;
            }
            texture.regions.push_back(std::move(region));
        }
        out.textures.push_back(std::move(texture));
    }
    if (length - at < kCacheTexts * kTextBytes) {
        return false;
    }
    for (u32 t = 0; t < kCacheTexts; ++t, at += kTextBytes) {
        out.texts.push_back({GetField(p + at, 32), GetField(p + at + 32, 16), GetField(p + at + 48, 16)});
    }
    // The alignment counts from the start of the file, not of the payload: a payload ending at
    // byte 1000 puts the first mesh header at 1008.
    u64 position = (source_size + kRecordHeader + payload_size + 15) & ~u64{15};
    for (u32 m = 0; m < kCacheMeshRecords; ++m) {
        // Rounding up can carry `position` past the end, so it is compared before the subtraction.
        if (position > size || size - position < kRecordHeader) {
            return false;
        }
        const u8* h = file.data() + position;
        const u32 record_size = GetU32(h + 4);
        const std::string name = GetField(h + 8, 56);
        if (record_size == 0 || GetU32(h) != kWadMesh || name.size() < 5 ||
            (name.compare(0, 4, " MX_") != 0 && name.compare(0, 4, " MK_") != 0)) {
            return false;
        }
        // " MX_ab_0" becomes "MG_ab_0". Both variants of one hash give the same name, which the
        // set keeps once.
        out.meshGroups.insert("MG_" + name.substr(4));
        position += kRecordHeader + ((u64{record_size} + 15) & ~u64{15});
    }
    // Trailing bytes are refused, and so is a last record without its padding.
    return position == size;
}

} // namespace

std::vector<u8> WriteCachePayload(const std::vector<TextureVariant>& textures, const std::vector<CacheText>& texts) {
    std::vector<u8> out{'Z', 'P', 'P', 'M'};
    for (const u32 v : {kCacheVersion, kLabelColour1, kLabelColour2, static_cast<u32>(textures.size()),
                        static_cast<u32>(texts.size())}) {
        PutU32(out, v);
    }
    // Holds a position rather than a pointer into `out`, which may reallocate while it grows. The
    // image pointers refer to the caller's `textures`.
    struct Placeholder {
        size_t at;
        const std::vector<u8>* image;
    };
    std::vector<Placeholder> placeholders;
    for (const TextureVariant& t : textures) {
        PutField(out, t.name, 32);
        // Only the native chain's size is stored and the reader applies it to both chains, so the
        // two must be equally long.
        for (const u32 v : {t.width, t.height, t.mipCount, static_cast<u32>(t.nativeChain.size())}) {
            PutU32(out, v);
        }
        placeholders.push_back({out.size(), &t.nativeChain});
        PutU32(out, 0);
        placeholders.push_back({out.size(), &t.variantChain});
        PutU32(out, 0);
        PutU32(out, static_cast<u32>(t.regions.size()));
        PutU32(out, t.flags);
        for (const TextureRegion& r : t.regions) {
            PutField(out, r.name, 16);
            for (const u16 v : {r.x0, r.y0, r.x1, r.y1}) {
                PutU16(out, v);
            }
            PutU32(out, r.flags);
        }
    }
    for (const CacheText& t : texts) {
        PutField(out, t.textId, 32);
        PutField(out, t.xboxLabel, 16);
        PutField(out, t.binding, 16);
    }
    Pad16(out);
    for (const Placeholder& ph : placeholders) {
        if (ph.image->empty()) {
            continue;
        }
        const u32 offset = static_cast<u32>(out.size());
        std::memcpy(out.data() + ph.at, &offset, 4);
        out.insert(out.end(), ph.image->begin(), ph.image->end());
        Pad16(out);
    }
    return out;
}

bool ParseCache(std::span<const u8> file, u64 source_size, CacheContents& out) {
    out = {};
    // Parse fills `out` as it goes, so a failure late in the file has to clear what was already
    // read.
    if (!Parse(file, source_size, out)) {
        out = {};
        return false;
    }
    return true;
}

bool ReadCacheForTest(const std::filesystem::path& path, u64 source_size, CacheContents& out) {
    out = {};
    std::vector<u8> bytes;
    int error = 0;
    std::string why;
    if (!Host::ReadKeptFile(path, path.parent_path(), kCacheBudget, bytes, error, why)) {
        return false;
    }
    return ParseCache(bytes, source_size, out);
}

} // namespace Zeph::PromptModels
