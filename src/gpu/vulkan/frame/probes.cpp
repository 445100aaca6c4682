/*
 * Picks the texels a draw's probe reads, hashes large blocks of them, and later turns the results
 * into text. PointBlock and RectBlock choose the block and, by its size, whether it is copied or
 * hashed; the shader and its CPU twin must keep the same arithmetic. ProbeReport then joins
 * records and results: a record's place in the list selects its colour slot, while its query index
 * selects statistics, occlusion count and vertex sample. The settings are kept in function
 * statics, so a later change of them is not seen.
 */
#include "gpu/vulkan/frame/probes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "orbis/common/debug.h"

namespace Gpu {

namespace {

// A value that is no finite number counts as 0: a NaN would pass the clamp and make the pixel
// offset undefined.
f32 Clamp01(f32 v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

// Reads a value at any alignment; one that does not fit wholly inside `bytes` reads as zero.
// Subtracting `at` from the size, after checking it is no larger, keeps a huge `at` from wrapping
// the test.
template <typename T>
T Load(std::span<const u8> bytes, u64 at) {
    T v{};
    if (at <= bytes.size() && sizeof(T) <= bytes.size() - at) {
        std::memcpy(&v, bytes.data() + at, sizeof(T));
    }
    return v;
}

// One axis of a rectangle probe: offset and size in texels.
void RectAxis(u32 s, f32 p, f32 e, u32& offset, u32& size) {
    // With s = 1920, p = 0.5 and e = 0.25 the offset is 960 and the size 480. With p = 0.875 the
    // offset is 1680 and the size is cut to the 240 texels left.
    const f32 at = std::isfinite(p) ? std::trunc(p * static_cast<f32>(s)) : 0.0f;
    // The range is tested before the cast, as converting a float outside u32's range is undefined.
    // `s` must be at least 1, which RectBlock checks; the offset then stays below it.
    offset = at < static_cast<f32>(s) ? static_cast<u32>(std::max(at, 0.0f)) : s - 1;
    const f32 want = std::isfinite(e) ? std::ceil(e * static_cast<f32>(s)) : 0.0f;
    const u32 wanted = want <= 0.0f ? 0 : want >= static_cast<f32>(s) ? s : static_cast<u32>(want);
    const u32 rest = s - offset;
    // A size of zero or less still takes one texel, and `rest` is at least 1 because the offset is
    // inside the target.
    size = rest < wanted ? rest : std::max<u32>(wanted, 1);
}

// Indexed by variant number; ProbeReport caps the variant count at these three.
constexpr const char* kVariantNames[] = {"window", "exact", "sized"};

} // namespace

std::optional<ProbePoint> ParseProbePoint(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    ProbePoint point;
    point.x = std::strtof(text, &end);
    // strtof leaves `end` at the first character it did not use, so "0.25,0.75" gives 0.25 and
    // 0.75. An empty text gives x 0 and y 0.5.
    point.y = *end != '\0' ? std::strtof(end + 1, nullptr) : 0.5f;
    point.x = Clamp01(point.x);
    point.y = Clamp01(point.y);
    return point;
}

std::optional<ProbePoint> ReadProbePoint() {
    static const std::optional<ProbePoint> point = ParseProbePoint(Common::DebugValue("ZEPH_PROBE_XY"));
    return point;
}

std::optional<u64> ReadProbeDraw() {
    static const std::optional<u64> line = []() -> std::optional<u64> {
        const char* text = Common::DebugValue("ZEPH_PROBE_DRAW");
        if (text == nullptr) {
            return std::nullopt;
        }
        return static_cast<u64>(std::strtoll(text, nullptr, 10));
    }();
    return line;
}

std::optional<u32> ParseProbePc(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 16);
    // The number must fill the whole text. The upper limit also catches strtoull's overflow
    // result, which is the largest 64-bit value.
    if (end == text || *end != '\0' || value >= 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<u32>(value);
}

std::optional<u32> ReadProbePc() {
    static const std::optional<u32> pc = ParseProbePc(Common::DebugValue("ZEPH_PROBE_PC"));
    return pc;
}

ProbeBlock PointBlock(u32 targetWidth, u32 targetHeight, const VkRect2D& rect, const std::optional<ProbePoint>& point,
                      u32 texelBytes) {
    ProbeBlock b;
    if (texelBytes == 0 || targetWidth == 0 || targetHeight == 0 || rect.extent.width == 0 ||
        rect.extent.height == 0) {
        return b;
    }
    b.probed = true;
    if (point) {
        const auto axis = [](u32 s, f32 f, u32& offset, u32& size) {
            // A fraction of 1 would land one past the end: for s = 1920 it is held to 1919,
            // leaving a size of 1. At 0.5 the block starts at 960 with the full edge of 16.
            offset = std::min<u32>(s - 1, static_cast<u32>(Clamp01(f) * static_cast<f32>(s)));
            size = std::min<u32>(s - offset, kProbeBlockEdge);
        };
        axis(targetWidth, point->x, b.x, b.width);
        axis(targetHeight, point->y, b.y, b.height);
        b.byteCount = b.width * b.height * texelBytes;
        return b;
    }
    // Without a point only one texel is taken, and byteCount stays 0 so that ProbeReport prints
    // the texel without a hash. A rectangle at 100 with width 50 gives x 125.
    b.x = static_cast<u32>(rect.offset.x + static_cast<s32>(rect.extent.width / 2));
    b.y = static_cast<u32>(rect.offset.y + static_cast<s32>(rect.extent.height / 2));
    b.width = b.height = 1;
    return b;
}

ProbeBlock RectBlock(u32 targetWidth, u32 targetHeight, const std::array<f32, 4>& fractions, const VkRect2D& rect,
                     u32 texelBytes) {
    ProbeBlock b;
    if (texelBytes == 0 || targetWidth == 0 || targetHeight == 0 || rect.extent.width == 0 ||
        rect.extent.height == 0) {
        return b;
    }
    RectAxis(targetWidth, fractions[0], fractions[2], b.x, b.width);
    RectAxis(targetHeight, fractions[1], fractions[3], b.y, b.height);
    // Compared in 64 bits so that the edge sums cannot overflow. The ranges are half open: a block
    // that only touches the rectangle's edge does not overlap it.
    const s64 rx = rect.offset.x, ry = rect.offset.y;
    const bool overlaps = rx < s64{b.x} + b.width && s64{b.x} < rx + rect.extent.width && ry < s64{b.y} + b.height &&
                          s64{b.y} < ry + rect.extent.height;
    // Stopping 3 below the 32-bit maximum keeps the shader's `bytes + 3` from wrapping.
    const u64 bytes = u64{b.width} * b.height * texelBytes;
    // The hash takes its length as a 32-bit push constant.
    if (!overlaps || bytes > std::numeric_limits<u32>::max() - 3) {
        return {};
    }
    b.probed = true;
    // A block within the edge limit fits a probe slot for texels of up to 16 bytes: 16 x 16 x 16
    // is 4096.
    b.hashed = b.width > kProbeBlockEdge || b.height > kProbeBlockEdge;
    b.byteCount = static_cast<u32>(bytes);
    return b;
}

// Rounds bytes up to words and words up to groups, in 64 bits so that neither sum wraps: 1025
// bytes are 257 words and need 2 groups.
u32 ProbeHashGroups(u32 bytes) { return static_cast<u32>(((u64{bytes} + 3) / 4 + 255) / 256); }

// Each invocation mixes one word with its index, so equal words at different places contribute
// differently, and the atomics make the result independent of execution order. Bytes after the
// length are masked off: for 5 bytes the tail is 1 and only the low byte of word 1 counts. h2
// keeps the first word unmixed, for the report to show as the colour.
const char* const kProbeHashGlsl = R"(#version 460
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_scalar_block_layout : require
layout(local_size_x = 256) in;
layout(buffer_reference, scalar) readonly buffer Words { uint w[]; };
layout(buffer_reference, scalar) buffer Hash { uint h0; uint h1; uint h2; uint zero; };
layout(push_constant, scalar) uniform Constants { Words source; Hash dest; uint bytes; } pc;
void main() {
    uint i = gl_GlobalInvocationID.x;
    uint words = (pc.bytes + 3u) / 4u;
    if (i >= words) return;
    uint v = pc.source.w[i];
    uint tail = pc.bytes & 3u;
    if (i == words - 1u && tail != 0u) v &= (1u << (tail * 8u)) - 1u;
    uint m = (v ^ (i * 0x9E3779B1u + 0x85EBCA6Bu)) * 0x85EBCA6Bu;
    m ^= m >> 13;
    m *= 0xC2B2AE35u;
    atomicXor(pc.dest.h0, m);
    atomicAdd(pc.dest.h1, m ^ (v * 0x27D4EB2Du));
    if (i == 0u) pc.dest.h2 = v;
}
)";

std::array<u32, 3> ProbeHashCpuForTest(std::span<const u8> bytes) {
    std::array<u32, 3> h{};
    const u64 words = (bytes.size() + 3) / 4;
    for (u64 i = 0; i < words; ++i) {
        // Starting from 0 and copying only the bytes that are left does on a little-endian host
        // what the shader's tail mask does.
        u32 v = 0;
        std::memcpy(&v, bytes.data() + i * 4, std::min<u64>(4, bytes.size() - i * 4));
        u32 m = (v ^ (static_cast<u32>(i) * 0x9E3779B1u + 0x85EBCA6Bu)) * 0x85EBCA6Bu;
        m ^= m >> 13;
        m *= 0xC2B2AE35u;
        h[0] ^= m;
        h[1] += m ^ (v * 0x27D4EB2Du);
        if (i == 0) {
            h[2] = v;
        }
    }
    return h;
}

std::optional<std::string> ProbeReport(std::vector<std::string>& lines, std::span<const ProbeRecord> records,
                                       std::span<const IndexProbeRecord> indexRecords, const ProbeResults& results) {
    // Counts only queries with all five statistics present; a record beyond them prints zeros.
    const u64 queries = std::min<u64>(results.statistics.size() / kStatisticsPerQuery, kProbeRecords);
    for (size_t i = 0; i < records.size() && i < kProbeRecords; ++i) {
        const ProbeRecord& r = records[i];
        if (r.line >= lines.size()) {
            continue;
        }
        std::string& line = lines[r.line];
        if (r.query == kDispatchQuery) {
            line += " || dispatch";
        } else {
            u64 s[kStatisticsPerQuery] = {};
            if (r.query < queries) {
                std::copy_n(results.statistics.begin() + u64{r.query} * kStatisticsPerQuery, kStatisticsPerQuery, s);
            }
            // The dash tells a draw without an occlusion query from one that counted 0 pixels.
            const std::string px =
                !r.occlusion ? std::string("-")
                             : std::to_string(r.query < results.occlusion.size() ? results.occlusion[r.query] : 0);
            line += fmt::format(" || prims {} vs {} clip {}/{} fs {} px {}", s[0], s[1], s[2], s[3], s[4], px);
        }
        // The slot goes by the record's place, not its query, so dispatches have colour output as
        // well.
        if (!results.probeBuffer.empty() && (u64{i} + 1) * kProbeSlotBytes <= results.probeBuffer.size()) {
            const std::span<const u8> slot = results.probeBuffer.subspan(i * kProbeSlotBytes, kProbeSlotBytes);
            if (r.byteCount != kHashedBytes) {
                const u32 t = std::min(r.texelBytes, kProbeSlotBytes);
                if (t != 0) {
                    line += " c ";
                    // Highest byte first, so that a little-endian texel reads as one number: bytes
                    // 01 02 03 04 print as 04030201.
                    for (u32 k = t; k-- > 0;) {
                        line += fmt::format("{:02x}", slot[k]);
                    }
                }
                if (r.byteCount != 0 && results.hash) {
                    const u64 hash = results.hash(slot.data(), std::min(r.byteCount, kProbeSlotBytes));
                    line += fmt::format(" h {:08x}", static_cast<u32>(hash));
                }
            } else if (r.texelBytes != 0) {
                // The first word at offset 8 takes the colour's place, and the two hash words
                // follow as one number of 16 digits.
                line += fmt::format(" c {:08x} h {:08x}{:08x}", Load<u32>(slot, 8), Load<u32>(slot, 0),
                                    Load<u32>(slot, 4));
            }
        }
        if (r.query != kDispatchQuery && r.query < kProbeRecords &&
            (u64{r.query} + 1) * kVertexSampleBytes <= results.vertexSamples.size()) {
            const std::span<const u8> v = results.vertexSamples.subspan(u64{r.query} * kVertexSampleBytes,
                                                                        kVertexSampleBytes);
            // The offsets read from here fill the 304-byte sample: four position floats at 0, the
            // sample count at 16, a second counter at 24, 64 words at 32 and four more floats at
            // 288. A zero counter leaves its part out of the line.
            const u32 samples = Load<u32>(v, 16);
            if (samples != 0) {
                line += fmt::format(" pos {:g} {:g} {:g} {:g} @{}", Load<f32>(v, 0), Load<f32>(v, 4), Load<f32>(v, 8),
                                    Load<f32>(v, 12), Load<u32>(v, 20));
            }
            if (const u32 boom = Load<u32>(v, 24); boom != 0) {
                line += fmt::format(" BOOM {} @{} ({:g} {:g} {:g} {:g})", boom, Load<u32>(v, 28), Load<f32>(v, 288),
                                    Load<f32>(v, 292), Load<f32>(v, 296), Load<f32>(v, 300));
            }
            if (samples != 0 && results.probeDraw && *results.probeDraw == r.line) {
                for (u32 k = 0; k < 64; ++k) {
                    line += fmt::format("{}v{}={:x}/{:g}", k % 8 == 0 ? "\n  " : " ", k, Load<u32>(v, 32 + k * 4),
                                        Load<f32>(v, 32 + k * 4));
                }
            }
        }
    }

    // The draw lines are already extended here; returning none only leaves out the index part.
    if (indexRecords.empty() || !results.indexResultsExist) {
        return std::nullopt;
    }
    const u32 variants = std::min<u32>(results.variants, 3);
    u64 readable = 0;
    u64 equal[3] = {};
    u64 none[3] = {};
    const size_t count = std::min<size_t>(indexRecords.size(), kProbeRecords);
    for (size_t j = 0; j < count; ++j) {
        const IndexProbeRecord& r = indexRecords[j];
        // A range the CPU did not read cannot be compared: it counts neither as readable nor as
        // equal, and never prints DIFFERS.
        const bool known = r.lo <= r.hi;
        readable += known ? 1 : 0;
        std::string text = " || gpu index";
        for (u32 v = 0; v < variants; ++v) {
            // Three words per variant, count, lowest and highest, and three variants per record:
            // record 2, variant 1 starts at 2 x 36 + 12 = 84.
            const u64 at = j * kIndexResultBytes + v * 12;
            const u32 n = Load<u32>(results.indexResults, at);
            const u32 lo = Load<u32>(results.indexResults, at + 4);
            const u32 hi = Load<u32>(results.indexResults, at + 8);
            if (n == 0) {
                text += fmt::format(" {} none", kVariantNames[v]);
                ++none[v];
                continue;
            }
            const bool same = lo == r.lo && hi == r.hi;
            text += fmt::format(" {} {}x [{}, {}]{}", kVariantNames[v], n, lo, hi, same || !known ? "" : " DIFFERS");
            equal[v] += same && known ? 1 : 0;
        }
        // Only the text depends on the line being in the list; the totals above count the record
        // either way.
        if (r.line < lines.size()) {
            lines[r.line] += text;
        }
    }
    std::string summary;
    for (u32 v = 0; v < variants; ++v) {
        summary += fmt::format("; {} binding equals the CPU's range in {}, ran no vertex in {}", kVariantNames[v],
                               equal[v], none[v]);
    }
    return fmt::format("Index probe: frame {}, {} indexed draws, {} with readable indices{}", results.frameNumber,
                       count, readable, summary);
}

} // namespace Gpu
