/*
 * Forwards each device query to the matching Vulkan call and turns the count-then-fill calls into
 * vectors. VulkanDeviceQueries hands out one shared, stateless-but-for-its-instance object per
 * VkInstance, and HasExtension searches the lists that Extensions returns. Failed enumerations
 * come back as empty lists, so callers see no error code except from CreateDevice.
 */
#include "gpu/vulkan/vk_gpu/device_queries.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace Gpu {

namespace {

class VulkanQueries final : public DeviceQueries {
public:
    explicit VulkanQueries(VkInstance instance) : instance_(instance) {}

    std::vector<VkPhysicalDevice> PhysicalDevices() const override {
        u32 count = 0;
        // Errors are negative VkResult values. VK_INCOMPLETE is positive, so a list cut short is
        // kept and not thrown away.
        if (instance_ == VK_NULL_HANDLE || vkEnumeratePhysicalDevices(instance_, &count, nullptr) < 0) {
            return {};
        }
        std::vector<VkPhysicalDevice> devices(count);
        if (vkEnumeratePhysicalDevices(instance_, &count, devices.data()) < 0) {
            return {};
        }
        // The second call writes back how many entries it filled. If 3 were counted and 2 filled,
        // the resize drops the zeroed third entry.
        devices.resize(count);
        return devices;
    }
    void Properties(VkPhysicalDevice device, VkPhysicalDeviceProperties2* properties) const override {
        vkGetPhysicalDeviceProperties2(device, properties);
    }
    void Features(VkPhysicalDevice device, VkPhysicalDeviceFeatures2* features) const override {
        vkGetPhysicalDeviceFeatures2(device, features);
    }
    void MemoryProperties(VkPhysicalDevice device, VkPhysicalDeviceMemoryProperties* memory) const override {
        vkGetPhysicalDeviceMemoryProperties(device, memory);
    }
    std::vector<VkQueueFamilyProperties> QueueFamilies(VkPhysicalDevice device) const override {
        u32 count = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
        std::vector<VkQueueFamilyProperties> families(count);
        vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
        families.resize(count);
        return families;
    }
    std::vector<VkExtensionProperties> Extensions(VkPhysicalDevice device) const override {
        u32 count = 0;
        if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr) < 0) {
            return {};
        }
        std::vector<VkExtensionProperties> extensions(count);
        if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data()) < 0) {
            return {};
        }
        extensions.resize(count);
        return extensions;
    }
    bool PresentSupport(VkPhysicalDevice device, u32 family, VkSurfaceKHR surface) const override {
        VkBool32 supported = VK_FALSE;
        // A failed query counts as no support, so the family is passed over.
        return vkGetPhysicalDeviceSurfaceSupportKHR(device, family, surface, &supported) >= 0 && supported == VK_TRUE;
    }
    VkResult CreateDevice(VkPhysicalDevice device, const VkDeviceCreateInfo& info, VkDevice* out) const override {
        // No allocator is passed, so the device has to be destroyed without one as well.
        return vkCreateDevice(device, &info, nullptr, out);
    }

private:
    VkInstance instance_;
};

} // namespace

// The lock covers both lookup and creation, so concurrent first calls for one instance build a
// single object. Nothing here erases entries, so the returned reference stays valid until static
// destruction.
const DeviceQueries& VulkanDeviceQueries(VkInstance instance) {
    static std::mutex mutex;
    static std::map<VkInstance, std::unique_ptr<VulkanQueries>> queries;
    std::lock_guard lock(mutex);
    auto& slot = queries[instance];
    if (!slot) {
        slot = std::make_unique<VulkanQueries>(instance);
    }
    return *slot;
}

bool HasExtension(const std::vector<VkExtensionProperties>& extensions, const char* name) {
    for (const VkExtensionProperties& e : extensions) {
        // Names must match in full and in case; a prefix does not count.
        if (std::strcmp(e.extensionName, name) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace Gpu
