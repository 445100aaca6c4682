#pragma once
// The pipeline workers of the ahead-of-time build: graphics requests and compute shaders built
// once so that the driver's pipeline cache holds them, first asked of the cache alone. The
// pipelines are destroyed as soon as they exist; only the driver's cache and the counts matter.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/aot/build_renderer.h"
#include "gpu/cache/pipeline_state.h"

namespace Gpu {
class ShaderCache;
}

namespace Gpu::Aot {

struct PipelineRequest {
    std::uint64_t vertexKey = 0; // may be the clear shader's key
    std::uint64_t pixelKey = 0;  // 0 without a pixel stage
    std::uint64_t geometryKey = 0; // the rect-list geometry shader's, 0 without one
    FixedPipelineState state;      // restricted to the device
    bool limited = false;          // a full compile counts against the build's limit
};

// The request list of a build, each pipeline once.
class PipelineRequests {
public:
    PipelineRequests(BuildRenderer& renderer, ShaderCache& cache) : renderer_(renderer), cache_(cache) {}
    // -1 for a pipeline asked for before (whatever that call answered), 0 when a stage it needs
    // is not cached, 1 when appended.
    int Add(std::uint64_t vertexKey, std::uint64_t pixelKey, std::uint64_t geometryKey,
            const FixedPipelineState& state, bool limited);
    const std::vector<PipelineRequest>& List() const { return list_; }
    std::size_t LimitedCount() const;

private:
    BuildRenderer& renderer_;
    ShaderCache& cache_;
    std::vector<PipelineRequest> list_;
    std::unordered_set<std::uint64_t> seen_;
};

// Shader modules and library parts shared by the graphics workers, each made once; destroys
// everything it made.
class PartCache {
public:
    explicit PartCache(BuildRenderer& renderer) : renderer_(renderer) {}
    ~PartCache();
    PartCache(const PartCache&) = delete;
    PartCache& operator=(const PartCache&) = delete;

    std::mutex mutex; // never held while the driver makes something
    std::unordered_map<std::uint64_t, VkPipeline> preRaster;
    std::unordered_map<std::uint64_t, VkPipeline> fragmentShader;
    std::unordered_map<std::uint64_t, VkPipeline> fragmentOutput;
    std::unordered_map<std::uint64_t, VkShaderModule> modules; // by content id

private:
    BuildRenderer& renderer_;
};

struct GraphicsTallies {
    std::atomic<std::uint32_t> cached{0};
    std::atomic<std::uint32_t> compiled{0};
    std::atomic<std::uint32_t> skipped{0};
    std::atomic<std::uint32_t> failed{0};
};

struct ComputeTallies {
    std::atomic<std::uint32_t> cached{0};
    std::atomic<std::uint32_t> compiled{0};
    std::atomic<std::uint32_t> failed{0};
};

// What both worker groups of a build share.
struct PipelineWork {
    BuildRenderer* renderer = nullptr;
    ShaderCache* cache = nullptr;
    DeviceFacts facts;
    std::uint32_t workers = 1;
    // The first full compile of the build marks a pre-build; a throw leaves it for the next.
    std::once_flag prebuildOnce;
    std::function<void()> beginPrebuild;
    // Full compiles of limited requests started so far, and how many may start.
    std::atomic<std::uint64_t> limitedStarted{0};
    std::uint64_t limit = ~0ull;
};

// The module of a stage key: the clear module for the clear key, else one made from the cached
// SPIR-V (once per content id); null when the stage is not cached or the driver refused it.
VkShaderModule ModuleFor(PipelineWork& work, PartCache& parts, std::uint64_t key, std::uint64_t& contentId);

// Whether a (restricted) state's pair needs its blend variant on this device.
bool NeedsBlendVariant(const FixedPipelineState& state, const DeviceFacts& facts);

void RunComputePipelines(PipelineWork& work, const std::vector<std::uint64_t>& keys,
                         const std::unordered_set<std::uint64_t>& skipContent, ComputeTallies& tallies);
void RunGraphicsPipelines(PipelineWork& work, const std::vector<PipelineRequest>& requests, PartCache& parts,
                          GraphicsTallies& tallies);

} // namespace Gpu::Aot
