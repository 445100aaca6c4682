/*
 * Runs one-off commands on the renderer's queue, and through them fills an image with one value or
 * copies its first level to host memory. Both image helpers record into a fresh command buffer
 * that is fenced and waited for, so their work is done when they return true or bytes. Reading
 * expects the GENERAL layout that filling leaves behind.
 */
#include "support/vulkan/image_access.h"

#include <cstring>
#include <mutex>

namespace TestSupport {

namespace {

// Makes every earlier write on the queue, those of previous submissions included, visible to all
// commands after it. It is a global memory barrier, so it changes no image's layout.
void FullBarrier(VkCommandBuffer cmd) {
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo info{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    info.memoryBarrierCount = 1;
    info.pMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cmd, &info);
}

} // namespace

bool RunOnQueue(Gpu::Renderer::Impl& s, const std::function<void(VkCommandBuffer)>& record) {
    const VkDevice device = s.queues.device;
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.queueFamilyIndex = s.queues.queueFamily;
    VkCommandPool pool = VK_NULL_HANDLE;
    if (vkCreateCommandPool(device, &poolInfo, nullptr, &pool) != VK_SUCCESS) {
        return false;
    }
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence = VK_NULL_HANDLE;
    // If the allocation fails the fence is never created and stays null, which the clean-up below
    // checks.
    bool ok = vkAllocateCommandBuffers(device, &alloc, &cmd) == VK_SUCCESS &&
              vkCreateFence(device, &fenceInfo, nullptr, &fence) == VK_SUCCESS;
    if (ok) {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        ok = vkBeginCommandBuffer(cmd, &begin) == VK_SUCCESS;
    }
    if (ok) {
        // The barrier before lets the recorded commands see what the renderer wrote; the one after
        // lets later work on the queue see what they wrote.
        FullBarrier(cmd);
        record(cmd);
        FullBarrier(cmd);
        ok = vkEndCommandBuffer(cmd) == VK_SUCCESS;
    }
    if (ok) {
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        {
            // Held for the submit alone. The fence follows just this submission, so other threads
            // can use the queue during the wait.
            std::lock_guard lock(*s.queues.queueMutex);
            ok = vkQueueSubmit(s.queues.queue, 1, &submit, fence) == VK_SUCCESS;
        }
        // The limit is in nanoseconds, 60 seconds; running out gives VK_TIMEOUT, which counts as
        // failure.
        ok = ok && vkWaitForFences(device, 1, &fence, VK_TRUE, 60'000'000'000ull) == VK_SUCCESS;
    }
    if (fence != VK_NULL_HANDLE) {
        vkDestroyFence(device, fence, nullptr);
    }
    vkDestroyCommandPool(device, pool, nullptr);
    return ok;
}

bool FillImage(Gpu::Renderer::Impl& s, VkImage image, VkImageAspectFlags aspect, const VkClearValue& value) {
    return RunOnQueue(s, [&](VkCommandBuffer cmd) {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        // The barrier covers all levels and layers although the clear below touches only the first
        // of each, so the others are in GENERAL with undefined contents.
        b.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
        VkDependencyInfo info{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        info.imageMemoryBarrierCount = 1;
        info.pImageMemoryBarriers = &b;
        vkCmdPipelineBarrier2(cmd, &info);
        const VkImageSubresourceRange first{aspect, 0, 1, 0, 1};
        // VkClearValue is a union, so the aspect decides which member is read; the caller must
        // have set the matching one.
        if ((aspect & VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
            vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_GENERAL, &value.color, 1, &first);
        } else {
            vkCmdClearDepthStencilImage(cmd, image, VK_IMAGE_LAYOUT_GENERAL, &value.depthStencil, 1, &first);
        }
    });
}

std::vector<u8> ReadImage(Gpu::Renderer::Impl& s, VkImage image, VkImageAspectFlagBits aspect, u32 width,
                          u32 height, u32 texelBytes) {
    // Widened before multiplying, so that a large image cannot overflow 32 bits.
    const u64 size = static_cast<u64>(width) * height * texelBytes;
    Gpu::Buffer buffer;
    s.buffers.CreateBuffer(buffer, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, "test image read", false);
    std::vector<u8> bytes;
    // The result is read through the mapped pointer, so a buffer without one is of no use. An
    // empty vector tells the caller of failure.
    if (buffer.buffer == VK_NULL_HANDLE || buffer.mapped == nullptr) {
        s.buffers.DestroyBuffer(buffer);
        return bytes;
    }
    const bool ok = RunOnQueue(s, [&](VkCommandBuffer cmd) {
        // Row length and image height stay 0, which means tightly packed: texel (x, y) lands at (y
        // * width + x) * texelBytes. One aspect is copied per call, so depth and stencil take two.
        VkBufferImageCopy copy{};
        copy.imageSubresource = {static_cast<VkImageAspectFlags>(aspect), 0, 0, 1};
        copy.imageExtent = {width, height, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_GENERAL, buffer.buffer, 1, &copy);
    });
    // The mapped memory is read only after the fence has signalled; before that the copy might
    // still be running.
    if (ok) {
        bytes.resize(size);
        std::memcpy(bytes.data(), buffer.mapped, size);
    }
    s.buffers.DestroyBuffer(buffer);
    return bytes;
}

} // namespace TestSupport
