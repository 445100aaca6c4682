#pragma once
// The dynamic state a draw records on its command buffer: viewport, scissor, rasteriser, depth
// bias, depth, stencil and blend, from the draw's registers and targets. Shader objects leave
// every state to the command buffer; pipelines only what they made dynamic.
#include <functional>

#include <vulkan/vulkan.h>

#include "gpu/vulkan/frame/blend.h"
#include "gpu/vulkan/frame/draw_state.h"
#include "gpu/vulkan/renderer/renderer_objects.h"

namespace Zeph::GpuThread {

// The entry points the state is set through: the device's, or a test's recorder. The extension
// ones are null where the device lacks them, and those states are then left as they are.
struct DynamicStateCalls {
    PFN_vkCmdSetViewportWithCount viewport = nullptr;
    PFN_vkCmdSetScissorWithCount scissor = nullptr;
    PFN_vkCmdSetRasterizerDiscardEnable rasterizerDiscard = nullptr;
    PFN_vkCmdSetCullMode cullMode = nullptr;
    PFN_vkCmdSetFrontFace frontFace = nullptr;
    PFN_vkCmdSetPrimitiveTopology topology = nullptr;
    PFN_vkCmdSetPrimitiveRestartEnable primitiveRestart = nullptr;
    PFN_vkCmdSetDepthBiasEnable depthBiasEnable = nullptr;
    PFN_vkCmdSetDepthBias depthBias = nullptr;
    PFN_vkCmdSetDepthTestEnable depthTest = nullptr;
    PFN_vkCmdSetDepthWriteEnable depthWrite = nullptr;
    PFN_vkCmdSetDepthCompareOp depthCompare = nullptr;
    PFN_vkCmdSetDepthBoundsTestEnable depthBoundsTest = nullptr;
    PFN_vkCmdSetDepthBounds depthBounds = nullptr;
    PFN_vkCmdSetStencilTestEnable stencilTest = nullptr;
    PFN_vkCmdSetStencilOp stencilOp = nullptr;
    PFN_vkCmdSetStencilCompareMask stencilCompareMask = nullptr;
    PFN_vkCmdSetStencilWriteMask stencilWriteMask = nullptr;
    PFN_vkCmdSetStencilReference stencilReference = nullptr;
    PFN_vkCmdSetBlendConstants blendConstants = nullptr;
    PFN_vkCmdBindPipeline bindPipeline = nullptr; // the squaring second draw's pipeline
    PFN_vkCmdSetVertexInputEXT vertexInput = nullptr;
    PFN_vkCmdSetPolygonModeEXT polygonMode = nullptr;
    PFN_vkCmdSetSampleMaskEXT sampleMask = nullptr;
    PFN_vkCmdSetLogicOpEnableEXT logicOpEnable = nullptr;
    PFN_vkCmdSetDepthClipNegativeOneToOneEXT clipNegativeOneToOne = nullptr;
    PFN_vkCmdSetDepthClampEnableEXT depthClamp = nullptr;
    PFN_vkCmdSetRasterizationSamplesEXT rasterizationSamples = nullptr;
    PFN_vkCmdSetAlphaToCoverageEnableEXT alphaToCoverage = nullptr;
    PFN_vkCmdSetColorBlendEnableEXT blendEnable = nullptr;
    PFN_vkCmdSetColorBlendEquationEXT blendEquation = nullptr;
    PFN_vkCmdSetColorWriteMaskEXT writeMask = nullptr;
};
DynamicStateCalls DriverDynamicStateCalls(const Gpu::EntryPoints& vk);

struct DynamicStateDraw {
    const Gpu::Registers& regs;
    const Gpu::DrawTargets& targets; // its scissor already narrowed where the draw narrows it
    const Gpu::BlendResult& blend;
    Gpu::PipelineCaps caps;
    bool objects = false;   // shader objects: every state is dynamic
    bool rectList = false;  // primitive type 0x11: rectangles have no winding the guest chose
};
void SetDrawDynamicState(const DynamicStateCalls& calls, VkCommandBuffer cmd, const DynamicStateDraw& draw);

// Whether the squaring second draw can set its blend on the command buffer.
bool DynamicBlend(const DynamicStateCalls& calls, const Gpu::PipelineCaps& caps, bool objects);

// The squaring second draw of a scaled MIN/MAX blend as `plan` says: the square blend of the
// first `colourCount` attachments set dynamically, or `variant` (the square pipeline) bound, then
// `redraw` records the same draw call again. Nothing for the other plans.
void RecordSquareDraw(const DynamicStateCalls& calls, VkCommandBuffer cmd, const Gpu::SquarePlan& plan,
                      const Gpu::BlendResult& blend, u32 colourCount, VkPipeline variant,
                      const std::function<void()>& redraw);

} // namespace Zeph::GpuThread
