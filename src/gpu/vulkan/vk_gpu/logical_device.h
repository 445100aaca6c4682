#pragma once
// Creation of the process's one logical device: queues, core features, optional extensions, the
// AMD two-sample depth workaround with its retry, and the debug-only diagnostics.
#include <string>
#include <vector>

#include "gpu/vulkan/vk_gpu/pipeline_caps.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"

namespace Gpu {

class DeviceQueries;

// Creates the device into the process context. `extensions` are the names bring-up asks for
// (VK_KHR_swapchain first). Returns vkCreateDevice's result (of the retry when there was one).
VkResult CreateLogicalDevice(VkPhysicalDevice physical, u32 queue_family, const std::vector<const char*>& extensions,
                             bool& unified_image_layouts, std::string& extension_text, PipelineCaps& caps,
                             Amd2xDepthWorkaround* amd2x_depth);
VkResult CreateLogicalDevice(const DeviceQueries& queries, VulkanContext& context, const BringUpSwitches& switches,
                             VkPhysicalDevice physical, u32 queue_family, const std::vector<const char*>& extensions,
                             bool& unified_image_layouts, std::string& extension_text, PipelineCaps& caps,
                             Amd2xDepthWorkaround* amd2x_depth);

} // namespace Gpu
