#pragma once
// The dynamic state a draw records on its command buffer: viewport, scissor, rasteriser, depth
// bias, depth, stencil and blend, from the draw's registers and targets. Shader objects leave
// every state to the command buffer; pipelines only what they made dynamic. Also the squaring
// second draw of a scaled MIN/MAX blend and the one recognised light's narrower scissor.
#include <array>
#include <functional>
#include <optional>
#include <span>

#include <vulkan/vulkan.h>

#include "gpu/vulkan/frame/blend.h"
#include "gpu/vulkan/frame/draw_state.h"
#include "gpu/vulkan/frame/emission.h"
#include "gpu/vulkan/renderer/renderer_objects.h"

namespace Zeph::GpuThread {

// The registers the dynamic state reads, by their offsets in the register files' dword space.
namespace DynamicStateRegisters {
enum : u32 {
    DB_RENDER_CONTROL = 0xA000,
    DB_DEPTH_BOUNDS_MIN = 0xA008,
    DB_DEPTH_BOUNDS_MAX = 0xA009,
    CB_BLEND_RED = 0xA105,
    DB_STENCIL_CONTROL = 0xA10B,
    DB_STENCILREFMASK = 0xA10C,
    DB_STENCILREFMASK_BF = 0xA10D,
    DB_DEPTH_CONTROL = 0xA200,
    PA_CL_CLIP_CNTL = 0xA204,
    PA_SU_SC_MODE_CNTL = 0xA205,
    VGT_MULTI_PRIM_IB_RESET_EN = 0xA2A5,
    DB_ALPHA_TO_MASK = 0xA2DC,
    PA_SU_POLY_OFFSET_CLAMP = 0xA2DF,
    PA_SU_POLY_OFFSET_FRONT_SCALE = 0xA2E0,
    PA_SU_POLY_OFFSET_FRONT_OFFSET = 0xA2E1,
    SPI_PS_INPUT_CNTL_0 = 0xA191,
    SPI_PS_INPUT_ENA = 0xA1B3,
    SPI_PS_INPUT_ADDR = 0xA1B4,
    SPI_SHADER_COL_FORMAT = 0xA1C5,
    CB_BLEND0_CONTROL = 0xA1E0,
    CB_COLOR0_INFO = 0xA31C,
    VGT_PRIMITIVE_TYPE = 0xC242,
};
} // namespace DynamicStateRegisters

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
    PFN_vkCmdBindPipeline bindPipeline = nullptr;
    PFN_vkCmdBindShadersEXT bindShaders = nullptr;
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

// What a command buffer has bound so far, so that a draw records only what differs from it. Empty
// for a new command buffer and after anything else changed the bound state.
struct BoundDynamicState {
    bool fixedSet = false; // the states every draw shares (rasteriser discard off, no vertex input)
    std::optional<VkPipeline> pipeline;
    std::optional<std::array<VkShaderEXT, 3>> shaders; // vertex, geometry, fragment
    std::optional<VkViewport> viewport;
    std::optional<VkRect2D> scissor;
    std::optional<VkBool32> clipNegativeOneToOne, depthClamp, alphaToCoverage, primitiveRestart, depthBiasEnable;
    std::optional<VkBool32> depthTest, depthWrite, stencilTest, boundsTest;
    std::optional<VkSampleCountFlagBits> samples;
    std::optional<VkCullModeFlags> cullMode;
    std::optional<VkFrontFace> frontFace;
    std::optional<VkPrimitiveTopology> topology;
    std::optional<VkCompareOp> depthCompare;
    std::optional<std::array<f32, 3>> depthBias;
    std::optional<std::array<f32, 2>> depthBounds;
    std::optional<std::array<u32, 14>> stencil; // both faces' operations, references and masks
    std::optional<std::array<f32, 4>> blendConstants;
    // Per colour attachment: how many were set so far, and their values.
    u32 blendEnableCount = 0, blendEquationCount = 0, writeMaskCount = 0;
    std::array<VkBool32, 8> blendEnable{};
    std::array<VkColorBlendEquationEXT, 8> blendEquation{};
    std::array<VkColorComponentFlags, 8> writeMask{};
};

// The draw's pipeline, or its vertex, geometry and fragment shader objects, bound where they differ
// from what the command buffer has: the smallest run of changed stages, all five graphics stages
// the first time. False when nothing was bound.
bool BindDrawProgram(const DynamicStateCalls& calls, VkCommandBuffer cmd, BoundDynamicState& bound, bool objects,
                     VkPipeline pipeline, const std::array<VkShaderEXT, 3>& shaders);

struct DynamicStateDraw {
    const Gpu::Registers& regs;
    const Gpu::DrawTargets& targets; // its scissor already narrowed where the draw narrows it
    const Gpu::BlendResult& blend;
    Gpu::PipelineCaps caps;
    bool objects = false;   // shader objects: every state is dynamic
    bool rectList = false;  // primitive type 0x11: rectangles have no winding the guest chose
};
// Each state set only where it differs from `bound`, which then holds it.
void SetDrawDynamicState(const DynamicStateCalls& calls, VkCommandBuffer cmd, const DynamicStateDraw& draw,
                         BoundDynamicState& bound);

// Whether the squaring second draw can set its blend on the command buffer.
bool DynamicBlend(const DynamicStateCalls& calls, const Gpu::PipelineCaps& caps, bool objects);

// The squaring second draw of a scaled MIN/MAX blend as `plan` says: the square blend of the
// first `colourCount` attachments set dynamically, or `variant` (the square pipeline) bound, then
// `redraw` records the same draw call again. Nothing for the other plans.
void RecordSquareDraw(const DynamicStateCalls& calls, VkCommandBuffer cmd, const Gpu::SquarePlan& plan,
                      const Gpu::BlendResult& blend, u32 colourCount, VkPipeline variant,
                      const std::function<void()>& redraw);

// What decides whether a draw is the one shadowed light whose scissor narrows to the screen area
// its shadow map covers.
struct LightScissorDraw {
    const Gpu::Registers& regs;
    const Gpu::DrawTargets& targets;
    u32 opcode = 0;
    std::span<const u32> body;
    u32 colour0WriteMask = 0; // colour slot 0's VkColorComponentFlags
    bool vertexPatches = false;
    bool writesBuffers = false;
    bool diagnostics = false; // a frame dump or the glitch capture records the draw as it is
    bool queriesIdle = true;  // no predicate, no predication query pending or active, no CPU-region query
    bool interlock = false;
    u64 pixelResources = 0;   // entries of the draw's resource list beyond the vertex stage's
    bool pixelStage = false;
    Gpu::LightScissorInput pixel; // its expectedKey: LightScissorPixelKey() outside tests
};
// The recognised pixel program's stage key under this process's piece hash.
u64 LightScissorPixelKey();
// The draw's scissor: narrowed for the recognised light, else as its registers gave it.
VkRect2D DrawScissor(const LightScissorDraw& draw);

} // namespace Zeph::GpuThread
