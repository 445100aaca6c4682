#pragma once
// Physical devices made up by a test: properties, features, queue families and extensions as a
// driver would report them, answered through the device-query seam.
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gpu/vulkan/vk_gpu/device_queries.h"

namespace GpuTest {

// Sets an environment variable for the lifetime of the object (null: unset), then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Whole Vulkan structures kept by their sType; what a query copies out beyond sType and pNext.
class StructStore {
public:
    template <typename T>
    T& Get(VkStructureType type) {
        auto it = blobs_.find(type);
        if (it == blobs_.end()) {
            T fresh{};
            fresh.sType = type;
            std::vector<char> bytes(sizeof(T));
            std::memcpy(bytes.data(), &fresh, sizeof(T));
            it = blobs_.emplace(type, std::move(bytes)).first;
        }
        return *reinterpret_cast<T*>(it->second.data());
    }
    template <typename T>
    std::optional<T> Find(VkStructureType type) const {
        auto it = blobs_.find(type);
        if (it == blobs_.end()) {
            return std::nullopt;
        }
        T out;
        std::memcpy(&out, it->second.data(), sizeof(T));
        return out;
    }
    // Fills every structure of the chain starting at `head` that the store holds.
    void FillChain(void* head) const;
    // Copies the known structures of a chain (the ones whose size the fake knows).
    void CopyChain(const void* head);

private:
    std::map<VkStructureType, std::vector<char>> blobs_;
};

struct FakeDevice {
    FakeDevice(const char* name, VkPhysicalDeviceType type, u32 api = VK_API_VERSION_1_3);

    VkPhysicalDeviceFeatures& Core() {
        return features.Get<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2).features;
    }
    VkPhysicalDeviceProperties& Props() {
        return properties.Get<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2).properties;
    }
    VkPhysicalDeviceDriverProperties& Driver() {
        return properties.Get<VkPhysicalDeviceDriverProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
    }
    template <typename T>
    T& Feature(VkStructureType type) {
        return features.Get<T>(type);
    }
    // Turns on everything device choice requires, with the three required extensions listed.
    FakeDevice& Qualifying();
    FakeDevice& List(const char* extension) {
        extensions.emplace_back(extension);
        return *this;
    }
    FakeDevice& Unlist(const char* extension);

    StructStore features;
    StructStore properties;
    std::vector<VkQueueFamilyProperties> families;
    std::vector<std::string> extensions;
    bool presents = true;
    VkPhysicalDeviceMemoryProperties memory{};
};

struct CreatedDevice {
    std::vector<std::string> extensions;
    std::vector<std::pair<u32, u32>> queues; // family, count
    StructStore chain;

    bool Has(const std::string& name) const;
};

class FakeQueries final : public Gpu::DeviceQueries {
public:
    std::vector<FakeDevice> devices;
    mutable std::vector<CreatedDevice> created;
    // Results for successive CreateDevice calls; VK_SUCCESS once they run out.
    mutable std::vector<VkResult> results;

    static VkPhysicalDevice Handle(std::size_t index);
    FakeDevice& Of(VkPhysicalDevice device) const;

    std::vector<VkPhysicalDevice> PhysicalDevices() const override;
    void Properties(VkPhysicalDevice device, VkPhysicalDeviceProperties2* properties) const override;
    void Features(VkPhysicalDevice device, VkPhysicalDeviceFeatures2* features) const override;
    void MemoryProperties(VkPhysicalDevice device, VkPhysicalDeviceMemoryProperties* memory) const override;
    std::vector<VkQueueFamilyProperties> QueueFamilies(VkPhysicalDevice device) const override;
    std::vector<VkExtensionProperties> Extensions(VkPhysicalDevice device) const override;
    bool PresentSupport(VkPhysicalDevice device, u32 family, VkSurfaceKHR surface) const override;
    VkResult CreateDevice(VkPhysicalDevice device, const VkDeviceCreateInfo& info, VkDevice* out) const override;
};

} // namespace GpuTest
