#pragma once
// The few physical-device queries that device choice, device creation and the capability rules
// read. Everything that decides from driver answers goes through this interface, so that other
// drivers' answers can be fed in.
#include <vector>

#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Gpu {

class DeviceQueries {
public:
    virtual ~DeviceQueries() = default;

    virtual std::vector<VkPhysicalDevice> PhysicalDevices() const = 0;
    // Fill the structure and every structure chained to it, as the matching Vulkan calls do.
    virtual void Properties(VkPhysicalDevice device, VkPhysicalDeviceProperties2* properties) const = 0;
    virtual void Features(VkPhysicalDevice device, VkPhysicalDeviceFeatures2* features) const = 0;
    virtual void MemoryProperties(VkPhysicalDevice device, VkPhysicalDeviceMemoryProperties* memory) const = 0;
    virtual std::vector<VkQueueFamilyProperties> QueueFamilies(VkPhysicalDevice device) const = 0;
    virtual std::vector<VkExtensionProperties> Extensions(VkPhysicalDevice device) const = 0;
    virtual bool PresentSupport(VkPhysicalDevice device, u32 family, VkSurfaceKHR surface) const = 0;
    virtual VkResult CreateDevice(VkPhysicalDevice device, const VkDeviceCreateInfo& info, VkDevice* out) const = 0;
};

// The answers of the Vulkan implementation behind `instance` (null: no enumeration possible).
const DeviceQueries& VulkanDeviceQueries(VkInstance instance);

// Whether `name` is among `extensions`.
bool HasExtension(const std::vector<VkExtensionProperties>& extensions, const char* name);

} // namespace Gpu
