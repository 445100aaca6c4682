#pragma once
// The fixed-function state of the tests' draws of translated programs: one vertex and one pixel
// stage, no vertex input, no culling, one sample, colour writes on, dynamic rendering into at most
// one colour target and one depth target.
#include <vulkan/vulkan.h>

#include "orbis/common/types.h"

namespace TestSupport {

struct DrawPipelineDesc {
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule pixel = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkViewport viewport{};
    VkRect2D scissor{};
    VkFormat colorFormat = VK_FORMAT_UNDEFINED; // undefined: no colour target
    VkFormat depthFormat = VK_FORMAT_UNDEFINED; // set: depth tested (always passing) and written
};

// A viewport four times the target's size: a test triangle inside it is never clipped, so no
// clipping edge crosses the target (the driver would run the pieces as separate subgroups).
VkViewport UnclippedViewport(u32 width, u32 height);

VkResult CreateDrawPipeline(VkDevice device, const DrawPipelineDesc& desc, VkPipeline* pipeline);

} // namespace TestSupport
