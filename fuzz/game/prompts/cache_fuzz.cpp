// The prompt cache checks over any bytes, and over a valid cache with bytes the input changes:
// a file is either refused or every texture, image and region lies inside what was read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/byte_reader.h"
#include "game/prompts/block_codec.h"
#include "game/prompts/prompt_cache.h"
#include "game/prompts/wad.h"

namespace {

using namespace Zeph::PromptModels;

// Checks the cache parser in two ways, chosen by the first input byte: on raw input, or on a copy
// of a well-formed cache with some bytes overwritten and perhaps its end cut off. Both end in
// Check, which accepts a refusal only with empty output and otherwise tests the bounds of what was
// parsed. This constant is the length of the zero bytes before the first record, and the same
// value is passed to the parser as the source size.
constexpr std::size_t kSource = 32;

// 20 textures of 8 × 4 BC1 with one region each, two texts and 51 small mesh records.
const std::vector<std::uint8_t>& ValidCache() {
    static const std::vector<std::uint8_t> file = [] {
        std::vector<TextureVariant> textures;
        for (std::uint32_t t = 0; t < kCacheTextures; ++t) {
            TextureVariant v;
            v.name = "TX" + std::to_string(t);
            v.width = 8;
            v.height = 4;
            v.mipCount = 4;
            v.nativeChain.assign(MipChainSize(8, 4, 4, false), 1);
            v.variantChain = v.nativeChain;
            // The region covers the whole 8 by 4 texture, the largest that Check allows, since its
            // far edges may equal the width and height.
            v.regions = {{"cell", 0, 0, 8, 4, 0}};
            textures.push_back(std::move(v));
        }
        const std::vector<std::uint8_t> payload = WriteCachePayload(textures, {{"a", "b", "c"}, {"d", "e", "f"}});
        std::vector<std::uint8_t> out(kSource, 0);
        AppendRecord(out, kWadPromptVariants, "ZP_PROMPTS", 10, payload.data(), static_cast<std::uint32_t>(payload.size()));
        const std::uint8_t mesh[5] = {1, 2, 3, 4, 5};
        for (std::uint32_t m = 0; m < kCacheMeshRecords; ++m) {
            AppendRecord(out, kWadMesh, " MX_abc_0", 9, mesh, sizeof(mesh));
        }
        return out;
    }();
    return file;
}

void Check(const std::vector<std::uint8_t>& file, std::uint64_t source) {
    CacheContents out;
    if (!ParseCache(file, source, out)) {
        if (!out.textures.empty() || !out.payload.empty()) {
            __builtin_trap();
        }
        return;
    }
    if (out.textures.size() != kCacheTextures || out.texts.size() != kCacheTexts) {
        __builtin_trap();
    }
    for (const CacheTexture& t : out.textures) {
        for (const std::uint32_t offset : {t.baseOffset, t.xboxOffset}) {
            // The sum is made in 64 bits because in 32 bits an offset near the top, such as
            // 0xFFFFFFF0 plus 0x20, would wrap to 0x10 and seem to fit.
            if (offset == 0 || std::uint64_t{offset} + t.imageSize > out.payload.size()) {
                __builtin_trap();
            }
        }
        for (const TextureRegion& r : t.regions) {
            if (r.x0 >= r.x1 || r.y0 >= r.y1 || r.x1 > t.width || r.y1 > t.height) {
                __builtin_trap();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzSupport::ByteReader in{data, size};
    const std::uint8_t mode = in.Take<std::uint8_t>();
    if (mode & 1) {
        // The source size comes from the mode byte itself, so mode 3 gives 48; with nothing after
        // that byte it is 0.
        Check(std::vector<std::uint8_t>(in.data, in.data + in.size), in.size > 0 ? data[0] * 16u : 0u);
        return 0;
    }
    std::vector<std::uint8_t> file = ValidCache();
    while (in.size >= 3) {
        // Each change takes three bytes, two for the position and one for the value, and the
        // modulo keeps the position inside the file.
        const std::size_t at = in.Take<std::uint16_t>() % file.size();
        file[at] = in.Take<std::uint8_t>();
    }
    if (mode & 2) {
        // Cuts 0 to 63 bytes from the end: mode 10 has bit 1 set and 10 >> 2 = 2, so two bytes go.
        file.resize(file.size() - (mode >> 2) % 64);
    }
    Check(file, kSource);
    return 0;
}
