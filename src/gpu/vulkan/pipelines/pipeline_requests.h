#pragma once
// Pipeline requests: a build of three stage references and a fixed state on the compile pool,
// behind a shared future, entered into the renderer's pipeline table when it finishes.
#include <future>

#include "gpu/cache/pipeline_state.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

// How a pipeline was obtained, as the pipeline log names it.
enum class BuildKind : u32 {
    Unknown = 0,
    Warm = 1,      // prebuilt from recipes
    Hit = 2,       // without compiling, for a draw
    AheadHit = 3,  // without compiling, for the look-ahead
    Ahead = 4,     // compiled for the look-ahead
    Miss = 5,      // a whole pipeline compiled for a draw
    GplLto = 6,    // optimised link found in the driver cache on the draw thread
    GplLink = 7,   // fast link for a draw
    Trace = 8,     // built on the draw's thread during a frame dump
};

// The pipeline key of the references and a restricted state: the pixel key counts only when the
// reference carries something, the rect-list key only with RectList.
u64 PipelineKeyOf(const ShaderRef& vertex, const ShaderRef& pixel, const ShaderRef& rectList,
                  const FixedPipelineState& restricted);

// Queues the build. The caller holds the stage lock exclusively, has found the key in neither
// pipeline table, and enters the future into the in-flight table before it lets go.
// `tryWithoutCompile`: first ask for what the driver has without compiling; `urgent`: queue 0.
std::shared_future<CompiledPipeline> AsyncPipeline(Renderer::Impl& r, u64 key, ShaderRef vertex, ShaderRef pixel,
                                                   ShaderRef rectList, FixedPipelineState state,
                                                   bool tryWithoutCompile, bool urgent);

// The build itself, as a pool worker runs it.
CompiledPipeline BuildPipeline(Renderer::Impl& r, u64 key, ShaderRef vertex, ShaderRef pixel, ShaderRef rectList,
                               const FixedPipelineState& state, bool tryWithoutCompile, bool urgent);

// Notes a build in the pipeline log (kept only while it is on): kind, microseconds, the frame.
void NotePipelineBuild(Renderer::Impl& r, u64 key, BuildKind kind, u32 micros);

} // namespace Gpu
