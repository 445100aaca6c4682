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
    std::unordered_map<u64, CompiledPipeline> pipelines; // failed builds too, as {null, null}
    std::unordered_map<u64, std::shared_future<CompiledPipeline>> inFlight;
    std::unordered_map<u64, VkPipeline> preRasterParts;
    std::unordered_map<u64, VkPipeline> fragmentShaderParts;
    std::unordered_map<u64, VkPipeline> fragmentOutputParts;
    std::unordered_map<u64, ShaderRef> rectListShaders; // null handles: the mask failed
    std::unordered_map<u64, VkPipeline> probePipelines;
    // Progress of the builds handed to the compile pool.
    std::atomic<u32> queued{0};
    std::atomic<u32> finished{0};
};

} // namespace Gpu
