#pragma once
// The renderer's graphics pipelines and what they are built from: finished pipelines by pipeline
// key, the builds in flight, the library parts by part key, the rect-list geometry shaders by
// varying mask and the probe pipelines. Every map is under the renderer's stage lock; entries live
// until teardown.
#include <atomic>
#include <future>
#include <unordered_map>

#include "gpu/cache/pipeline_state.h"
#include "orbis/common/types.h"

namespace Gpu {

struct PipelineTables {
    PipelineTables() : generation(NextGeneration()) {}
    // Tells one renderer from the next at the same address, for the drawing threads' own caches.
    static u64 NextGeneration() {
        static std::atomic<u64> next{1};
        return next.fetch_add(1);
    }
    const u64 generation;

    std::unordered_map<u64, CompiledPipeline> pipelines; // failed builds too, as {null, null}
    std::unordered_map<u64, std::shared_future<CompiledPipeline>> inFlight;
    std::unordered_map<u64, VkPipeline> preRasterParts;
    std::unordered_map<u64, VkPipeline> fragmentShaderParts;
    std::unordered_map<u64, VkPipeline> fragmentOutputParts;
    std::unordered_map<u64, ShaderRef> rectListShaders; // null handles: the mask failed
    std::unordered_map<u64, VkPipeline> probePipelines;
    // Usage records of the pipeline log by raw pipeline key: an index into its list; under the
    // pipeline log's mutex.
    std::unordered_map<u64, size_t> usageIndex;
    // Progress of the builds handed to the compile pool.
    std::atomic<u32> queued{0};
    std::atomic<u32> finished{0};
    // Debug mode: the draws that took a build's result from the pool, and the time they waited.
    std::atomic<u64> drawGets{0};
    std::atomic<u64> drawGetNs{0};
};

} // namespace Gpu
