#pragma once
// Graphics pipelines from a fixed state and stage references: whole pipelines, the four kinds of
// library part with their tables, links of parts, and the squaring variant of a pair. Every
// builder returns null on failure, with a line noted in the renderer's issues; nothing throws.
#include "gpu/cache/pipeline_state.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

// Clears every field the device sets dynamically, so that states differing only there share one
// pipeline.
void RestrictToDevice(FixedPipelineState& state, const PipelineCaps& caps);

// Whether a pair built from this (restricted) state needs its squaring variant.
bool NeedsSquaringVariant(const FixedPipelineState& state, const PipelineCaps& caps);

// A whole graphics pipeline. `cacheOnly` asks the driver to fail rather than compile; `variant`
// builds the squaring variant's blend.
VkPipeline CreateGraphicsPipeline(Renderer::Impl& r, const ShaderRef& vertex, const ShaderRef& pixel,
                                  VkShaderModule geometry, const FixedPipelineState& state, bool cacheOnly,
                                  bool variant);

VkPipeline CreateFragmentOutputPart(Renderer::Impl& r, const FixedPipelineState& state, bool variant);

// The part lookups: a table hit, a stage's own part where it fits, or a new part entered in the
// table (the first of two racing threads wins).
VkPipeline GetPreRasterPart(Renderer::Impl& r, const ShaderRef& vertex, const ShaderRef& rectList, u8 flags);
VkPipeline GetFragmentShaderPart(Renderer::Impl& r, const ShaderRef& pixel, u8 samples, u8 flags);
VkPipeline GetFragmentOutputPart(Renderer::Impl& r, const FixedPipelineState& state, bool variant);

enum class LinkMode : u8 {
    Fast = 0,          // no optimisation
    OptimisedCached = 1, // link-time optimised, only when the pipeline cache holds it
    Optimised = 2,
};
// Parts in the order vertex input, pre-rasterisation, fragment shader, fragment output.
VkPipeline LinkPipeline(Renderer::Impl& r, const std::array<VkPipeline, 4>& parts, LinkMode mode);
// The main pipeline and, when a variant output part is given, the variant; neither when the
// variant fails.
CompiledPipeline LinkPipelinePair(Renderer::Impl& r, const std::array<VkPipeline, 4>& parts, VkPipeline variantOutput,
                                  LinkMode mode);

// The builds of a pair as whole pipelines: the variant when `withVariant`; both null when either
// fails.
CompiledPipeline CreateGraphicsPipelinePair(Renderer::Impl& r, const ShaderRef& vertex, const ShaderRef& pixel,
                                            VkShaderModule geometry, const FixedPipelineState& state, bool cacheOnly,
                                            bool withVariant);

// The four parts of a state with pixel stage, and the variant's output part when one is needed;
// false when any is missing.
bool GatherParts(Renderer::Impl& r, const ShaderRef& vertex, const ShaderRef& pixel, const ShaderRef& rectList,
                 const FixedPipelineState& state, std::array<VkPipeline, 4>& parts, VkPipeline& variantOutput);

} // namespace Gpu
