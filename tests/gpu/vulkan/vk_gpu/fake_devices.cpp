/*
 * Implements the fake driver side of the device queries and the helper that swaps environment
 * variables. A test describes a FakeDevice, whose structures live as raw bytes in a StructStore
 * keyed by sType; FakeQueries turns a handle back into an index and copies those bytes into the
 * chain the caller passes. CreateDevice goes the other way, recording the request it receives and
 * returning a result scripted by the test. Handles depend on positions in FakeQueries::devices, so
 * that list should not be reordered once handles have been given out.
 */
#include "fake_devices.h"

#include <algorithm>
#include <cstdlib>

namespace GpuTest {

namespace {

// A node of a pNext chain states its type but not its size, so the size has to be looked up before
// the node can be copied.
struct KnownStruct {
    VkStructureType type;
    std::size_t size;
};
// CopyChain passes over structures that are not in this table. A test that wants to find a
// structure in the recorded chain of a CreateDevice call needs an entry for it here.
constexpr KnownStruct kKnown[] = {
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, sizeof(VkPhysicalDeviceFeatures2)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, sizeof(VkPhysicalDeviceVulkan11Features)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, sizeof(VkPhysicalDeviceVulkan12Features)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES, sizeof(VkPhysicalDeviceVulkan13Features)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT, sizeof(VkPhysicalDeviceDepthClipControlFeaturesEXT)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT,
     sizeof(VkPhysicalDeviceConditionalRenderingFeaturesEXT)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR,
     sizeof(VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_FEATURES_EXT, sizeof(VkPhysicalDeviceShaderObjectFeaturesEXT)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT,
     sizeof(VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT,
     sizeof(VkPhysicalDeviceExtendedDynamicState3FeaturesEXT)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_COMPRESSION_CONTROL_FEATURES_EXT,
     sizeof(VkPhysicalDeviceImageCompressionControlFeaturesEXT)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_UNIFIED_IMAGE_LAYOUTS_FEATURES_KHR,
     sizeof(VkPhysicalDeviceUnifiedImageLayoutsFeaturesKHR)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT,
     sizeof(VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR, sizeof(VkPhysicalDeviceMaintenance5FeaturesKHR)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR, sizeof(VkPhysicalDevicePresentIdFeaturesKHR)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR, sizeof(VkPhysicalDevicePresentWaitFeaturesKHR)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT, sizeof(VkPhysicalDeviceFaultFeaturesEXT)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ADDRESS_BINDING_REPORT_FEATURES_EXT,
     sizeof(VkPhysicalDeviceAddressBindingReportFeaturesEXT)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DIAGNOSTICS_CONFIG_FEATURES_NV, sizeof(VkPhysicalDeviceDiagnosticsConfigFeaturesNV)},
    {VK_STRUCTURE_TYPE_DEVICE_DIAGNOSTICS_CONFIG_CREATE_INFO_NV, sizeof(VkDeviceDiagnosticsConfigCreateInfoNV)},
    {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEVICE_MEMORY_REPORT_FEATURES_EXT,
     sizeof(VkPhysicalDeviceDeviceMemoryReportFeaturesEXT)},
    {VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT, sizeof(VkDeviceDeviceMemoryReportCreateInfoEXT)},
};

// The sType and pNext that begin every chain structure, including padding; 16 bytes on a 64-bit
// target.
constexpr std::size_t kHeader = sizeof(VkBaseOutStructure);

} // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        // Copied into an owned string before the variable is changed, since the pointer from
        // getenv may not survive the setenv or unsetenv below.
        old_ = old;
    }
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    // An empty optional means the variable did not exist, which differs from one that held an
    // empty string. Nested objects for the same name unwind correctly because they are destroyed
    // in reverse order.
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

// Structures the store does not hold are left as they are, so a caller that zeroed its chain sees
// their features as off. A null head does nothing.
void StructStore::FillChain(void* head) const {
    for (auto* s = static_cast<VkBaseOutStructure*>(head); s != nullptr; s = s->pNext) {
        if (auto it = blobs_.find(s->sType); it != blobs_.end()) {
            // Skipping the header keeps the caller's own pNext links intact. On a 64-bit target a
            // stored VkPhysicalDeviceDepthClipControlFeaturesEXT has 24 bytes, so 8 are copied
            // from offset 16. The caller's structure must be at least as large as the stored one.
            std::memcpy(reinterpret_cast<char*>(s) + kHeader, it->second.data() + kHeader, it->second.size() - kHeader);
        }
    }
}

// Takes its own copy of the bytes, so the record outlives the chain. The copied pNext still holds
// the caller's pointer and must not be followed later. If a type occurs twice, the last one wins.
void StructStore::CopyChain(const void* head) {
    for (auto* s = static_cast<const VkBaseInStructure*>(head); s != nullptr; s = s->pNext) {
        for (const KnownStruct& k : kKnown) {
            if (k.type == s->sType) {
                std::vector<char> bytes(k.size);
                std::memcpy(bytes.data(), s, k.size);
                blobs_[k.type] = std::move(bytes);
            }
        }
    }
}

// Props() and Driver() create their structures in the store on first use, which is what makes the
// Properties query answer them. No feature is set here; a device has none until Qualifying or a
// test turns them on.
FakeDevice::FakeDevice(const char* name, VkPhysicalDeviceType type, u32 api) {
    VkPhysicalDeviceProperties& p = Props();
    // The array is zeroed when the structure is created, so stopping one byte short keeps the name
    // terminated.
    std::strncpy(p.deviceName, name, sizeof(p.deviceName) - 1);
    p.deviceType = type;
    p.apiVersion = api;
    std::strcpy(Driver().driverName, "fake");
    std::strcpy(Driver().driverInfo, "1.0");
    // Family 0: all four flags, two queues, 64 valid timestamp bits and a transfer granularity of
    // one texel.
    families.push_back({VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT |
                            VK_QUEUE_SPARSE_BINDING_BIT,
                        2, 64, {1, 1, 1}});
}

// Works through references into the feature store, creating each structure on first access.
// Afterwards a test can switch single bits off again or call Unlist.
FakeDevice& FakeDevice::Qualifying() {
    VkPhysicalDeviceFeatures& c = Core();
    c.sparseBinding = c.sparseResidencyBuffer = c.shaderInt64 = c.shaderStorageImageWriteWithoutFormat = VK_TRUE;
    c.fragmentStoresAndAtomics = c.sampleRateShading = c.geometryShader = c.shaderInt16 = VK_TRUE;
    c.independentBlend = c.dualSrcBlend = c.depthClamp = c.depthBiasClamp = VK_TRUE;
    c.samplerAnisotropy = c.occlusionQueryPrecise = VK_TRUE;
    Feature<VkPhysicalDeviceVulkan11Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES)
        .storageBuffer16BitAccess = VK_TRUE;
    auto& v12 = Feature<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    v12.shaderInt8 = v12.storageBuffer8BitAccess = v12.scalarBlockLayout = VK_TRUE;
    v12.shaderStorageImageArrayNonUniformIndexing = v12.timelineSemaphore = VK_TRUE;
    Feature<VkPhysicalDeviceDepthClipControlFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT)
        .depthClipControl = VK_TRUE;
    Feature<VkPhysicalDeviceConditionalRenderingFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT)
        .conditionalRendering = VK_TRUE;
    List(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME);
    List(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    List(VK_EXT_CONDITIONAL_RENDERING_EXTENSION_NAME);
    // The bare device in device_choice_test.cpp does not list this one, and its expected skip line
    // does not name it either.
    List(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    return *this;
}

// Removes every copy of the name, and does nothing if it is not there. The matching feature bit
// stays as it was.
FakeDevice& FakeDevice::Unlist(const char* extension) {
    extensions.erase(std::remove(extensions.begin(), extensions.end(), extension), extensions.end());
    return *this;
}

bool CreatedDevice::Has(const std::string& name) const {
    return std::find(extensions.begin(), extensions.end(), name) != extensions.end();
}

VkPhysicalDevice FakeQueries::Handle(std::size_t index) {
    // Adding one keeps index 0 from becoming VK_NULL_HANDLE: index 0 gives 0x1000 and index 1
    // gives 0x2000.
    return reinterpret_cast<VkPhysicalDevice>(static_cast<std::uintptr_t>(index + 1) * 0x1000);
}

FakeDevice& FakeQueries::Of(VkPhysicalDevice device) const {
    // Undoes Handle: 0x2000 / 0x1000 - 1 is 1. A null handle wraps round to the largest index, and
    // at() then throws.
    const auto index = reinterpret_cast<std::uintptr_t>(device) / 0x1000 - 1;
    // The cast lets const queries and tests reach a device they may modify. The reference points
    // into the vector and is lost when that grows.
    return const_cast<FakeDevice&>(devices.at(index));
}

std::vector<VkPhysicalDevice> FakeQueries::PhysicalDevices() const {
    std::vector<VkPhysicalDevice> out;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        out.push_back(Handle(i));
    }
    return out;
}

void FakeQueries::Properties(VkPhysicalDevice device, VkPhysicalDeviceProperties2* properties) const {
    Of(device).properties.FillChain(properties);
}

void FakeQueries::Features(VkPhysicalDevice device, VkPhysicalDeviceFeatures2* features) const {
    Of(device).features.FillChain(features);
}

void FakeQueries::MemoryProperties(VkPhysicalDevice device, VkPhysicalDeviceMemoryProperties* memory) const {
    *memory = Of(device).memory;
}

std::vector<VkQueueFamilyProperties> FakeQueries::QueueFamilies(VkPhysicalDevice device) const {
    return Of(device).families;
}

std::vector<VkExtensionProperties> FakeQueries::Extensions(VkPhysicalDevice device) const {
    std::vector<VkExtensionProperties> out;
    for (const std::string& name : Of(device).extensions) {
        VkExtensionProperties e{};
        std::strncpy(e.extensionName, name.c_str(), sizeof(e.extensionName) - 1);
        e.specVersion = 1;
        out.push_back(e);
    }
    return out;
}

// One answer per device, whatever the family or surface.
bool FakeQueries::PresentSupport(VkPhysicalDevice device, u32, VkSurfaceKHR) const { return Of(device).presents; }

VkResult FakeQueries::CreateDevice(VkPhysicalDevice, const VkDeviceCreateInfo& info, VkDevice* out) const {
    CreatedDevice record;
    for (u32 i = 0; i < info.enabledExtensionCount; ++i) {
        record.extensions.emplace_back(info.ppEnabledExtensionNames[i]);
    }
    for (u32 i = 0; i < info.queueCreateInfoCount; ++i) {
        record.queues.emplace_back(info.pQueueCreateInfos[i].queueFamilyIndex, info.pQueueCreateInfos[i].queueCount);
    }
    record.chain.CopyChain(info.pNext);
    // Read before the push, so it is the zero-based number of this call. The record is stored
    // whatever the result, which keeps failed attempts visible in created.
    const std::size_t call = created.size();
    created.push_back(std::move(record));
    // With one scripted error in results, call 0 fails and leaves a null device, while call 1
    // finds no entry, succeeds and returns 0xD001. Codes of zero and above count as success for
    // the handle.
    const VkResult result = call < results.size() ? results[call] : VK_SUCCESS;
    *out = result >= 0 ? reinterpret_cast<VkDevice>(static_cast<std::uintptr_t>(0xD000 + call)) : VK_NULL_HANDLE;
    return result;
}

} // namespace GpuTest
