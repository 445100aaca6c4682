#pragma once
// Each draw's pipeline: from the drawing thread's own cache without a lock, from the pipeline
// table, by a cheap link or a driver-cache hit on the draw's thread, or from a build on the
// compile pool that the draw waits for (compile mode "sync") or skips (mode "async"). Also the
// prebuild of earlier runs' pipelines from their recipes, and the probe pipelines of frame dumps.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "gpu/aot/build_renderer.h"
#include "gpu/cache/pipeline_state.h"
#include "gpu/cache/recipe.h"
#include "gpu/vulkan/pipelines/lookahead.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

enum class BuildKind : u32;

// The drawing thread's cache of raw pipeline key to result: open addressing with linear probing,
// never removing anything, since a pipeline table entry never changes once made.
class ThreadPipelineCache {
public:
    bool Find(u64 key, CompiledPipeline& out) const;
    void Insert(u64 key, const CompiledPipeline& value);
    void Clear();
    size_t Size() const { return count_; }

private:
    static constexpr u64 kEmpty = ~0ull;
    size_t Slot(u64 key) const;
    std::vector<u64> keys_;
    std::vector<CompiledPipeline> values_;
    u32 log2_ = 0;
    size_t count_ = 0;
};

// What the draw path hands over with each draw.
struct DrawPipelineHooks {
    bool frameDump = false; // a frame dump records this frame: build at once, note no recipe
    // Starts the look-ahead over the rest of the submission or block, unless it ran already.
    std::function<void()> lookahead;
};

// The draw's pipeline pair; null when it has none now (the draw path then skips it).
CompiledPipeline PrepareDrawPipelines(Renderer::Impl& r, const ShaderRef& vertex, const ShaderRef& pixel,
                                      const ShaderRef& rectList, const FixedPipelineState& state,
                                      const DrawPipelineHooks& hooks = {});

// Set when the calling thread's last draw found its pipeline still building and is to be skipped
// without a line; the draw path clears it at the start of every draw.
bool& DrawPipelinePending();
// The calling thread's cache, bound to `r` (emptied when it was another renderer's).
ThreadPipelineCache& BindThreadPipelines(Renderer::Impl& r);

// Enters a finished pair unless the key has one; the loser's pipelines are destroyed. Returns
// the table's pair.
CompiledPipeline PublishPipeline(Renderer::Impl& r, u64 key, const CompiledPipeline& pair, BuildKind kind);

// The pipelines of earlier runs' recipes, from the driver's cache only, for stages compiled by now.
// Records whose stages are missing are skipped and taken by a later call.
void BuildRecipePipelines(Renderer::Impl& r, const std::vector<RecipePipeline>& recipes);

// The vertex-index probe's pipeline for a draw's fixed state; null without a probe module.
VkPipeline FindPipeline(Renderer::Impl& r, VkShaderModule probeVertexModule, const FixedPipelineState& state);

// The pipeline side's services for set-up: the recipe prebuild after each read-ahead, the recipes
// worth building on this device, the recipes report.
class PipelineSide : public PipelineServices {
public:
    // The read-ahead's hook may run on the cache's thread before or while the renderer is attached.
    void Attach(Renderer::Impl* renderer) { renderer_.store(renderer, std::memory_order_release); }
    Renderer::Impl* Attached() const { return renderer_.load(std::memory_order_acquire); }
    // The ahead-of-time build on `r`, with the start-up's settings in `aot`.
    void AotBuild(Renderer::Impl& r) override;
    void BuildRecipePipelines() override;
    std::vector<std::array<u8, 136>> CollectRecipePipelines(bool salt1, bool variantsAllowed, bool salt2) override;
    void ReportRecipes() override;

    // The look-ahead's settings for the attached renderer, fixed where the renderer is created.
    LookaheadSettings lookahead;
    // What the ahead-of-time build reads of the run, fixed where the renderer is created.
    Aot::BuildEnvironment aot;

private:
    std::atomic<Renderer::Impl*> renderer_{nullptr};
    std::once_flag collected_;
    std::vector<RecipePipeline> recipes_; // restricted to the device
};

} // namespace Gpu
