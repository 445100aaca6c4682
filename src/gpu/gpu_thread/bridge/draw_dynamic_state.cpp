#include "gpu/gpu_thread/bridge/draw_dynamic_state.h"

#include <algorithm>
#include <cstring>

namespace Zeph::GpuThread {

namespace {

enum : u32 {
    DB_DEPTH_CONTROL = 0xA200,
    PA_CL_CLIP_CNTL = 0xA204,
    PA_SU_SC_MODE_CNTL = 0xA205,
};

u32 Ctx(const Gpu::Registers& r, u32 reg) { return r.context[reg - 0xA000]; }

} // namespace

void SetDrawDynamicState(Gpu::Renderer::Impl& r, VkCommandBuffer cmd, const Gpu::Registers& regs,
                         const Gpu::DrawTargets& d, const Gpu::BlendResult& blend, bool objects) {
    Gpu::PipelineCaps caps = r.pipelineCaps;
    if (objects) {
        caps.rasterizationSamples = caps.alphaToCoverageEnable = true;
        caps.colorBlendEnable = caps.colorBlendEquation = caps.colorWriteMask = true;
        if (r.vk.vkCmdSetVertexInputEXT != nullptr) r.vk.vkCmdSetVertexInputEXT(cmd, 0, nullptr, 0, nullptr);
        if (r.vk.vkCmdSetPolygonModeEXT != nullptr) r.vk.vkCmdSetPolygonModeEXT(cmd, VK_POLYGON_MODE_FILL);
        const VkSampleMask sampleMask = ~0u;
        if (r.vk.vkCmdSetSampleMaskEXT != nullptr) {
            r.vk.vkCmdSetSampleMaskEXT(cmd, static_cast<VkSampleCountFlagBits>(std::max(d.samples, 1u)),
                                       &sampleMask);
        }
        if (r.vk.vkCmdSetLogicOpEnableEXT != nullptr) r.vk.vkCmdSetLogicOpEnableEXT(cmd, VK_FALSE);
    }
    vkCmdSetViewportWithCount(cmd, 1, &d.viewport);
    vkCmdSetScissorWithCount(cmd, 1, &d.scissor);
    vkCmdSetRasterizerDiscardEnable(cmd, VK_FALSE);
    const u32 mode = Ctx(regs, PA_SU_SC_MODE_CNTL);
    VkCullModeFlags cull = VK_CULL_MODE_NONE;
    if ((mode & 1) != 0) cull |= VK_CULL_MODE_FRONT_BIT;
    if ((mode & 2) != 0) cull |= VK_CULL_MODE_BACK_BIT;
    // A rectangle's strip has no winding the guest chose.
    vkCmdSetCullMode(cmd, d.stripRect ? VkCullModeFlags{VK_CULL_MODE_NONE} : cull);
    vkCmdSetFrontFace(cmd, (mode & 4) != 0 ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE);
    vkCmdSetPrimitiveTopology(cmd, d.topology);
    vkCmdSetPrimitiveRestartEnable(cmd, VK_FALSE);
    vkCmdSetDepthBiasEnable(cmd, VK_FALSE);
    vkCmdSetDepthBias(cmd, 0.0f, 0.0f, 0.0f);
    const u32 depth = Ctx(regs, DB_DEPTH_CONTROL);
    const bool depthAttached = d.depth != nullptr;
    vkCmdSetDepthTestEnable(cmd, depthAttached && (depth & 2) != 0);
    vkCmdSetDepthWriteEnable(cmd, depthAttached && (depth & 4) != 0);
    // The guest's compare functions are in Vulkan's order.
    vkCmdSetDepthCompareOp(cmd, static_cast<VkCompareOp>((depth >> 4) & 7));
    vkCmdSetStencilTestEnable(cmd, VK_FALSE);
    vkCmdSetStencilOp(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                      VK_COMPARE_OP_ALWAYS);
    vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    const float constants[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(cmd, constants);
    if (caps.depthBounds) {
        vkCmdSetDepthBoundsTestEnable(cmd, VK_FALSE);
        vkCmdSetDepthBounds(cmd, 0.0f, 1.0f);
    }
    if (caps.depthClipNegativeOneToOne && r.vk.vkCmdSetDepthClipNegativeOneToOneEXT != nullptr) {
        // DX_CLIP_SPACE_DEF set: depth from 0 to 1.
        r.vk.vkCmdSetDepthClipNegativeOneToOneEXT(cmd, (Ctx(regs, PA_CL_CLIP_CNTL) >> 19 & 1) == 0);
    }
    if (caps.depthClampEnable && r.vk.vkCmdSetDepthClampEnableEXT != nullptr) {
        r.vk.vkCmdSetDepthClampEnableEXT(cmd, VK_FALSE);
    }
    if (caps.rasterizationSamples && r.vk.vkCmdSetRasterizationSamplesEXT != nullptr) {
        r.vk.vkCmdSetRasterizationSamplesEXT(cmd, static_cast<VkSampleCountFlagBits>(std::max(d.samples, 1u)));
    }
    if (caps.alphaToCoverageEnable && r.vk.vkCmdSetAlphaToCoverageEnableEXT != nullptr) {
        r.vk.vkCmdSetAlphaToCoverageEnableEXT(cmd, VK_FALSE);
    }
    const u32 count = std::min<u32>(std::max(blend.colourCount, d.colourCount), 8);
    if (count == 0) {
        return;
    }
    if (caps.colorBlendEnable && r.vk.vkCmdSetColorBlendEnableEXT != nullptr) {
        VkBool32 enable[8];
        for (u32 n = 0; n < count; ++n) enable[n] = blend.enable[n];
        r.vk.vkCmdSetColorBlendEnableEXT(cmd, 0, count, enable);
    }
    if (caps.colorBlendEquation && r.vk.vkCmdSetColorBlendEquationEXT != nullptr) {
        VkColorBlendEquationEXT eq[8];
        static_assert(sizeof(VkColorBlendEquationEXT) == sizeof(blend.equation[0]));
        for (u32 n = 0; n < count; ++n) std::memcpy(&eq[n], blend.equation[n].data(), sizeof(eq[n]));
        r.vk.vkCmdSetColorBlendEquationEXT(cmd, 0, count, eq);
    }
    if (caps.colorWriteMask && r.vk.vkCmdSetColorWriteMaskEXT != nullptr) {
        VkColorComponentFlags mask[8];
        for (u32 n = 0; n < count; ++n) mask[n] = blend.writeMask[n];
        r.vk.vkCmdSetColorWriteMaskEXT(cmd, 0, count, mask);
    }
}

} // namespace Zeph::GpuThread
