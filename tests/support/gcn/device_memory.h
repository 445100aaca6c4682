#pragma once
// Device memory for the GCN runners: host-visible, coherent, mapped buffers and allocations, with
// errors as texts the tests print.
#include <string>
#include <vulkan/vulkan.h>

#include "orbis/common/types.h"

namespace Gpu {
struct VulkanContext;
}

namespace TestSupport {

struct HostBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
};

// "device: {what} failed ({result})".
std::string VulkanFailure(const char* what, VkResult result);
// Allocates memory of the first type that fits `req` and has `want`; `address` asks for device
// addresses. Empty on success.
std::string AllocateDeviceMemory(Gpu::VulkanContext& c, const VkMemoryRequirements& req, VkMemoryPropertyFlags want,
                                 bool address, VkDeviceMemory& out);
// A host-visible, coherent buffer, mapped and zeroed; `address` asks for a device address.
std::string MakeHostBuffer(Gpu::VulkanContext& c, HostBuffer& out, u64 size, VkBufferUsageFlags usage, bool address);
void DestroyHostBuffer(VkDevice device, HostBuffer& buffer);

// The Vulkan objects every run of a translated program makes: guest memory, the uniform block and
// the device-offset block, the pipeline and what records and waits for it. Whatever step failed,
// the destructor frees what was made.
struct RunObjects {
    VkDevice device = VK_NULL_HANDLE;
    HostBuffer mirror, uniform, offset;
    VkDescriptorSetLayout setLayouts[2] = {};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkCommandPool commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;

    RunObjects() = default;
    RunObjects(const RunObjects&) = delete;
    RunObjects& operator=(const RunObjects&) = delete;
    ~RunObjects();
};

} // namespace TestSupport
