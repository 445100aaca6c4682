/*
 * Allocates Vulkan memory for the shader runners and cleans up after them. MakeHostBuffer creates
 * a buffer, gets its memory through AllocateDeviceMemory, then binds, maps and zeroes it. Each
 * step stops at the first failure and returns a text, leaving the handles made so far in the
 * caller's struct. RunObjects relies on this: its destructor can release a run that stopped at any
 * step.
 */
#include "support/gcn/device_memory.h"

#include <cstring>
#include <fmt/format.h>

#include "gpu/vulkan/vk_gpu/vulkan_context.h"

namespace TestSupport {

std::string VulkanFailure(const char* what, VkResult result) {
    return fmt::format("device: {} failed ({})", what, static_cast<int>(result));
}

std::string AllocateDeviceMemory(Gpu::VulkanContext& c, const VkMemoryRequirements& req, VkMemoryPropertyFlags want,
                                 bool address, VkDeviceMemory& out) {
    VkPhysicalDeviceMemoryProperties props{};
    vkGetPhysicalDeviceMemoryProperties(c.physicalDevice, &props);
    // No real index can equal this value, so it still marks "nothing found" after the loop.
    u32 type = ~0u;
    for (u32 i = 0; i < props.memoryTypeCount; ++i) {
        // Bit i of memoryTypeBits allows type i. With bits 0b0110 and the wanted flags on types 0
        // and 2, type 2 is taken. A want of 0 accepts the first allowed type.
        if ((req.memoryTypeBits & (1u << i)) != 0 && (props.memoryTypes[i].propertyFlags & want) == want) {
            type = i;
            break;
        }
    }
    if (type == ~0u) {
        return "device: no suitable memory type";
    }
    VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // Memory bound to a buffer with device-address usage must be allocated with this flag, so
    // `address` has to match the buffer's usage.
    alloc.pNext = address ? &flags : nullptr;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = type;
    if (VkResult r = vkAllocateMemory(c.device, &alloc, nullptr, &out); r != VK_SUCCESS) {
        return VulkanFailure("vkAllocateMemory", r);
    }
    return {};
}

std::string MakeHostBuffer(Gpu::VulkanContext& c, HostBuffer& out, u64 size, VkBufferUsageFlags usage, bool address) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage | (address ? VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT : 0);
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult r = vkCreateBuffer(c.device, &info, nullptr, &out.buffer); r != VK_SUCCESS) {
        return VulkanFailure("vkCreateBuffer", r);
    }
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(c.device, out.buffer, &req);
    // Coherent memory lets the runners read and write through the mapping without flush or
    // invalidate calls.
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    if (std::string e = AllocateDeviceMemory(c, req, want, address, out.memory); !e.empty()) {
        return e;
    }
    if (VkResult r = vkBindBufferMemory(c.device, out.buffer, out.memory, 0); r != VK_SUCCESS) {
        return VulkanFailure("vkBindBufferMemory", r);
    }
    if (VkResult r = vkMapMemory(c.device, out.memory, 0, VK_WHOLE_SIZE, 0, &out.mapped); r != VK_SUCCESS) {
        return VulkanFailure("vkMapMemory", r);
    }
    std::memset(out.mapped, 0, size);
    return {};
}

void DestroyHostBuffer(VkDevice device, HostBuffer& buffer) {
    vkDestroyBuffer(device, buffer.buffer, nullptr);
    // Freeing the memory also ends its mapping. Null handles are ignored by both calls, so a
    // half-made buffer can be passed.
    vkFreeMemory(device, buffer.memory, nullptr);
    buffer = {};
}

RunObjects::~RunObjects() {
    // Without a device nothing can have been created, and the destroy calls need a valid one.
    if (device == VK_NULL_HANDLE) {
        return;
    }
    vkDestroyFence(device, fence, nullptr);
    vkDestroyCommandPool(device, commands, nullptr);
    vkDestroyDescriptorPool(device, pool, nullptr);
    vkDestroyPipeline(device, pipeline, nullptr);
    vkDestroyShaderModule(device, module, nullptr);
    vkDestroyPipelineLayout(device, layout, nullptr);
    for (VkDescriptorSetLayout l : setLayouts) {
        vkDestroyDescriptorSetLayout(device, l, nullptr);
    }
    for (HostBuffer* b : {&offset, &uniform, &mirror}) {
        DestroyHostBuffer(device, *b);
    }
}

} // namespace TestSupport
