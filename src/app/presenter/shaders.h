#pragma once
// The presentation pass's generated GLSL (a full-screen triangle sampling the game image, SDR or
// PQ-encoded HDR10 output) and the overlay's HDR10 shader. The PQ curve on the CPU is the
// capture's (FrameCapture::NitsToPq), so the shaders' constants and the captures' toning agree.
#include <string>
#include <vector>

#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Zeph::Presenter {

struct State;

// The HDR body's constants: the PQ code of the boosted paper white, and the display peak's code
// over it (below 1 the soft shoulder is on).
struct HdrConstants {
    f64 sourcePq;
    f64 maxLum;
};
HdrConstants ComputeHdrConstants(f32 paperWhite, f32 peak);

std::string PresentationVertexText();
// scalingFilter 1 adds the vertical Lanczos-2 filter; hdr selects the PQ body with the levels.
std::string PresentationFragmentText(s32 scalingFilter, bool hdr, f32 paperWhite, f32 peak);
std::string SplashProbeFragmentText();
std::string OverlayHdrText(f32 paperWhite);

// Compiles the overlay's HDR10 shader once and keeps its words; throws on a compile failure.
const std::vector<u32>& BuildOverlayHdrShader(f32 paperWhite);

// A pipeline of the presenter's shape: dynamic rendering into one colour attachment of `format`,
// a vertex and a fragment stage, triangle lists, no culling, one sample, viewport and scissor
// dynamic, all channels written with `blend`; no vertex input unless given. Throws "{operation}
// failed: N".
struct GraphicsPipelineDesc {
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    const VkPipelineVertexInputStateCreateInfo* vertexInput = nullptr;
    VkPipelineColorBlendAttachmentState blend{};
};
VkPipeline MakeGraphicsPipeline(VkDevice device, const GraphicsPipelineDesc& desc, const char* operation);

// Builds the presentation and splash-probe pipelines into `state` for its format and HDR mode.
// Throws std::runtime_error on any failure.
void BuildPresentationPipelines(State& state);

} // namespace Zeph::Presenter
