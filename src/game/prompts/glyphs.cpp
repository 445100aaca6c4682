/*
 * Turns a font archive into black-and-white character bitmaps with their placement. The loader
 * finds the metrics and atlas records, checks both layouts, then walks the metric records: a cell
 * is cut from the atlas with a margin, enlarged, thresholded and trimmed to its ink. Metric
 * positions are in sixteenths of an atlas pixel and the enlargement is 16, so one bitmap pixel
 * equals one metric unit and the offsets need no further scaling.
 */
#include "game/prompts/glyphs.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "game/prompts/pixel_math.h"
#include "game/prompts/wad.h"
#include "host/file_open.h"
#include "orbis/common/image/resample.h"

namespace Zeph::PromptModels {

namespace {

constexpr size_t kSmfHeader = 84;
constexpr size_t kGlyphRecord = 20;
constexpr size_t kDdsHeader = 128;
constexpr s32 kUpscale = 16;
constexpr s32 kMargin = 2;

[[noreturn]] void PastEnd() {
    throw std::runtime_error("read past the end of a record");
}

template <typename T>
T Read(std::span<const u8> bytes, u64 offset) {
    // The offset is compared first so that the subtraction cannot wrap, as offset + sizeof(T)
    // could for a huge offset.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        PastEnd();
    }
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

// Integer division truncates towards zero and would round negatives up; here -1 and -16 give -1,
// and -17 gives -2.
s64 FloorDiv16(s64 v) {
    return v >= 0 ? v / 16 : -((-v + 15) / 16);
}

s64 CeilDiv16(s64 v) {
    return -FloorDiv16(-v);
}

} // namespace

double CubicKernel(double x) {
    const double a = std::abs(x);
    if (a < 1.0) {
        return 1.5 * a * a * a - 2.5 * a * a + 1.0;
    }
    // Both pieces are 0 at distance 1 and this one is 0 again at 2, so the kernel has no jumps.
    if (a < 2.0) {
        return -0.5 * (a * a * a - 5.0 * a * a + 8.0 * a - 4.0);
    }
    return 0.0;
}

size_t FindDdsMagic(std::span<const u8> payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    return text.find("DDS ");
}

GlyphMap LoadGlyphs(std::span<const u8> archive) {
    const WadRecords records = ReadWad(archive);
    const std::span<const u8> metrics = FindRecord(archive, records, "SMF_0", kWadFontMetrics);
    const std::span<const u8> atlas = FindRecord(archive, records, "TXR_PaOIII_en", kWadTexture);
    if (metrics.size() < kSmfHeader) {
        throw std::runtime_error("incomplete PaOIII_en SMF2 header");
    }
    const size_t dds = FindDdsMagic(atlas);
    // The name may fill its 64 bytes without a terminator; the header size check above keeps the
    // read in bounds.
    const char* name = reinterpret_cast<const char*>(metrics.data() + 4);
    if (std::memcmp(metrics.data(), "SMF2", 4) != 0 || std::string_view(name, strnlen(name, 64)) != "PaOIII_en" ||
        dds == std::string_view::npos) {
        throw std::runtime_error("expected the PaOIII_en SMF2 font");
    }
    const u32 width = Read<u16>(metrics, 68);
    const u32 height = Read<u16>(metrics, 70);
    const u32 count = Read<u16>(metrics, 76);
    const auto layout_fault = [] { throw std::runtime_error("unexpected glyph atlas layout"); };
    if (width == 0 || height == 0) {
        layout_fault();
    }
    // Offsets count from the magic, which need not open the payload. The cell copy below relies on
    // these checks: it indexes one byte per pixel and does not test the record size again.
    if (Read<u32>(atlas, dds + 16) != width || Read<u32>(atlas, dds + 12) != height ||
        Read<u32>(atlas, dds + 88) != 8 || atlas.size() - dds < kDdsHeader + u64{width} * height) {
        layout_fault();
    }
    const u8* pixels = atlas.data() + dds + kDdsHeader;

    GlyphMap glyphs;
    const ResampleKernel kernel{&CubicKernel, 2.0};
    for (u32 k = 0; k < count; ++k) {
        const u64 at = kSmfHeader + u64{k} * kGlyphRecord;
        if (metrics.size() < at + kGlyphRecord) {
            PastEnd();
        }
        const s64 x = Read<s16>(metrics, at);
        const s64 y = Read<s16>(metrics, at + 2);
        const s64 v_origin = Read<s16>(metrics, at + 4);
        const s64 v_extent = Read<s16>(metrics, at + 6);
        const s64 h_origin = Read<s16>(metrics, at + 8);
        const s64 h_extent = Read<s16>(metrics, at + 10);
        const s32 advance = Read<s16>(metrics, at + 12);
        const u32 code = Read<u32>(metrics, at + 16);
        if (code < 32 || code > 126) {
            continue;
        }
        Glyph glyph;
        glyph.advance = advance;
        // A space has no ink and would be dropped by the empty-box test below, so it gets one
        // blank pixel and keeps its advance.
        if (code == 32) {
            glyph.width = 1;
            glyph.height = 1;
            glyph.pixels = {0.0f};
            glyphs[static_cast<char>(code)] = std::move(glyph);
            continue;
        }
        // The box is rounded outwards so that no partly covered texel is lost: x 35, h_origin 5
        // and h_extent 100 give left 2, right 9 and, with both margins, a cell 11 wide.
        const s64 left = FloorDiv16(x);
        const s64 top = FloorDiv16(y);
        const s64 right = CeilDiv16(x + h_origin + h_extent);
        const s64 bottom = CeilDiv16(y + v_origin + v_extent);
        const s64 cell_w = right - left + 2 * kMargin;
        const s64 cell_h = bottom - top + 2 * kMargin;
        // Limits the allocation below; the extra 4 is the two margins, so a glyph as large as the
        // atlas still passes.
        if (cell_w < 1 || cell_h < 1 || cell_w > s64{width} + 4 || cell_h > s64{height} + 4) {
            throw std::runtime_error("invalid prompt glyph dimensions");
        }
        FloatImage cell{static_cast<s32>(cell_w), static_cast<s32>(cell_h), 1, {}};
        // Texels outside the atlas stay 0, so a glyph at its edge still has a full margin for the
        // radius-2 kernel.
        cell.pixels.assign(static_cast<size_t>(cell_w * cell_h), 0.0f);
        for (s64 r = 0; r < cell_h; ++r) {
            const s64 ay = top - kMargin + r;
            for (s64 c = 0; c < cell_w; ++c) {
                const s64 ax = left - kMargin + c;
                if (ax >= 0 && ay >= 0 && ax < width && ay < height) {
                    cell.pixels[static_cast<size_t>(r * cell_w + c)] = pixels[ay * width + ax];
                }
            }
        }
        const FloatImage big = ResampleImage(cell, cell.width * kUpscale, cell.height * kUpscale, kernel);
        // The ink box starts inverted, so c0 >= c1 after the scan means that no pixel reached the
        // threshold.
        s32 c0 = big.width, c1 = 0, r0 = big.height, r1 = 0;
        for (s32 r = 0; r < big.height; ++r) {
            for (s32 c = 0; c < big.width; ++c) {
                if (ToByte(big.pixels[static_cast<size_t>(r) * big.width + c]) >= 128) {
                    c0 = std::min(c0, c);
                    c1 = std::max(c1, c + 1);
                    r0 = std::min(r0, r);
                    r1 = std::max(r1, r + 1);
                }
            }
        }
        if (c0 >= c1) {
            continue;
        }
        glyph.width = c1 - c0;
        glyph.height = r1 - r0;
        glyph.pixels.resize(static_cast<size_t>(glyph.width) * glyph.height);
        for (s32 r = r0; r < r1; ++r) {
            for (s32 c = c0; c < c1; ++c) {
                const bool ink = ToByte(big.pixels[static_cast<size_t>(r) * big.width + c]) >= 128;
                glyph.pixels[static_cast<size_t>(r - r0) * glyph.width + (c - c0)] = ink ? 255.0f : 0.0f;
            }
        }
        // With x 35, h_origin 5, left 2 and c0 44 this is 0 * 16 + 44 - 40 = 4 units right of the
        // origin.
        glyph.x_offset = static_cast<s32>((left - kMargin) * kUpscale + c0 - (x + h_origin));
        glyph.y_offset = static_cast<s32>((top - kMargin) * kUpscale + r0 - (y + v_origin));
        // If a code occurs twice, the later record with ink replaces the earlier one.
        glyphs[static_cast<char>(code)] = std::move(glyph);
    }
    // Other characters may be absent from the map, so a lookup has to allow for that; these four
    // are guaranteed.
    for (const char needed : {'L', 'R', 'B', 'T'}) {
        if (!glyphs.contains(needed)) {
            throw std::runtime_error("incomplete prompt alphabet");
        }
    }
    return glyphs;
}

GlyphMap LoadGlyphs(const std::filesystem::path& path) {
    const std::vector<unsigned char> bytes = Host::ReadWholeFile(path);
    return LoadGlyphs(std::span<const u8>(bytes.data(), bytes.size()));
}

} // namespace Zeph::PromptModels
