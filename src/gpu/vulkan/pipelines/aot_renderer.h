#pragma once
// The ahead-of-time build's view of a real renderer.
#include <memory>

#include "gpu/aot/build_renderer.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

class PipelineSide;

// The build's calls on `r`'s device, its stage table and the recipe store; `side` builds the
// recipe pipelines of the first frames.
std::unique_ptr<Aot::BuildRenderer> MakeBuildRenderer(Renderer::Impl& r, PipelineSide& side);

} // namespace Gpu
