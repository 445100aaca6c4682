#pragma once
// The choice of the physical device and its queue family, and the refusal text when none fits.
#include <optional>
#include <string>
#include <vector>

#include "gpu/vulkan/vk_gpu/pipeline_caps.h"
#include "gpu/vulkan/vulkan_compat.h"

namespace Gpu {

class DeviceQueries;

struct DeviceChoice {
    VkPhysicalDevice device = VK_NULL_HANDLE; // null when none qualified
    u32 queueFamily = 0;
    std::string error;              // the refusal text when none qualified
    std::vector<std::string> lines; // the skip lines, in order
};
DeviceChoice ChooseDevice(const DeviceQueries& queries, VkSurfaceKHR surface, std::optional<ShaderPath> forced);

// Whether the device is one of the AMD GPUs that get the two-sample depth workaround.
bool IsAmd2xDepthCandidate(bool two_sample_msaa, const VkPhysicalDeviceProperties& properties, VkDriverId driver);

} // namespace Gpu
