#pragma once
// The dynamic state a draw records on its command buffer: viewport, scissor, rasteriser, depth,
// stencil and blend, from the draw's registers and targets. Shader objects leave every state to
// the command buffer; pipelines only what they made dynamic.
#include <vulkan/vulkan.h>

#include "gpu/vulkan/frame/blend.h"
#include "gpu/vulkan/frame/draw_state.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Zeph::GpuThread {

void SetDrawDynamicState(Gpu::Renderer::Impl& r, VkCommandBuffer cmd, const Gpu::Registers& regs,
                         const Gpu::DrawTargets& d, const Gpu::BlendResult& blend, bool objects);

} // namespace Zeph::GpuThread
