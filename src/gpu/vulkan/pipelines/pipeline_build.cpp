// Graphics pipelines whole or from library parts. The four part kinds carry between them the same
// state and dynamic states as a whole pipeline of the same fixed state, so a link and a whole
// build of one state draw alike.
#include "gpu/vulkan/pipelines/pipeline_build.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <xxhash.h>

namespace Gpu {

namespace {

using F = FixedPipelineState;

// After FillBlend, `info` points into this object's own `attachments`, so it must not be copied or
// moved before the pipeline is created.
struct BlendInfo {
    std::array<VkPipelineColorBlendAttachmentState, F::kMaxColorTargets> attachments{};
    VkPipelineColorBlendStateCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
};

// Clamped so that loops stay inside the arrays even for a state RefuseUnbuildable has not seen
// yet; RestrictToDevice runs on such states.
u32 ColorCount(const F& s) { return std::min<u32>(s.colorCount, F::kMaxColorTargets); }

// Fills the blend state for the plain pipeline or for its squaring variant. Values the device sets
// dynamically are ignored by the driver, but get fixed values here where the capability is tested.
void FillBlend(const PipelineCaps& caps, const F& s, bool variant, BlendInfo& out) {
    const u32 count = ColorCount(s);
    for (u32 i = 0; i < count; ++i) {
        const BlendAttachment& b = s.blend[i];
        VkPipelineColorBlendAttachmentState& a = out.attachments[i];
        // 0xF is also what RestrictToDevice writes into the state when the write mask is dynamic.
        a.colorWriteMask = caps.colorWriteMask ? 0xFu : b.writeMask;
        if (variant) {
            // Multiplies the masked channels of the target by themselves and keeps the rest.
            a.blendEnable = s.colorFormats[i] != 0 && !caps.colorBlendEnable && b.writeMask != 0;
            a.srcColorBlendFactor = VK_BLEND_FACTOR_ZERO;
            // With a source factor of zero the result is target times factor: a squared channel at
            // 0.5 becomes 0.25, an unmasked one stays 0.5. Bit i of the mask belongs to target i,
            // so mask 2 squares target 1 alone.
            a.dstColorBlendFactor = (s.squareColorMask >> i & 1) ? VK_BLEND_FACTOR_DST_COLOR : VK_BLEND_FACTOR_ONE;
            a.colorBlendOp = VK_BLEND_OP_ADD;
            a.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
            a.dstAlphaBlendFactor = (s.squareAlphaMask >> i & 1) ? VK_BLEND_FACTOR_DST_ALPHA : VK_BLEND_FACTOR_ONE;
            a.alphaBlendOp = VK_BLEND_OP_ADD;
        } else {
            // When blend enable is dynamic this stays false and the draw sets the real value.
            a.blendEnable = b.enable != 0 && !caps.colorBlendEnable;
            a.srcColorBlendFactor = static_cast<VkBlendFactor>(b.srcColor);
            a.dstColorBlendFactor = static_cast<VkBlendFactor>(b.dstColor);
            a.colorBlendOp = static_cast<VkBlendOp>(b.colorOp);
            a.srcAlphaBlendFactor = static_cast<VkBlendFactor>(b.srcAlpha);
            a.dstAlphaBlendFactor = static_cast<VkBlendFactor>(b.dstAlpha);
            a.alphaBlendOp = static_cast<VkBlendOp>(b.alphaOp);
        }
    }
    out.info.logicOpEnable = VK_FALSE;
    out.info.logicOp = VK_LOGIC_OP_COPY;
    out.info.attachmentCount = count;
    out.info.pAttachments = count == 0 ? nullptr : out.attachments.data();
}

VkPipelineMultisampleStateCreateInfo Multisample(const PipelineCaps& caps, const F& s) {
    VkPipelineMultisampleStateCreateInfo m{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // A sample count of 0 is read as 1, as in RefuseUnbuildable and the part lookups.
    m.rasterizationSamples = static_cast<VkSampleCountFlagBits>(std::max<u32>(1, s.samples));
    m.alphaToCoverageEnable = s.Has(F::AlphaToCoverage) && !caps.alphaToCoverageEnable ? VK_TRUE : VK_FALSE;
    // No dynamic state sets sample shading: it is the pipeline's.
    m.sampleShadingEnable = s.Has(F::SampleShading) ? VK_TRUE : VK_FALSE;
    // 1.0 asks for one fragment invocation per sample.
    m.minSampleShading = s.Has(F::SampleShading) ? 1.0f : 0.0f;
    return m;
}

VkPipelineRenderingCreateInfo Rendering(const F& s) {
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    const u32 count = ColorCount(s);
    rendering.colorAttachmentCount = count;
    // The returned struct points into `s`, which must outlive the create call. The cast relies on
    // the format entries having the size of VkFormat.
    rendering.pColorAttachmentFormats = count == 0 ? nullptr : reinterpret_cast<const VkFormat*>(s.colorFormats);
    rendering.depthAttachmentFormat = static_cast<VkFormat>(s.depthFormat);
    rendering.stencilAttachmentFormat = static_cast<VkFormat>(s.stencilFormat);
    return rendering;
}

// The output-interface states a device sets dynamically.
void AppendOutputDynamics(const PipelineCaps& caps, std::vector<VkDynamicState>& states) {
    // Shared by whole pipelines and the output part, which must agree on these states. A state
    // added here also needs its static value neutralised in FillBlend or Multisample and folded in
    // RestrictToDevice, or equal pipelines would be built under different keys.
    const std::pair<bool, VkDynamicState> optional[] = {
        {caps.rasterizationSamples, VK_DYNAMIC_STATE_RASTERIZATION_SAMPLES_EXT},
        {caps.alphaToCoverageEnable, VK_DYNAMIC_STATE_ALPHA_TO_COVERAGE_ENABLE_EXT},
        {caps.colorBlendEnable, VK_DYNAMIC_STATE_COLOR_BLEND_ENABLE_EXT},
        {caps.colorBlendEquation, VK_DYNAMIC_STATE_COLOR_BLEND_EQUATION_EXT},
        {caps.colorWriteMask, VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT},
    };
    for (const auto& [on, state] : optional) {
        if (on) {
            states.push_back(state);
        }
    }
}

// States listed here are not baked into the pipeline, so the draw path must set them before
// drawing. The ones behind a capability are added only where the device has it, since naming an
// unsupported dynamic state is invalid.
std::vector<VkDynamicState> WholeDynamics(const PipelineCaps& caps) {
    std::vector<VkDynamicState> states = {
        VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT,      VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
        VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE, VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_FRONT_FACE,               VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
        VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE, VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_BIAS,               VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,       VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
        VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,      VK_DYNAMIC_STATE_STENCIL_OP,
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,     VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE,        VK_DYNAMIC_STATE_BLEND_CONSTANTS,
    };
    if (caps.depthBounds) {
        states.push_back(VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE);
        states.push_back(VK_DYNAMIC_STATE_DEPTH_BOUNDS);
    }
    if (caps.depthClipNegativeOneToOne) {
        states.push_back(VK_DYNAMIC_STATE_DEPTH_CLIP_NEGATIVE_ONE_TO_ONE_EXT);
    }
    if (caps.depthClampEnable) {
        states.push_back(VK_DYNAMIC_STATE_DEPTH_CLAMP_ENABLE_EXT);
    }
    AppendOutputDynamics(caps, states);
    return states;
}

// Only the topology class matters here, because the exact topology is dynamic. On a device without
// unrestricted topology the one set at draw time must belong to the same class.
VkPrimitiveTopology TopologyOf(u8 topologyClass) {
    switch (topologyClass) {
    case F::Points:
        return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case F::Lines:
        return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    default:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    }
}

// Lookup, else create outside the lock and keep the first of two racing insertions.
template <typename Make>
VkPipeline LookupPart(Renderer::Impl& r, std::unordered_map<u64, VkPipeline>& table, u64 key, Make make) {
    {
        // The shared lock ends with this block, so making a part, which may be slow, does not hold
        // up other threads.
        std::shared_lock lock(r.shaders.shaderLock);
        if (auto it = table.find(key); it != table.end()) {
            return it->second;
        }
    }
    VkPipeline made = make();
    // A failure is not stored, so a later call with the same key tries again.
    if (made == VK_NULL_HANDLE) {
        return VK_NULL_HANDLE;
    }
    r.CountLibraryPart();
    std::unique_lock lock(r.shaders.shaderLock);
    auto [it, inserted] = table.emplace(key, made);
    // Another thread stored the same part first: ours is destroyed and the table's returned. The
    // table keeps the returned handle, so callers must not destroy it.
    if (!inserted) {
        vkDestroyPipeline(r.queues.device, made, nullptr);
    }
    return it->second;
}

// 0 and 1 both give 1, and so does any count once the sample count is dynamic; otherwise 4 stays
// 4.
u32 FragmentSamples(const PipelineCaps& caps, u8 samples) { return caps.rasterizationSamples || samples < 2 ? 1 : samples; }
bool WantsAlphaToCoverage(const PipelineCaps& caps, u8 flags) {
    return (flags & F::AlphaToCoverage) != 0 && !caps.alphaToCoverageEnable;
}

bool IsColorTargetFormat(VkPhysicalDevice gpu, u32 format) {
    VkFormatProperties props{};
    vkGetPhysicalDeviceFormatProperties(gpu, static_cast<VkFormat>(format), &props);
    return (props.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) != 0;
}

// The state's fields must name what the device can build; a state derived from hostile registers
// would otherwise reach the driver as invalid usage.
bool RefuseUnbuildable(Renderer::Impl& r, const F& s) {
    // Holds the first reason found; empty means the state can be built. Checks run from cheap
    // field tests to format queries, and the loop stops at the first reason.
    std::string why;
    // Vulkan's sample-count bits equal the counts, so the count is tested directly against the
    // device mask: with mask 5, counts 1 and 4 pass, 2 is unsupported and 3 is no single bit.
    const u32 samples = std::max<u32>(1, s.samples);
    if (s.colorCount > F::kMaxColorTargets) {
        why = fmt::format("{} colour targets", s.colorCount);
    } else if (!std::has_single_bit(samples) || (r.sampleCounts & samples) == 0) {
        why = fmt::format("{} samples", samples);
    } else if (s.depthFormat != 0 && s.depthFormat != F::kD16Unorm && s.depthFormat != F::kD32Sfloat &&
               s.depthFormat != F::kD32SfloatS8Uint) {
        why = fmt::format("depth format {}", s.depthFormat);
    } else if (s.stencilFormat != 0 && s.stencilFormat != s.depthFormat) {
        // Stencil is accepted only as part of the depth attachment's own format.
        why = fmt::format("stencil format {}", s.stencilFormat);
    }
    for (u32 i = 0; why.empty() && i < ColorCount(s); ++i) {
        const BlendAttachment& b = s.blend[i];
        // Format 0 marks a slot without an attachment, which is legal and needs no query.
        if (s.colorFormats[i] != 0 && !IsColorTargetFormat(r.queues.physicalDevice, s.colorFormats[i])) {
            why = fmt::format("colour format {} at {}", s.colorFormats[i], i);
        } else if (std::max({b.srcColor, b.dstColor, b.srcAlpha, b.dstAlpha}) > VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA ||
                   std::max(b.colorOp, b.alphaOp) > VK_BLEND_OP_MAX || b.writeMask > 0xF) {
            // The factors and operations are cast straight to Vulkan enums in FillBlend, so values
            // beyond the core ranges must be stopped here.
            why = fmt::format("blend of target {}", i);
        }
    }
    if (why.empty()) {
        return false;
    }
    r.reports.NoteIssue("pipeline state refused: " + why);
    return true;
}

} // namespace

// Folds whatever the device sets at draw time to one value, so that states differing only there
// share a key and a pipeline. It must run before the key is computed. An excessive colorCount is
// left as it is, for RefuseUnbuildable to reject.
void RestrictToDevice(F& s, const PipelineCaps& caps) {
    if (caps.depthClipNegativeOneToOne) {
        s.flags &= ~F::NegativeOneToOne;
    }
    if (caps.depthClampEnable) {
        s.flags &= ~F::DepthClamp;
    }
    if (caps.alphaToCoverageEnable) {
        s.flags &= ~F::AlphaToCoverage;
    }
    if (caps.rasterizationSamples) {
        s.samples = 1;
    }
    // With unrestricted topology the class no longer limits the draw, so points, lines and
    // triangles share a pipeline. Rectangle lists are left out because they carry a geometry
    // stage.
    if (caps.unrestrictedTopology && !s.Has(F::RectList)) {
        s.topologyClass = F::Triangles;
    }
    // Both capabilities are needed: only then can the draw itself switch blending on and choose
    // the squaring factors. NeedsSquaringVariant uses the same condition.
    if (caps.colorBlendEnable && caps.colorBlendEquation) {
        s.squareColorMask = 0;
        s.squareAlphaMask = 0;
    }
    // Fields past the attachment count are never read; give them one value.
    const u32 count = ColorCount(s);
    for (u32 i = count; i < F::kMaxColorTargets; ++i) {
        s.colorFormats[i] = 0;
        s.blend[i] = BlendAttachment{};
    }
    for (u32 i = 0; i < count; ++i) {
        BlendAttachment& b = s.blend[i];
        if (caps.colorBlendEnable) {
            b.enable = 0;
        }
        // Factors are dropped if they are dynamic, or if blending is off for good. With only the
        // enable dynamic they must stay, since the draw may still turn blending on and would use
        // the baked ones.
        if (caps.colorBlendEquation || (!caps.colorBlendEnable && b.enable == 0)) {
            const u8 enable = b.enable, mask = b.writeMask;
            // Keeps the enable and the write mask and resets the rest, so two draws with blending
            // off but different factors get the same key.
            b = BlendAttachment{enable, mask};
        }
        if (caps.colorWriteMask) {
            b.writeMask = 0xF;
        }
    }
    // Leftover values in the reserved fields could tell apart states that build the same pipeline.
    s.reserved[0] = s.reserved[1] = 0;
}

// True when squaring has to be baked into a second pipeline because the device cannot set both
// blend enable and blend equation at draw time.
bool NeedsSquaringVariant(const F& s, const PipelineCaps& caps) {
    return (s.squareColorMask != 0 || s.squareAlphaMask != 0) && !(caps.colorBlendEnable && caps.colorBlendEquation);
}

// Builds one whole pipeline, or returns null if an input is missing, the state is refused, the
// driver fails, or a cacheOnly build would have to compile. The caller owns the handle it gets.
VkPipeline CreateGraphicsPipeline(Renderer::Impl& r, const ShaderRef& vertex, const ShaderRef& pixel,
                                  VkShaderModule geometry, const F& s, bool cacheOnly, bool variant) {
    const PipelineCaps& caps = r.pipelineCaps;
    // RefuseUnbuildable comes last because it may query the driver and files a report; a merely
    // missing module is no issue to report.
    if ((cacheOnly && !caps.pipelineCreationCacheControl) || vertex.module == VK_NULL_HANDLE ||
        (s.Has(F::RectList) && geometry == VK_NULL_HANDLE) || (s.Has(F::HasPixelShader) && pixel.module == VK_NULL_HANDLE) ||
        RefuseUnbuildable(r, s)) {
        return VK_NULL_HANDLE;
    }
    std::array<VkPipelineShaderStageCreateInfo, 3> stages{};
    u32 stageCount = 0;
    auto addStage = [&](VkShaderStageFlagBits bit, VkShaderModule module) {
        VkPipelineShaderStageCreateInfo& st = stages[stageCount++];
        st = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        st.stage = bit;
        st.module = module;
        st.pName = "main";
    };
    addStage(VK_SHADER_STAGE_VERTEX_BIT, vertex.module);
    if (s.Has(F::RectList)) {
        addStage(VK_SHADER_STAGE_GEOMETRY_BIT, geometry);
    }
    if (s.Has(F::HasPixelShader)) {
        addStage(VK_SHADER_STAGE_FRAGMENT_BIT, pixel.module);
    }
    // No bindings or attributes are declared, so the vertex program gets nothing from
    // fixed-function vertex fetch.
    VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = TopologyOf(s.topologyClass);
    VkPipelineViewportDepthClipControlCreateInfoEXT clip{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT};
    clip.negativeOneToOne = s.Has(F::NegativeOneToOne) ? VK_TRUE : VK_FALSE;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // The clip struct is chained only when the depth range is static. The viewport and scissor
    // counts stay 0, as Vulkan requires when both are set with their count dynamically.
    viewport.pNext = caps.depthClipNegativeOneToOne ? nullptr : &clip;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.depthClampEnable = s.Has(F::DepthClamp) && !caps.depthClampEnable ? VK_TRUE : VK_FALSE;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.lineWidth = 1.0f;
    const VkPipelineMultisampleStateCreateInfo multisample = Multisample(caps, s);
    // Left at zero because the depth and stencil settings are dynamic; without the depth-bounds
    // feature that test simply stays off.
    VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    BlendInfo blend;
    FillBlend(caps, s, variant, blend);
    const std::vector<VkDynamicState> dynamics = WholeDynamics(caps);
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    // The create info refers to this vector and to the local structs around it, so they must live
    // until the create call returns.
    dynamic.dynamicStateCount = static_cast<u32>(dynamics.size());
    dynamic.pDynamicStates = dynamics.data();
    const VkPipelineRenderingCreateInfo rendering = Rendering(s);
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    // Attachment formats come through this chain instead of a render pass, as dynamic rendering
    // expects.
    info.pNext = &rendering;
    // Makes the driver return a positive status instead of compiling, so a cacheOnly call does not
    // stall its thread on a shader compile.
    info.flags = cacheOnly ? VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT : 0;
    info.stageCount = stageCount;
    info.pStages = stages.data();
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend.info;
    info.pDynamicState = &dynamic;
    info.layout = r.pipelineLayout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult result = vkCreateGraphicsPipelines(r.queues.device, r.pipelineCache, 1, &info, nullptr, &pipeline);
    if (result != VK_SUCCESS) {
        // A positive answer is the driver saying it would have to compile.
        if (result < 0) {
            r.reports.NoteIssue(fmt::format("vkCreateGraphicsPipelines {}: vs {:x} ps {:x}", static_cast<s32>(result),
                                            vertex.key, pixel.key));
        }
        // On failure the handle is normally null, which vkDestroyPipeline accepts.
        vkDestroyPipeline(r.queues.device, pipeline, nullptr);
        return VK_NULL_HANDLE;
    }
    // A cacheOnly success was served without compiling, so it is not counted as a change to the
    // pipeline cache.
    if (!cacheOnly) {
        r.pipelineCacheChanges.fetch_add(1);
    }
    return pipeline;
}

// Builds the plain pipeline and, on request, its squaring variant. The result is both or nothing;
// without withVariant the variant stays null.
CompiledPipeline CreateGraphicsPipelinePair(Renderer::Impl& r, const ShaderRef& vertex, const ShaderRef& pixel,
                                            VkShaderModule geometry, const F& s, bool cacheOnly, bool withVariant) {
    CompiledPipeline out;
    out.pipeline = CreateGraphicsPipeline(r, vertex, pixel, geometry, s, cacheOnly, false);
    // If the plain pipeline fails there is no point in building the variant, and `out` is still
    // empty.
    if (out.pipeline == VK_NULL_HANDLE || !withVariant) {
        return out;
    }
    out.variant = CreateGraphicsPipeline(r, vertex, pixel, geometry, s, cacheOnly, true);
    if (out.variant == VK_NULL_HANDLE) {
        // A pipeline is never handed out without the variant it needs.
        vkDestroyPipeline(r.queues.device, out.pipeline, nullptr);
        return {};
    }
    return out;
}

// Makes the library part holding attachment formats, sample state and blending. It uses the same
// helpers as a whole build, which keeps the two in step. GetFragmentOutputPart calls it on a table
// miss.
VkPipeline CreateFragmentOutputPart(Renderer::Impl& r, const F& s, bool variant) {
    const PipelineCaps& caps = r.pipelineCaps;
    if (RefuseUnbuildable(r, s)) {
        return VK_NULL_HANDLE;
    }
    VkGraphicsPipelineLibraryCreateInfoEXT library{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT};
    library.flags = VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT;
    VkPipelineRenderingCreateInfo rendering = Rendering(s);
    library.pNext = &rendering;
    const VkPipelineMultisampleStateCreateInfo multisample = Multisample(caps, s);
    BlendInfo blend;
    FillBlend(caps, s, variant, blend);
    // Of the states that are dynamic on any device, only the blend constants belong to the output
    // interface; the capability-dependent ones follow.
    std::vector<VkDynamicState> dynamics = {VK_DYNAMIC_STATE_BLEND_CONSTANTS};
    AppendOutputDynamics(caps, dynamics);
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = static_cast<u32>(dynamics.size());
    dynamic.pDynamicStates = dynamics.data();
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &library;
    // Retaining the link-time information is what lets LinkPipeline later ask for an optimised
    // link of this part.
    info.flags = VK_PIPELINE_CREATE_LIBRARY_BIT_KHR | VK_PIPELINE_CREATE_RETAIN_LINK_TIME_OPTIMIZATION_INFO_BIT_EXT;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend.info;
    info.pDynamicState = &dynamic;
    VkPipeline part = VK_NULL_HANDLE;
    const VkResult result = vkCreateGraphicsPipelines(r.queues.device, r.pipelineCache, 1, &info, nullptr, &part);
    if (result != VK_SUCCESS) {
        r.reports.NoteIssue(fmt::format("vkCreateGraphicsPipelines GPL FragOutput {}", static_cast<s32>(result)));
        vkDestroyPipeline(r.queues.device, part, nullptr);
        return VK_NULL_HANDLE;
    }
    return part;
}

// Picks the vertex part for the state's depth range, clamp and rectangle-list flags: the stage's
// own part if it fits, otherwise one from the table, made on first use.
VkPipeline GetPreRasterPart(Renderer::Impl& r, const ShaderRef& vertex, const ShaderRef& rectList, u8 flags) {
    const PipelineCaps& caps = r.pipelineCaps;
    // A flag counts only where the device cannot set it dynamically; otherwise it would split the
    // table into equal parts.
    const bool negativeOneToOne = (flags & F::NegativeOneToOne) != 0 && !caps.depthClipNegativeOneToOne;
    const bool depthClamp = (flags & F::DepthClamp) != 0 && !caps.depthClampEnable;
    const bool withRectList = (flags & F::RectList) != 0;
    if (vertex.module == VK_NULL_HANDLE || (withRectList && rectList.module == VK_NULL_HANDLE)) {
        return VK_NULL_HANDLE;
    }
    // The stage's own part was made without geometry or clamp and with -1..1 depth unless that is
    // dynamic: the common case needs no table.
    if (!withRectList && vertex.part != VK_NULL_HANDLE && !depthClamp &&
        (caps.depthClipNegativeOneToOne || negativeOneToOne)) {
        return vertex.part;
    }
    // The rectangle-list key enters only if that stage is used. The bits add up: a static -1..1
    // range with a rectangle list gives 1 + 4 = 5. Three whole u64 values leave no padding in the
    // hashed bytes.
    const u64 words[3] = {vertex.key, withRectList ? rectList.key : 0,
                          (negativeOneToOne ? 1u : 0u) | (depthClamp ? 2u : 0u) | (withRectList ? 4u : 0u)};
    const u64 key = XXH3_64bits(words, sizeof(words));
    return LookupPart(r, r.pipelineTables.preRasterParts, key, [&] {
        return r.CreatePreRasterPart(vertex.module, withRectList ? rectList.module : VK_NULL_HANDLE, negativeOneToOne,
                                     depthClamp);
    });
}

VkPipeline GetFragmentShaderPart(Renderer::Impl& r, const ShaderRef& pixel, u8 samples, u8 flags) {
    // A state without a pixel shader gets no part here, which makes GatherParts fail, so such
    // draws need a whole build.
    if ((flags & F::HasPixelShader) == 0 || pixel.module == VK_NULL_HANDLE) {
        return VK_NULL_HANDLE;
    }
    const u32 count = FragmentSamples(r.pipelineCaps, samples);
    // The count is tested here as well because this lookup does not pass through
    // RefuseUnbuildable.
    if (!std::has_single_bit(count) || (r.sampleCounts & count) == 0) {
        r.reports.NoteIssue(fmt::format("pipeline state refused: {} samples", count));
        return VK_NULL_HANDLE;
    }
    const bool alphaToCoverage = WantsAlphaToCoverage(r.pipelineCaps, flags);
    const bool sampleShading = (flags & F::SampleShading) != 0;
    // The stage's own part serves only the plain case of one sample with neither alpha to coverage
    // nor sample shading.
    if (count == 1 && !alphaToCoverage && !sampleShading && pixel.part != VK_NULL_HANDLE) {
        return pixel.part;
    }
    // Key, count and state bits are packed as 8 + 4 + 4 bytes, so no padding reaches the hash.
    // Alpha to coverage together with sample shading gives state 3.
    u8 bytes[16];
    const u32 state = (alphaToCoverage ? 1u : 0u) | (sampleShading ? 2u : 0u);
    std::memcpy(bytes, &pixel.key, 8);
    std::memcpy(bytes + 8, &count, 4);
    std::memcpy(bytes + 12, &state, 4);
    const u64 key = XXH3_64bits(bytes, sizeof(bytes));
    return LookupPart(r, r.pipelineTables.fragmentShaderParts, key, [&] {
        return r.CreateFragmentShaderPart(pixel.module, count, alphaToCoverage, sampleShading);
    });
}

// Keys the output part by the state's bytes with eight of them replaced. Whatever
// CreateFragmentOutputPart reads from the state must show in this key, or a part made for another
// state would be returned.
VkPipeline GetFragmentOutputPart(Renderer::Impl& r, const F& s, bool variant) {
    const PipelineCaps& caps = r.pipelineCaps;
    std::array<u8, 112> bytes = s.Bytes();
    // These are the effective values and not the raw fields: samples 0 and 1 both become 1, and
    // the squaring masks count only for the variant, so plain parts are shared between states that
    // differ in them.
    const u8 replaced[8] = {s.colorCount,
                            static_cast<u8>(caps.rasterizationSamples ? 1 : std::max<u8>(1, s.samples)),
                            static_cast<u8>(WantsAlphaToCoverage(caps, s.flags) ? 1 : 0),
                            static_cast<u8>(variant ? 1 : 0),
                            static_cast<u8>(variant ? s.squareColorMask : 0),
                            static_cast<u8>(variant ? s.squareAlphaMask : 0),
                            static_cast<u8>(s.Has(F::SampleShading) ? 1 : 0),
                            0};
    // Overwrites bytes 40 to 47 of the local copy; `s` itself is unchanged and is what the part is
    // made from.
    std::memcpy(bytes.data() + 40, replaced, sizeof(replaced));
    const u64 key = XXH3_64bits(bytes.data(), bytes.size());
    return LookupPart(r, r.pipelineTables.fragmentOutputParts, key,
                      [&] { return CreateFragmentOutputPart(r, s, variant); });
}

// Links four parts into a pipeline the caller owns. Fast sets no flags, Optimised lets the driver
// compile across the parts, and OptimisedCached does so only if no compile is needed. Null comes
// back if a part is missing, the link fails or a compile would be required.
VkPipeline LinkPipeline(Renderer::Impl& r, const std::array<VkPipeline, 4>& parts, LinkMode mode) {
    if (mode == LinkMode::OptimisedCached && !r.pipelineCaps.pipelineCreationCacheControl) {
        return VK_NULL_HANDLE;
    }
    if (std::find(parts.begin(), parts.end(), VK_NULL_HANDLE) != parts.end()) {
        return VK_NULL_HANDLE;
    }
    VkPipelineLibraryCreateInfoKHR libraries{VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR};
    libraries.libraryCount = static_cast<u32>(parts.size());
    libraries.pLibraries = parts.data();
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &libraries;
    info.layout = r.pipelineLayout;
    if (mode == LinkMode::OptimisedCached) {
        info.flags = VK_PIPELINE_CREATE_LINK_TIME_OPTIMIZATION_BIT_EXT | VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT;
    } else if (mode == LinkMode::Optimised) {
        info.flags = VK_PIPELINE_CREATE_LINK_TIME_OPTIMIZATION_BIT_EXT;
    }
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult result = vkCreateGraphicsPipelines(r.queues.device, r.pipelineCache, 1, &info, nullptr, &pipeline);
    if (result != VK_SUCCESS) {
        // A positive status is the expected answer of OptimisedCached when the driver would have
        // to compile, so it is not reported.
        if (result < 0) {
            r.reports.NoteIssue(fmt::format("vkCreateGraphicsPipelines GPL Link(lto={}) {}", mode != LinkMode::Fast,
                                            static_cast<s32>(result)));
        }
        vkDestroyPipeline(r.queues.device, pipeline, nullptr);
        return VK_NULL_HANDLE;
    }
    // Only the mode that may really compile counts as a change to the pipeline cache.
    if (mode == LinkMode::Optimised) {
        r.pipelineCacheChanges.fetch_add(1);
    }
    return pipeline;
}

// Links the plain pipeline and, when variantOutput is given, a second one from the same first
// three parts. As in CreateGraphicsPipelinePair, a failed variant takes the plain pipeline with
// it.
CompiledPipeline LinkPipelinePair(Renderer::Impl& r, const std::array<VkPipeline, 4>& parts, VkPipeline variantOutput,
                                  LinkMode mode) {
    CompiledPipeline out;
    out.pipeline = LinkPipeline(r, parts, mode);
    if (out.pipeline == VK_NULL_HANDLE || variantOutput == VK_NULL_HANDLE) {
        return out;
    }
    std::array<VkPipeline, 4> variantParts = parts;
    // Index 3 is the output part, in the order GatherParts fills; squaring is blend state, so no
    // other part changes.
    variantParts[3] = variantOutput;
    out.variant = LinkPipeline(r, variantParts, mode);
    if (out.variant == VK_NULL_HANDLE) {
        vkDestroyPipeline(r.queues.device, out.pipeline, nullptr);
        return {};
    }
    return out;
}

// Collects the parts in the order vertex input, pre-rasterisation, fragment shader, output. They
// belong to the renderer and its tables, so the caller must not destroy them. On false the array
// may be partly filled and must not be linked.
bool GatherParts(Renderer::Impl& r, const ShaderRef& vertex, const ShaderRef& pixel, const ShaderRef& rectList,
                 const F& s, std::array<VkPipeline, 4>& parts, VkPipeline& variantOutput) {
    // The topology class indexes the parts directly, and the clamp sends anything above 2 to the
    // last one.
    parts[0] = r.vertexInputParts[std::min<u32>(s.topologyClass, 2)];
    parts[1] = GetPreRasterPart(r, vertex, rectList, s.flags);
    parts[2] = GetFragmentShaderPart(r, pixel, s.samples, s.flags);
    parts[3] = GetFragmentOutputPart(r, s, false);
    // Cleared first, because LinkPipelinePair takes any non-null value as a request for a variant.
    variantOutput = VK_NULL_HANDLE;
    if (NeedsSquaringVariant(s, r.pipelineCaps)) {
        variantOutput = GetFragmentOutputPart(r, s, true);
        // A required variant that cannot be made fails the whole set, so the plain pipeline is not
        // linked without it.
        if (variantOutput == VK_NULL_HANDLE) {
            return false;
        }
    }
    return std::find(parts.begin(), parts.end(), VK_NULL_HANDLE) == parts.end();
}

} // namespace Gpu
