#pragma once
// Compiled-stage resolution: a prepared request's stage input key to the compiled stage a draw or
// dispatch binds, through the thread's map, the renderer's shared tables, a pending compile or a
// new one. In the non-blocking compile mode a graphics stage that is still compiling answers at
// once with an empty reference, and the draw is skipped until the compile is done.
#include <atomic>
#include <functional>
#include <future>
#include <string>

#include "gpu/cache/pipeline_state.h"
#include "gpu/vulkan/renderer/renderer.h"
#include "gpu/vulkan/renderer/renderer_objects.h"
#include "gpu/vulkan/stages/stage_keys.h"
#include "gpu/vulkan/textures/thread_cache_map.h"

namespace Gpu {

// How a stage gets compiled; the renderer's form is MakeRendererCompiler, tests give fakes.
class StageCompiler {
public:
    virtual ~StageCompiler() = default;
    // Queues the compile on the pool; called under the tables' exclusive lock.
    virtual std::shared_future<Compiled> Start(const StageRequest& request, u64 address) = 0;
    // Compiles on the calling thread.
    virtual Compiled CompileNow(const StageRequest& request, u64 address) = 0;
    // The shader cache holds what the stage loads from without a translation.
    virtual bool Cached(u64 key) = 0;
    // Whether the handle the shader path needs is set.
    virtual bool Usable(u8 stage, const Compiled& compiled) = 0;
    virtual void Destroy(const Compiled& compiled) = 0;
};

// Hands the stage to the process's recipe store, which keeps each key once per run.
void RecordInRecipeStore(const StageRequest& request);

// The resolution's share of the renderer: the shared tables and what goes with them.
struct StageResolution {
    StageResolution(ShaderTables& tables, StageCompiler& compiler) : tables(tables), compiler(compiler) {}

    ShaderTables& tables;
    StageCompiler& compiler;
    ShaderRef builtInRectList{}; // the renderer's own rect-list vertex stage; all zero: none
    std::function<void(const std::string&)> noteIssue;
    // At each miss of the stage table: requests the stages of the rest of the submission (on the
    // GPU thread) or of the block (on a recorder thread), once for each.
    std::function<void()> lookAhead;
    // Records the stage's recipe (the process's recipe store unless replaced); not called in
    // frame-dump mode or for instrumented stages.
    std::function<void(const StageRequest&)> recordRecipe = RecordInRecipeStore;
    // The GPU thread's look-ahead ran for this submission; cleared at each submission's start.
    std::atomic<bool> lookAheadStarted{false};
    bool frameDump = false;                   // compile on the calling thread, no look-ahead
    std::atomic<u64> compiledStages{0};
    std::atomic<u64> failedStages{0};
};

struct ThreadStage {
    ShaderRef ref;
    u64 exportMask = 0;
};

// A recording thread's side of the resolution.
struct ResolveThreadState {
    ThreadCacheMap<ThreadStage> stageShaders;
    bool shaderPending = false; // the last miss is still compiling
};

// Resolves the request's stage; `out` without any handle: unusable now (failed, or pending with
// `shaderPending` set).
void ResolveStageShader(StageResolution& r, ResolveThreadState& thread, const StageRequest& request, u64 address,
                        ShaderRef& out, u64& exportMask);

// The renderer's compile: its pool, its stage compile and its shader cache.
std::unique_ptr<StageCompiler> MakeRendererCompiler(Renderer::Impl& impl);

} // namespace Gpu
