/*
 * Turns guest registers and prepared draw facts into Vulkan dynamic state, recording only what
 * differs from the values a command buffer is known to hold. BoundDynamicState is that knowledge:
 * BindDrawProgram and SetDrawDynamicState compare against it and update it along with the commands
 * they record. It must therefore belong to the command buffer passed with it and start out empty,
 * or needed commands would be skipped. Beside this, RecordSquareDraw repeats a draw with a second
 * blend, and DrawScissor narrows the scissor of one closely matched kind of draw.
 */
#include "gpu/gpu_thread/bridge/draw_dynamic_state.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "diagnostics/render_probe.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/stages/stage_keys.h"
#include "gpu/vulkan/textures/formats.h"

namespace Zeph::GpuThread {

namespace {

using namespace DynamicStateRegisters;
// The guest's code in VGT_PRIMITIVE_TYPE, which is not the number of Vulkan's own triangle strip
// enumerator.
constexpr u32 kTriangleStrip = 6;

// Context registers are numbered from 0xA000, so register 0xA003 is context[3].
u32 Ctx(const Gpu::Registers& r, u32 reg) { return r.context[reg - 0xA000]; }
// The register's bits are taken as a float and not converted: 0x3F800000 reads as 1.0.
f32 CtxFloat(const Gpu::Registers& r, u32 reg) { return std::bit_cast<f32>(Ctx(r, reg)); }

// GCN's stencil operations; the logic operations (10 to 15) have no Vulkan form and keep. ONES
// and REPLACE_OP write values Vulkan cannot name, so they write the reference as REPLACE_TEST does.
constexpr VkStencilOp kStencilOps[16] = {
    VK_STENCIL_OP_KEEP,
    VK_STENCIL_OP_ZERO,
    VK_STENCIL_OP_REPLACE,
    VK_STENCIL_OP_REPLACE,
    VK_STENCIL_OP_REPLACE,
    VK_STENCIL_OP_INCREMENT_AND_CLAMP,
    VK_STENCIL_OP_DECREMENT_AND_CLAMP,
    VK_STENCIL_OP_INVERT,
    VK_STENCIL_OP_INCREMENT_AND_WRAP,
    VK_STENCIL_OP_DECREMENT_AND_WRAP,
    VK_STENCIL_OP_KEEP,
    VK_STENCIL_OP_KEEP,
    VK_STENCIL_OP_KEEP,
    VK_STENCIL_OP_KEEP,
    VK_STENCIL_OP_KEEP,
    VK_STENCIL_OP_KEEP,
};

// One face's stencil state in Vulkan's terms, with the three 8-bit fields already unpacked.
struct StencilFace {
    VkStencilOp fail, pass, depthFail;
    VkCompareOp compare;
    u32 reference, compareMask, writeMask;
};
// `shift`: where the face's three operations start in DB_STENCIL_CONTROL.
StencilFace Face(u32 control, u32 shift, u32 func, u32 refMask) {
    // With shift 0 the operations are bits 0 to 3, 4 to 7 and 8 to 11; with shift 12 they are bits
    // 12 to 15, 16 to 19 and 20 to 23. A refMask of 0x00FF0F01 gives reference 0x01, compare mask
    // 0x0F and write mask 0xFF. The caller shifts func so that the compare function is in its low
    // three bits.
    return {kStencilOps[control >> shift & 0xF], kStencilOps[control >> (shift + 4) & 0xF],
            kStencilOps[control >> (shift + 8) & 0xF], static_cast<VkCompareOp>(func & 7), refMask & 0xFF,
            refMask >> 8 & 0xFF, refMask >> 16 & 0xFF};
}

bool StripTopology(VkPrimitiveTopology t) {
    return t == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP || t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
}

} // namespace

// Core commands are taken from the linked Vulkan functions, extension commands from the entry
// points in vk. The latter can be null, which is why SetDrawDynamicState tests those setters
// before it calls them.
DynamicStateCalls DriverDynamicStateCalls(const Gpu::EntryPoints& vk) {
    DynamicStateCalls c;
    c.viewport = vkCmdSetViewportWithCount;
    c.scissor = vkCmdSetScissorWithCount;
    c.rasterizerDiscard = vkCmdSetRasterizerDiscardEnable;
    c.cullMode = vkCmdSetCullMode;
    c.frontFace = vkCmdSetFrontFace;
    c.topology = vkCmdSetPrimitiveTopology;
    c.primitiveRestart = vkCmdSetPrimitiveRestartEnable;
    c.depthBiasEnable = vkCmdSetDepthBiasEnable;
    c.depthBias = vkCmdSetDepthBias;
    c.depthTest = vkCmdSetDepthTestEnable;
    c.depthWrite = vkCmdSetDepthWriteEnable;
    c.depthCompare = vkCmdSetDepthCompareOp;
    c.depthBoundsTest = vkCmdSetDepthBoundsTestEnable;
    c.depthBounds = vkCmdSetDepthBounds;
    c.stencilTest = vkCmdSetStencilTestEnable;
    c.stencilOp = vkCmdSetStencilOp;
    c.stencilCompareMask = vkCmdSetStencilCompareMask;
    c.stencilWriteMask = vkCmdSetStencilWriteMask;
    c.stencilReference = vkCmdSetStencilReference;
    c.blendConstants = vkCmdSetBlendConstants;
    c.bindPipeline = vkCmdBindPipeline;
    c.bindShaders = vk.vkCmdBindShadersEXT;
    c.vertexInput = vk.vkCmdSetVertexInputEXT;
    c.polygonMode = vk.vkCmdSetPolygonModeEXT;
    c.sampleMask = vk.vkCmdSetSampleMaskEXT;
    c.logicOpEnable = vk.vkCmdSetLogicOpEnableEXT;
    c.clipNegativeOneToOne = vk.vkCmdSetDepthClipNegativeOneToOneEXT;
    c.depthClamp = vk.vkCmdSetDepthClampEnableEXT;
    c.rasterizationSamples = vk.vkCmdSetRasterizationSamplesEXT;
    c.alphaToCoverage = vk.vkCmdSetAlphaToCoverageEnableEXT;
    c.blendEnable = vk.vkCmdSetColorBlendEnableEXT;
    c.blendEquation = vk.vkCmdSetColorBlendEquationEXT;
    c.writeMask = vk.vkCmdSetColorWriteMaskEXT;
    return c;
}

// Returns true only when a bind was recorded. Pipelines and shader objects are remembered in
// separate fields of bound, and binding one kind does not reset the memory of the other.
bool BindDrawProgram(const DynamicStateCalls& calls, VkCommandBuffer cmd, BoundDynamicState& bound, bool objects,
                     VkPipeline pipeline, const std::array<VkShaderEXT, 3>& shaders) {
    if (!objects) {
        if (bound.pipeline == pipeline) {
            return false;
        }
        calls.bindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        bound.pipeline = pipeline;
        return true;
    }
    // The first three stages stand in the order of the shaders array, so one index serves both and
    // a partial bind can point into the middle of each.
    constexpr VkShaderStageFlagBits kStages[5] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_GEOMETRY_BIT,
                                                  VK_SHADER_STAGE_FRAGMENT_BIT,
                                                  VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                                                  VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT};
    // The first bind also names the two tessellation stages with null handles: shader objects need
    // an unused stage to be unbound explicitly before a draw. Later binds can then leave them
    // alone.
    if (!bound.shaders) {
        const VkShaderEXT all[5] = {shaders[0], shaders[1], shaders[2], VK_NULL_HANDLE, VK_NULL_HANDLE};
        calls.bindShaders(cmd, 5, kStages, all);
        bound.shaders = shaders;
        return true;
    }
    // Finds the smallest run that covers the changed stages; first stays 3 when nothing changed.
    // If only the fragment shader differs, first and last are both 2 and one stage is bound. If
    // vertex and fragment differ, the run is 0 to 2 and the unchanged geometry shader is bound
    // again with them.
    u32 first = 3, last = 0;
    for (u32 i = 0; i < 3; ++i) {
        if ((*bound.shaders)[i] != shaders[i]) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first == 3) {
        return false;
    }
    calls.bindShaders(cmd, last - first + 1, kStages + first, shaders.data() + first);
    bound.shaders = shaders;
    return true;
}

namespace {

// True, and `cached` takes `value`, when the command buffer's state is not known to be `value`.
template <class T>
bool Differs(std::optional<T>& cached, const T& value) {
    // The comparison is by bytes, so a NaN with the same bits counts as unchanged and is not
    // recorded again for each draw, while 0.0 and -0.0 count as different. An empty optional
    // always differs.
    if (cached.has_value() && std::memcmp(&*cached, &value, sizeof(T)) == 0) {
        return false;
    }
    cached = value;
    return true;
}

// The same for the first `count` colour attachments' values.
template <class T>
bool AttachmentsDiffer(u32& cachedCount, std::array<T, 8>& cached, const T* values, u32 count) {
    // A draw with fewer attachments than cached compares just its own prefix. With four cached, a
    // change in the first two rewrites only those, and the count stays 4 because the command
    // buffer still holds the other two. With six wanted and four cached, all six are recorded.
    if (count <= cachedCount && std::memcmp(cached.data(), values, count * sizeof(T)) == 0) {
        return false;
    }
    std::memcpy(cached.data(), values, count * sizeof(T));
    cachedCount = std::max(cachedCount, count);
    return true;
}

} // namespace

// Values that a disabled feature would not use, namely the depth bias, the depth bounds and the
// stencil faces, are neither read nor recorded, and their cached copies stay as they are. Turning
// the feature on again with the same values then costs only the enable command.
void SetDrawDynamicState(const DynamicStateCalls& calls, VkCommandBuffer cmd, const DynamicStateDraw& draw,
                         BoundDynamicState& bound) {
    const Gpu::Registers& regs = draw.regs;
    const Gpu::DrawTargets& d = draw.targets;
    const Gpu::BlendResult& blend = draw.blend;
    Gpu::PipelineCaps caps = draw.caps;
    // A sample count of 0 is treated as 1. Vulkan's flag bits equal the counts they name, so 4
    // casts directly to the bit for four samples.
    const VkSampleCountFlagBits samples = static_cast<VkSampleCountFlagBits>(std::max(d.samples, 1u));
    // The render probe's count of the commands recorded here, by group.
    using Zeph::RenderProbe::Command;
    constexpr auto group = [](Command c) { return static_cast<size_t>(c); };
    constexpr size_t Fixed = group(Command::Fixed), Clip = group(Command::Clip), Viewport = group(Command::Viewport),
                     Raster = group(Command::Raster), Bias = group(Command::Bias), Depth = group(Command::Depth),
                     Bounds = group(Command::Bounds), Scissor = group(Command::Scissor),
                     Stencil = group(Command::Stencil), Blend = group(Command::Blend);
    std::array<u64, Zeph::RenderProbe::kCommands> n{};
    // With shader objects no pipeline carries these states, so they have to be recorded whatever
    // the capabilities for pipelines say. caps is a local copy, and the draw's own stays
    // unchanged.
    if (draw.objects) {
        caps.rasterizationSamples = caps.alphaToCoverageEnable = true;
        caps.colorBlendEnable = caps.colorBlendEquation = caps.colorWriteMask = true;
        caps.depthBounds = true;
    }
    // Differs stores the new value at once, so a second call would report no change. The result is
    // kept because both the sample mask and the rasterization samples depend on it.
    const bool newSamples = Differs(bound.samples, samples);
    // State that is the same for all draws is recorded once for each BoundDynamicState.
    if (!bound.fixedSet) {
        bound.fixedSet = true;
        if (draw.objects) {
            // Vertex data is fetched by the shaders from the mirror: no vertex input.
            if (calls.vertexInput != nullptr) {
                calls.vertexInput(cmd, 0, nullptr, 0, nullptr);
                ++n[Fixed];
            }
            if (calls.polygonMode != nullptr) {
                calls.polygonMode(cmd, VK_POLYGON_MODE_FILL);
                ++n[Fixed];
            }
            if (calls.logicOpEnable != nullptr) {
                calls.logicOpEnable(cmd, VK_FALSE);
                ++n[Fixed];
            }
        }
        calls.rasterizerDiscard(cmd, VK_FALSE);
        ++n[Raster];
    }
    // The mask command carries the sample count, so it is repeated whenever the count changes,
    // although the mask keeps all its bits set.
    if (draw.objects && newSamples && calls.sampleMask != nullptr) {
        const VkSampleMask sampleMask = ~0u;
        calls.sampleMask(cmd, samples, &sampleMask);
        ++n[Fixed];
    }
    if (Differs(bound.viewport, d.viewport)) {
        calls.viewport(cmd, 1, &d.viewport);
        ++n[Viewport];
    }
    if (Differs(bound.scissor, d.scissor)) {
        calls.scissor(cmd, 1, &d.scissor);
        ++n[Scissor];
    }

    // Bit 19 chooses the depth range, bits 26 and 27 switch off the two depth clips: 0x04000000
    // asks for clamping and, with bit 19 clear, for depth from -1 to 1. In both conditions the
    // capability and null tests come before Differs. The other way round, the cache would claim a
    // value that was never recorded.
    const u32 clip = Ctx(regs, PA_CL_CLIP_CNTL);
    // DX_CLIP_SPACE_DEF set: depth from 0 to 1.
    if (caps.depthClipNegativeOneToOne && calls.clipNegativeOneToOne != nullptr &&
        Differs(bound.clipNegativeOneToOne, VkBool32{(clip >> 19 & 1) == 0})) {
        calls.clipNegativeOneToOne(cmd, *bound.clipNegativeOneToOne);
        ++n[Clip];
    }
    // Either clip plane switched off keeps the depth the clip would have dropped.
    if (caps.depthClampEnable && calls.depthClamp != nullptr &&
        Differs(bound.depthClamp, VkBool32{(clip >> 26 & 3) != 0})) {
        calls.depthClamp(cmd, *bound.depthClamp);
        ++n[Clip];
    }
    if (caps.rasterizationSamples && calls.rasterizationSamples != nullptr && newSamples) {
        calls.rasterizationSamples(cmd, samples);
        ++n[Raster];
    }
    if (caps.alphaToCoverageEnable && calls.alphaToCoverage != nullptr &&
        Differs(bound.alphaToCoverage, VkBool32{(Ctx(regs, DB_ALPHA_TO_MASK) & 1) != 0})) {
        calls.alphaToCoverage(cmd, *bound.alphaToCoverage);
        ++n[Raster];
    }
    // Bits 0 and 1 cull front and back, bit 2 makes clockwise the front, and bits 11 and 12 enable
    // the polygon offsets. A value of 0x6 culls back faces and takes clockwise as front.
    const u32 mode = Ctx(regs, PA_SU_SC_MODE_CNTL);
    VkCullModeFlags cull = VK_CULL_MODE_NONE;
    if ((mode & 1) != 0) cull |= VK_CULL_MODE_FRONT_BIT;
    if ((mode & 2) != 0) cull |= VK_CULL_MODE_BACK_BIT;
    // Rectangle lists and strips that stand for a rectangle are drawn without culling, whatever
    // the register says.
    if (Differs(bound.cullMode, draw.rectList || d.stripRect ? VkCullModeFlags{VK_CULL_MODE_NONE} : cull)) {
        calls.cullMode(cmd, *bound.cullMode);
        ++n[Raster];
    }
    if (Differs(bound.frontFace, (mode & 4) != 0 ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE)) {
        calls.frontFace(cmd, *bound.frontFace);
        ++n[Raster];
    }
    if (Differs(bound.topology, d.topology)) {
        calls.topology(cmd, d.topology);
        ++n[Fixed];
    }
    // Lists and fans restart nowhere a device without the list-restart feature allows.
    if (Differs(bound.primitiveRestart,
                VkBool32{(Ctx(regs, VGT_MULTI_PRIM_IB_RESET_EN) & 1) != 0 && StripTopology(d.topology)})) {
        calls.primitiveRestart(cmd, *bound.primitiveRestart);
        ++n[Fixed];
    }
    const bool bias = (mode >> 11 & 3) != 0; // front or back polygon offset
    if (Differs(bound.depthBiasEnable, VkBool32{bias})) {
        calls.depthBiasEnable(cmd, bias);
        ++n[Bias];
    }
    // The slope register counts in sixteenths; the back face's values are not used.
    if (bias && Differs(bound.depthBias, std::array<f32, 3>{CtxFloat(regs, PA_SU_POLY_OFFSET_FRONT_OFFSET),
                                                              CtxFloat(regs, PA_SU_POLY_OFFSET_CLAMP),
                                                              CtxFloat(regs, PA_SU_POLY_OFFSET_FRONT_SCALE) / 16.0f})) {
        // A guest slope scale of 32.0 arrives here as 2.0.
        const std::array<f32, 3>& b = *bound.depthBias;
        calls.depthBias(cmd, b[0], b[1], b[2]);
        ++n[Bias];
    }

    // A depth or stencil clear draw writes the clear, not what the tests would let through.
    const bool noClear = (Ctx(regs, DB_RENDER_CONTROL) & 3) == 0;
    // Bit 1 is the depth test, bit 2 the depth write, bits 4 to 6 the compare function. For 0x36
    // both are on and the function is 3, less or equal. The stencil code below takes bit 7 and the
    // functions at bits 8 and 20 from the same value.
    const u32 depth = Ctx(regs, DB_DEPTH_CONTROL);
    // Without a depth target, or in a clear draw, the depth, stencil and bounds tests are all off.
    // This also guards the read of d.depth->stencil below.
    const bool attached = d.depth != nullptr && noClear;
    if (Differs(bound.depthTest, VkBool32{attached && (depth & 2) != 0})) {
        calls.depthTest(cmd, *bound.depthTest);
        ++n[Depth];
    }
    if (Differs(bound.depthWrite, VkBool32{attached && (depth & 4) != 0})) {
        calls.depthWrite(cmd, *bound.depthWrite);
        ++n[Depth];
    }
    // The guest's compare functions are in Vulkan's order.
    if (Differs(bound.depthCompare, static_cast<VkCompareOp>((depth >> 4) & 7))) {
        calls.depthCompare(cmd, *bound.depthCompare);
        ++n[Depth];
    }
    const bool stencil = attached && d.depth->stencil != 0 && d.stencilActive;
    if (Differs(bound.stencilTest, VkBool32{stencil})) {
        calls.stencilTest(cmd, stencil);
        ++n[Stencil];
    }
    const bool bounds = attached && d.boundsActive;
    if (caps.depthBounds && Differs(bound.boundsTest, VkBool32{bounds})) {
        calls.depthBoundsTest(cmd, bounds);
        ++n[Bounds];
    }
    // The range is set only while the test is on.
    if (bounds) {
        // The device takes only bounds in [0, 1]: a NaN minimum is 0, a NaN maximum or one below
        // the minimum is the minimum.
        const f32 min = CtxFloat(regs, DB_DEPTH_BOUNDS_MIN);
        const f32 low = min > 0.0f ? std::min(min, 1.0f) : 0.0f;
        // A maximum of 1.5 becomes 1.0, and a minimum of 0.2 with a maximum of 0.1 gives 0.2 for
        // both. The choice is written as two greater-than tests because a NaN fails both and ends
        // at low.
        const f32 high = CtxFloat(regs, DB_DEPTH_BOUNDS_MAX);
        if (Differs(bound.depthBounds, std::array<f32, 2>{low, high > 1.0f ? 1.0f : high > low ? high : low})) {
            calls.depthBounds(cmd, (*bound.depthBounds)[0], (*bound.depthBounds)[1]);
            ++n[Bounds];
        }
    }
    if (stencil) {
        const u32 control = Ctx(regs, DB_STENCIL_CONTROL);
        // The front face's compare function starts at bit 8, the back face's at bit 20. With bit 7
        // clear the back registers are ignored and the front's state serves both faces.
        const StencilFace front = Face(control, 0, depth >> 8, Ctx(regs, DB_STENCILREFMASK));
        const StencilFace back =
            (depth & 0x80) != 0 ? Face(control, 12, depth >> 20, Ctx(regs, DB_STENCILREFMASK_BF)) : front;
        // Both faces are flattened into one key, seven words each.
        std::array<u32, 14> words{};
        u32 w = 0;
        for (const StencilFace& s : {front, back}) {
            for (const u32 v : {u32(s.fail), u32(s.pass), u32(s.depthFail), u32(s.compare), s.reference,
                                s.compareMask, s.writeMask}) {
                words[w++] = v;
            }
        }
        // A change in any one word records all eight commands again, four for each face.
        if (Differs(bound.stencil, words)) {
            for (const auto& [face, s] :
                 {std::pair{VK_STENCIL_FACE_FRONT_BIT, front}, {VK_STENCIL_FACE_BACK_BIT, back}}) {
                calls.stencilOp(cmd, face, s.fail, s.pass, s.depthFail, s.compare);
                ++n[Stencil];
            }
            for (const auto& [face, s] :
                 {std::pair{VK_STENCIL_FACE_FRONT_BIT, front}, {VK_STENCIL_FACE_BACK_BIT, back}}) {
                calls.stencilReference(cmd, face, s.reference);
                calls.stencilCompareMask(cmd, face, s.compareMask);
                calls.stencilWriteMask(cmd, face, s.writeMask);
                n[Stencil] += 3;
            }
        }
    }

    // Covers the larger of the two counts, up to the eight entries the arrays hold: 1 from the
    // blend result and 3 from the targets give 3. A draw without colour attachments skips the
    // whole group.
    const u32 count = std::min<u32>(std::max(blend.colourCount, d.colourCount), 8);
    if (count != 0) {
        if (caps.colorBlendEnable && calls.blendEnable != nullptr) {
            VkBool32 enable[8];
            for (u32 n = 0; n < count; ++n) enable[n] = blend.enable[n];
            if (AttachmentsDiffer(bound.blendEnableCount, bound.blendEnable, enable, count)) {
                calls.blendEnable(cmd, 0, count, enable);
                ++n[Blend];
            }
        }
        if (caps.colorBlendEquation && calls.blendEquation != nullptr) {
            VkColorBlendEquationEXT eq[8];
            // The equations arrive as raw words and are copied byte for byte into Vulkan's
            // structure, so the sizes have to agree.
            static_assert(sizeof(VkColorBlendEquationEXT) == sizeof(blend.equation[0]));
            for (u32 n = 0; n < count; ++n) std::memcpy(&eq[n], blend.equation[n].data(), sizeof(eq[n]));
            if (AttachmentsDiffer(bound.blendEquationCount, bound.blendEquation, eq, count)) {
                calls.blendEquation(cmd, 0, count, eq);
                ++n[Blend];
            }
        }
        if (caps.colorWriteMask && calls.writeMask != nullptr) {
            VkColorComponentFlags mask[8];
            for (u32 n = 0; n < count; ++n) mask[n] = blend.writeMask[n];
            if (AttachmentsDiffer(bound.writeMaskCount, bound.writeMask, mask, count)) {
                calls.writeMask(cmd, 0, count, mask);
                ++n[Blend];
            }
        }
    }
    // The four constants lie in consecutive registers from CB_BLEND_RED. They are compared even
    // when the draw has no colour attachment.
    std::array<f32, 4> constants;
    for (u32 i = 0; i < 4; ++i) constants[i] = CtxFloat(regs, CB_BLEND_RED + i);
    if (Differs(bound.blendConstants, constants)) {
        calls.blendConstants(cmd, constants.data());
        ++n[Blend];
    }
    // The counts were gathered locally, so the probe is touched once for each draw; with no
    // current slot they are dropped.
    if (Zeph::RenderProbe::CurrentSlot != nullptr) {
        for (size_t i = 0; i < n.size(); ++i) {
            Zeph::RenderProbe::CurrentSlot->stats.commands[i] += n[i];
        }
    }
}

// Tells whether blend enable and equation can both be changed between draws without another
// pipeline. The terms match those under which SetDrawDynamicState records the two, where shader
// objects also override the capabilities.
bool DynamicBlend(const DynamicStateCalls& calls, const Gpu::PipelineCaps& caps, bool objects) {
    return calls.blendEnable != nullptr && calls.blendEquation != nullptr &&
           (objects || (caps.colorBlendEnable && caps.colorBlendEquation));
}

// Records the second blend state and then calls redraw to issue the draw again. It takes no
// BoundDynamicState, so the cached blend values or pipeline still describe the state before this
// call, and the caller has to account for that before the next cached draw. With a dynamic plan
// and no attachments, or a pipeline plan and a null variant, nothing is recorded.
void RecordSquareDraw(const DynamicStateCalls& calls, VkCommandBuffer cmd, const Gpu::SquarePlan& plan,
                      const Gpu::BlendResult& blend, u32 colourCount, VkPipeline variant,
                      const std::function<void()>& redraw) {
    const u32 count = std::min<u32>(colourCount, 8);
    // The setters are called untested in this branch, so a plan of this kind requires them to be
    // present, which is what DynamicBlend reports.
    if (plan.kind == Gpu::SquareDraw::DynamicBlend && count != 0) {
        VkBool32 enable[8];
        VkColorBlendEquationEXT eq[8];
        for (u32 n = 0; n < count; ++n) {
            enable[n] = blend.squareEnable[n];
            std::memcpy(&eq[n], blend.squareEquation[n].data(), sizeof(eq[n]));
        }
        calls.blendEnable(cmd, 0, count, enable);
        calls.blendEquation(cmd, 0, count, eq);
        redraw();
    } else if (plan.kind == Gpu::SquareDraw::SquarePipeline && variant != VK_NULL_HANDLE) {
        calls.bindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, variant);
        redraw();
    }
}

// The hash that goes into the key depends on which implementation PieceHash selects. The choice is
// made on the first call and kept; initialising a local static is thread-safe.
u64 LightScissorPixelKey() {
    static const u64 key =
        Gpu::StageKey(1, Zeph::PieceHash::SelectImplementation() ? 0xD6D546646A8FC599ull : 0x06901769A0C140EFull, 0,
                      32, false, false);
    return key;
}

// Returns the targets' own scissor unless every test passes, so a draw that is not matched is
// never cut. The tests go from plain register and draw facts to the pixel program itself. Dropping
// one could narrow a draw that has effects outside the smaller rectangle.
VkRect2D DrawScissor(const LightScissorDraw& draw) {
    const Gpu::Registers& r = draw.regs;
    const Gpu::DrawTargets& d = draw.targets;
    const VkRect2D scissor = d.scissor;
    // The light's vertex side: a four-vertex strip of one instance that reads and writes nothing
    // the GPU made.
    if (r.uconfig[VGT_PRIMITIVE_TYPE - 0xC000] != kTriangleStrip || draw.opcode != Gpu::kDrawIndexAuto ||
        draw.body.empty() || draw.body[0] != 4 || draw.colour0WriteMask != VK_COLOR_COMPONENT_B_BIT ||
        r.numInstances >= 2 || draw.diagnostics || draw.vertexPatches || draw.writesBuffers) {
        return scissor;
    }
    // Its pixel side: one R8G8B8A8 target blended by MIN with ONE and ONE, no depth or stencil
    // writes, an unflipped full viewport, and two resources.
    const u32 depth = Ctx(r, DB_DEPTH_CONTROL);
    // Stencil counts as written when it is enabled and a face in use has a nonzero write mask:
    // 0x00FF0000 in the front register is enough. The back register matters only with bit 7 set,
    // as otherwise the front's values serve both faces.
    const bool stencilWrites =
        (depth & 1) != 0 && ((Ctx(r, DB_STENCILREFMASK) >> 16 & 0xFF) != 0 ||
                             ((depth & 0x80) != 0 && (Ctx(r, DB_STENCILREFMASK_BF) >> 16 & 0xFF) != 0));
    // The blend test wants bit 30 set, 1 in bits 0 to 4, 2 in bits 5 to 7 and 1 in bits 8 to 12,
    // which together make 0x40000141. The separate alpha fields are masked away; they cannot
    // matter, since the draw writes only blue.
    if (!draw.pixelStage || draw.interlock || Ctx(r, SPI_SHADER_COL_FORMAT) != 4 ||
        (Ctx(r, CB_BLEND0_CONTROL) & 0x40001FFF) != 0x40000141 ||
        Gpu::ColorFormatToVk(Ctx(r, CB_COLOR0_INFO)) != VK_FORMAT_R8G8B8A8_UNORM || (depth & 4) != 0 ||
        (Ctx(r, DB_RENDER_CONTROL) & 3) != 0 || (Ctx(r, DB_ALPHA_TO_MASK) & 1) != 0 || stencilWrites ||
        !draw.queriesIdle || Ctx(r, SPI_PS_INPUT_ENA) != 2 || Ctx(r, SPI_PS_INPUT_ADDR) != 2 ||
        Ctx(r, SPI_PS_INPUT_CNTL_0) != 0 || draw.pixelResources != 2) {
        return scissor;
    }
    // Attachment 0 was judged by its format above; the other seven must be absent.
    for (u32 n = 1; n < 8; ++n) {
        if (d.colour[n] != nullptr) return scissor;
    }
    const VkViewport& v = d.viewport;
    // For a target of 1920 by 1080 this wants x 0, y 1080, width 1920 and height -1080. The
    // comparison is exact, so a viewport that is even slightly off keeps the full scissor.
    if (v.x != 0.0f || v.y != static_cast<f32>(d.minHeight) || v.width != static_cast<f32>(d.minWidth) ||
        v.height != -static_cast<f32>(d.minHeight)) {
        return scissor;
    }
    // The registers only describe the state around the draw; this asks about the pixel program,
    // and the program's table is read only after it has matched.
    if (!Gpu::IsLightScissorDraw(draw.pixel)) {
        return scissor;
    }
    return Gpu::LightScissor(scissor, v, draw.pixel.table.data());
}

} // namespace Zeph::GpuThread
