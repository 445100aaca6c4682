#pragma once
// The per-draw probes of a dumped or captured frame: where a draw's colour probe looks, the hash
// of a large probed rectangle (the GPU's program and its CPU twin), and the text the probe results
// add to each draw's line once the frame has finished. Query results, probe slots, vertex samples
// and index results are written by the GPU under the game's programs: they are read here only
// inside their buffers and printed as they are.
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "orbis/common/types.h"

namespace Gpu {

inline constexpr u32 kProbeRecords = 4096;
inline constexpr u32 kProbeSlotBytes = 4096;
inline constexpr u64 kProbeBufferBytes = u64{kProbeRecords} * kProbeSlotBytes;
inline constexpr u32 kVertexSampleBytes = 304;
inline constexpr u32 kIndexResultBytes = 36;
inline constexpr u32 kStatisticsPerQuery = 5;
inline constexpr u32 kDispatchQuery = 0xFFFFFFFFu;
inline constexpr u32 kHashedBytes = 0xFFFFFFFFu;
inline constexpr u32 kProbeBlockEdge = 16;

struct ProbePoint {
    f32 x = 0.5f;
    f32 y = 0.5f;
};
// The point of a ZEPH_PROBE_XY text: the leading number is x, the number one character after it y
// (0.5 when nothing follows); each clamped to [0, 1], a value that is no finite number counting 0.
std::optional<ProbePoint> ParseProbePoint(const char* text);
// ZEPH_PROBE_XY's point, read once per process; none at debug level 0 or when unset.
std::optional<ProbePoint> ReadProbePoint();

// ZEPH_PROBE_DRAW's draw line, read once per process; none at debug level 0 or when unset.
std::optional<u64> ReadProbeDraw();

// The program offset of a ZEPH_PROBE_PC text, in hexadecimal with or without "0x"; none for a
// text that is no such number.
std::optional<u32> ParseProbePc(const char* text);
// ZEPH_PROBE_PC's offset, which the probed vertex stages record at, read once per process; none
// at debug level 0 or when unset.
std::optional<u32> ReadProbePc();

struct ProbeRecord {
    u64 line = 0;
    u32 texelBytes = 0; // 0: nothing probed
    u32 byteCount = 0;  // 0 one texel, w x h x texel bytes a block, kHashedBytes a hashed rectangle
    bool occlusion = false;
    u32 query = kDispatchQuery;
};

struct IndexProbeRecord {
    u64 line = 0;
    u32 lo = 1; // the CPU's smallest and largest index (plus the vertex offset); lo > hi: unread
    u32 hi = 0;
};

// The texel block one probe copies or hashes, in target texels.
struct ProbeBlock {
    bool probed = false; // false: texel bytes 0, no commands
    u32 x = 0, y = 0, width = 0, height = 0;
    u32 byteCount = 0;
    bool hashed = false;
};

// Point mode: the block at the fixed point, or the centre texel of the draw's rectangle.
ProbeBlock PointBlock(u32 targetWidth, u32 targetHeight, const VkRect2D& rect, const std::optional<ProbePoint>& point,
                      u32 texelBytes);
// Rectangle mode: the fractions {x, y, width, height} of the target; copied up to 16 x 16, hashed
// beyond; not probed when the block misses the draw's rectangle.
ProbeBlock RectBlock(u32 targetWidth, u32 targetHeight, const std::array<f32, 4>& fractions, const VkRect2D& rect,
                     u32 texelBytes);
// Work groups of 256 invocations, one word each, that hash `bytes`.
u32 ProbeHashGroups(u32 bytes);

// The probe hash shader (push constants: source address, destination address, bytes) and the same
// hash on the CPU: {h0, h1, h2}.
extern const char* const kProbeHashGlsl;
std::array<u32, 3> ProbeHashCpuForTest(std::span<const u8> bytes);

// What a finished frame left for its probe report; empty spans for buffers that do not exist.
struct ProbeResults {
    std::span<const u64> statistics; // five per query index
    std::span<const u64> occlusion;  // one per query index
    std::span<const u8> probeBuffer;
    std::span<const u8> vertexSamples;
    std::span<const u8> indexResults;
    bool indexResultsExist = false;
    u32 variants = 2; // "window", "exact" and, with the sized binding, "sized"
    u32 frameNumber = 0;
    std::optional<u64> probeDraw; // ZEPH_PROBE_DRAW's line
    std::function<u64(const void*, size_t)> hash;
};
// Appends the probe text to the draw lines the records name (lines past the list are skipped) and
// returns the index probe's message, when there were index-probe records and results.
std::optional<std::string> ProbeReport(std::vector<std::string>& lines, std::span<const ProbeRecord> records,
                                       std::span<const IndexProbeRecord> indexRecords, const ProbeResults& results);

} // namespace Gpu
