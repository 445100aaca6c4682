// A font archive whose metrics and atlas records hold any bytes (split where the input says), or
// an archive of any bytes: LoadGlyphs either gives a map holding L, R, B and T whose bitmaps are
// as large as they say, or fails with a message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "fuzz/support/byte_reader.h"
#include "game/prompts/glyphs.h"
#include "game/prompts/wad.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Zeph::PromptModels;
    FuzzSupport::ByteReader in{data, size};
    const bool raw = in.Take<std::uint8_t>() & 1;
    std::vector<std::uint8_t> archive;
    if (raw) {
        archive.assign(in.data, in.data + in.size);
    } else {
        const std::size_t split = std::min<std::size_t>(in.Take<std::uint16_t>(), in.size);
        // The records' magic and names are given, so the input reaches the field checks.
        std::vector<std::uint8_t> metrics(in.data, in.data + split);
        if (metrics.size() >= 13) {
            std::memcpy(metrics.data(), "SMF2PaOIII_en", 13);
        }
        std::vector<std::uint8_t> atlas(in.data + split, in.data + in.size);
        AppendRecord(archive, kWadFontMetrics, "SMF_0", 5, metrics.data(), static_cast<std::uint32_t>(metrics.size()));
        AppendRecord(archive, kWadTexture, "TXR_PaOIII_en", 13, atlas.data(), static_cast<std::uint32_t>(atlas.size()));
    }
    try {
        const GlyphMap glyphs = LoadGlyphs(std::span<const std::uint8_t>(archive));
        for (const char c : {'L', 'R', 'B', 'T'}) {
            if (!glyphs.contains(c)) {
                __builtin_trap();
            }
        }
        for (const auto& [c, g] : glyphs) {
            if (g.width < 1 || g.height < 1 || g.pixels.size() != static_cast<std::size_t>(g.width) * g.height) {
                __builtin_trap();
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
