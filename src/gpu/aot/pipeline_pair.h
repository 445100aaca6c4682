#pragma once
// A graphics pipeline predicted from the game's assets: a vertex and a pixel stage key with the
// fixed state they are drawn with.
#include <cstdint>

#include "gpu/cache/pipeline_state.h"

namespace Gpu::Aot {

// The `source` of pairs whose programs are in eboot.bin.
inline constexpr std::int32_t kEbootPairSource = -1;

struct PipelinePair {
    std::uint64_t vertexKey = 0;
    std::uint64_t pixelKey = 0;    // 0 for a vertex-only pipeline
    std::uint64_t geometryKey = 0; // counts only with the rect-list flag
    std::uint64_t pixelCodeHash = 0; // the pixel program's code hash; 0 none
    std::int32_t source = kEbootPairSource; // the WAD's index in the catalog
    std::uint32_t zero = 0;
    FixedPipelineState state;
};
static_assert(sizeof(PipelinePair) == 152);

} // namespace Gpu::Aot
