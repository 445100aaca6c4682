#pragma once
// The pipelines the game is expected to build from one vertex variant and one pixel variant of a
// pair source: one candidate per render-target situation, its colour targets taken from the
// pixel program's colour export format and its blending from the material's state bytes.
#include <array>
#include <cstdint>
#include <vector>

#include "gpu/aot/pipeline_pair.h"
#include "gpu/cache/pipeline_state.h"

namespace Gpu::Aot {

inline constexpr std::uint32_t kFormatR8G8B8A8Unorm = 37;
inline constexpr std::uint32_t kFormatR8G8B8A8Srgb = 43;

// What a material pass gives the pairs of its program pair.
struct MaterialStates {
    std::uint8_t special = 0; // 1: the material has its own blend states or flag bit 15
    // Colour function, alpha function (255: as colour), colour source factor, alpha source
    // factor, colour destination factor, alpha destination factor; a colour function of 255:
    // no blending.
    std::array<std::uint8_t, 6> extension{};
    bool operator==(const MaterialStates&) const = default;
};

// A WAD program pair or an embedded vertex/pixel entry whose variants are joined into pairs.
struct PairSource {
    std::int32_t source = -1; // the WAD's catalog index, -1 for an embedded entry
    std::vector<MaterialStates> states;
    bool derive = true;
    std::uint64_t codeHash = 0;      // of the pixel program's code, 0 for none
    std::uint64_t pixelCodeHash = 0; // codeHash or 0, carried into the pairs
};

// A pixel variant's stage input key and its program's SPI_SHADER_COL_FORMAT (4 bits per target).
struct PixelEntry {
    std::uint64_t key = 0;
    std::uint32_t colourFormat = 0;
    bool operator==(const PixelEntry&) const = default;
};

struct WalkContext {
    std::uint32_t walks = 0; // reset by the caller for each source
    const PairSource* source = nullptr;
    std::vector<PipelinePair>* candidates = nullptr;
    std::uint32_t srgbTarget = kFormatR8G8B8A8Srgb;
    bool unnamed = false; // a WAD pair that no material pass names
    std::uint32_t target = kFormatR8G8B8A8Unorm;
};

inline constexpr std::uint32_t kMaxWalksPerSource = 32;

// Appends the candidates of one combination (mode 0, 1 or 2); past the 32nd walk of a source it
// appends nothing.
void WalkPair(WalkContext& context, std::uint64_t vertexKey, const PixelEntry& pixel, std::uint8_t mode);

// The colour targets a colour export format counts: 8 from 0x10000000 on, else up to the highest
// exported one.
std::uint32_t ColourTargetCount(std::uint32_t colourFormat);

// The game's blend factor and function codes as VkBlendFactor and VkBlendOp values.
std::uint8_t BlendFactorOf(std::uint8_t code);
std::uint8_t BlendOpOf(std::uint8_t code);

} // namespace Gpu::Aot
