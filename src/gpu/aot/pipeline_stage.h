#pragma once
// The pipeline stage of the ahead-of-time build: the recorded pipelines, the predicted pairs and
// the compute shaders met so far, built by the pipeline workers.
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "gpu/aot/build_renderer.h"
#include "gpu/aot/pipeline_pair.h"
#include "gpu/aot/pipeline_workers.h"

namespace Gpu {
class ShaderCache;
}

namespace Gpu::Aot {

// What the stages of one build hand on to the later ones.
struct BuildState {
    std::unordered_set<std::uint64_t> metStageKeys;     // of the recipes, and the contract's
    std::unordered_set<std::uint64_t> metPixelPrograms; // code hashes of the pixel recipes
    std::vector<std::uint64_t> computeKeys;
    std::vector<PipelinePair> pairs; // the contract's
};

// How the predicted pairs went into the request list.
struct PairCounts {
    std::size_t classes[3] = {}; // both stages met, only the vertex stage, neither
    std::size_t wait = 0;        // their pixel program was never met by a recipe
    std::uint64_t limit = ~0ull; // full compiles of limited requests allowed
};

// Adds the pairs: eboot.bin's unlimited, the WADs' as limited requests in class order. A state
// without a sample count takes the MSAA setting's.
PairCounts AddPairRequests(PipelineRequests& requests, const BuildState& state, std::uint32_t msaaLog2, bool lazy);

// Stage 5: publishes it, gathers the requests, builds them and reports.
void RunPipelineStage(BuildRenderer& renderer, ShaderCache& cache, const BuildEnvironment& env,
                      const DeviceFacts& facts, BuildState& state);

} // namespace Gpu::Aot
