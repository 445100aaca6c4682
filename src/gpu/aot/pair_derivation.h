#pragma once
// Whole graphics pipelines predicted from the assets: every configuration made for a program pair
// (or an embedded vertex/pixel entry) carries that pair's source index, the analysis reports each
// variant's key back under it as a pair half, and the halves of one source are joined into
// pipeline pairs, deduplicated by their identity hash.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "gpu/aot/eboot_tables.h"
#include "gpu/aot/pair_walk.h"
#include "gpu/aot/wad_scan.h"

namespace Gpu::Aot {

// One variant's key under one of its configuration's pair sources.
struct PairHalf {
    std::int32_t pairSource = -1;
    std::uint64_t key = 0;           // stage input key
    std::uint32_t colourFormat = 0;  // SPI_SHADER_COL_FORMAT of a pixel program, 0 for vertex
    std::uint32_t pathMask = 0;
    std::uint8_t stage = 0;          // 0 vertex, 1 pixel
    std::uint8_t vertexOption = 0;
};

// Per shader id of one WAD: bit 0 when some pair of the id has mask 0, bit 1 when some has mask 2.
using ShaderKinds = std::unordered_map<std::uint32_t, std::uint8_t>;
ShaderKinds KindsOf(const std::vector<WadProgramPair>& pairs);

// The pair's mask bits 0 and 1 as the game reads them: an all-ones mask stands for the kinds of
// its shader id (bit 0 set when both kinds occur, bit 1 when the id has a pair of mask 0).
bool EffectiveBit0(const WadProgramPair& pair, const ShaderKinds& kinds);
bool EffectiveBit1(const WadProgramPair& pair, const ShaderKinds& kinds);

MaterialStates StatesOf(const WadMaterial& material);

// Appends one source per program pair of WAD `wad`, in file order.
void AddWadPairSources(std::vector<PairSource>& sources, std::int32_t wad, const WadScan& scan, const ShaderKinds& kinds);
// Appends the source of one embedded vertex/pixel entry; returns its index.
std::int32_t AddEmbeddedPairSource(std::vector<PairSource>& sources);

// The keys of one source's halves, each list in the order met and without repeats.
struct PairKeyLists {
    std::vector<std::uint64_t> vertexA; // mesh, procedural or embedded vertex paths
    std::vector<std::uint64_t> vertexB; // layouts only
    std::vector<std::uint64_t> vertexC; // glyph without A's paths
    std::vector<PixelEntry> pixelA;     // material, pass or embedded pixel paths
    std::vector<PixelEntry> pixelB;
};
// One list set per source; only vertex halves of vertex option 0 count.
std::vector<PairKeyLists> KeyListsOf(std::size_t sourceCount, std::span<const std::vector<PairHalf>> halves);

struct TargetFormats {
    std::uint32_t target = 0;
    std::uint32_t srgb = kFormatR8G8B8A8Srgb;
};
// The VkFormats of the default colour target and of its sRGB form (43 when it has none).
TargetFormats TargetFormatsOf(const WadTexture& defaultTarget);

// Joins the halves (each list in worker order) into `pairs`, emptied first. Halves naming no
// source are ignored.
void JoinPairs(const std::vector<PairSource>& sources, std::span<const std::vector<PairHalf>> halves,
               const EbootTables& tables, std::vector<PipelinePair>& pairs);

} // namespace Gpu::Aot
