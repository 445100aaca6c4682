/*
 * Runs one-off GPU work on a Vulkan context, makes an image of one colour with it, and takes the
 * context and its window down. The image is created and bound first, then a barrier and a clear
 * are recorded and run; the call waits for the queue, so the image is ready on success. Taking the
 * context down comes last: whatever was made from the device must be destroyed before it.
 */
#include "support/vulkan/context_image.h"

#include <mutex>

#include <SDL.h>

namespace TestSupport {

bool RunOnContext(Gpu::VulkanContext& context, const std::function<void(VkCommandBuffer)>& record) {
    const VkDevice device = context.device;
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.queueFamilyIndex = context.queueFamily;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    if (vkCreateCommandPool(device, &pool, nullptr, &commandPool) != VK_SUCCESS) {
        return false;
    }
    VkCommandBufferAllocateInfo one{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    one.commandPool = commandPool;
    one.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    one.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    // Each step runs only if those before it succeeded, so a failure here or later still reaches
    // the pool's destruction below.
    bool ok = vkAllocateCommandBuffers(device, &one, &cb) == VK_SUCCESS;
    if (ok) {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        ok = vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS;
    }
    if (ok) {
        record(cb);
        ok = vkEndCommandBuffer(cb) == VK_SUCCESS;
    }
    if (ok) {
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        // Vulkan wants access to a queue serialised, and waiting for idle counts as access, so the
        // lock spans both calls.
        std::scoped_lock lock{context.queueMutex};
        ok = vkQueueSubmit(context.queue, 1, &submit, VK_NULL_HANDLE) == VK_SUCCESS &&
             vkQueueWaitIdle(context.queue) == VK_SUCCESS;
    }
    // Frees the command buffer along with its pool, so no separate free is needed.
    vkDestroyCommandPool(device, commandPool, nullptr);
    return ok;
}

bool MakeClearedImage(Gpu::VulkanContext& context, const VkImageCreateInfo& info, const VkClearColorValue& colour,
                      VkImage* image, VkDeviceMemory* memory) {
    const VkDevice device = context.device;
    if (vkCreateImage(device, &info, nullptr, image) != VK_SUCCESS) {
        return false;
    }
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, *image, &needs);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = needs.size;
    // Takes the lowest set bit: memoryTypeBits of 0b1100 gives type 2. The type's properties are
    // not looked at, so the memory need not be host visible.
    allocate.memoryTypeIndex = static_cast<u32>(__builtin_ctz(needs.memoryTypeBits));
    if (vkAllocateMemory(device, &allocate, nullptr, memory) != VK_SUCCESS ||
        vkBindImageMemory(device, *image, *memory, 0) != VK_SUCCESS) {
        return false;
    }
    return RunOnContext(context, [&](VkCommandBuffer cb) {
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // UNDEFINED lets the driver drop the old contents, which is why no source access is named.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = *image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &barrier);
        vkCmdClearColorImage(cb, *image, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &barrier.subresourceRange);
    });
}

void CloseWindowContext(Gpu::VulkanContext& context, SDL_Window* window) {
    // Children go before parents: the device and the surface both come from the instance, and the
    // surface belongs to the window. The null checks let a half-finished set-up come through here.
    if (context.device != VK_NULL_HANDLE) {
        vkDestroyDevice(context.device, nullptr);
    }
    if (context.surface != VK_NULL_HANDLE) {
        vkDestroySurfaceKHR(context.instance, context.surface, nullptr);
    }
    if (context.instance != VK_NULL_HANDLE) {
        vkDestroyInstance(context.instance, nullptr);
    }
    if (window != nullptr) {
        SDL_DestroyWindow(window);
    }
    SDL_VideoQuit();
}

} // namespace TestSupport
