/*
 * Copies a range of the mirror buffer into a temporary read-back buffer with a one-time command
 * buffer, waits for the queue to go idle, and returns the bytes as a vector.
 */
#pragma once
// The renderer's mirror as the device holds it, for the bridge's tests on the device.
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace BridgeTest {

// The mirror's bytes of [guest, guest + size), copied out on the renderer's queue.
inline std::vector<u8> ReadMirror(Gpu::Renderer& renderer, u64 guest, u64 size) {
    Gpu::Renderer::Impl& s = renderer.State();
    const VkDevice device = s.queues.device;
    Gpu::Buffer readback;
    s.buffers.CreateBuffer(readback, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, "test read-back", false);
    if (readback.buffer == VK_NULL_HANDLE) {
        ADD_FAILURE() << "no read-back buffer";
        // The test is marked failed but goes on, so a caller must check for an empty result before
        // indexing it.
        return {};
    }
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.queueFamilyIndex = s.queues.queueFamily;
    VkCommandPool pool = VK_NULL_HANDLE;
    vkCreateCommandPool(device, &poolInfo, nullptr, &pool);
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device, &alloc, &cmd);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &begin);
    // The source offset counts from the mirror's base: guest = mirrorBase + 0x3000 reads from
    // offset 0x3000. An address below the base would wrap around, and Vulkan requires a size above
    // zero.
    const VkBufferCopy region{guest - s.mirror.mirrorBase, 0, size};
    vkCmdCopyBuffer(cmd, s.mirror.mirrorBuffer, readback.buffer, 1, &region);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    {
        // Vulkan wants access to a queue serialised, for the idle wait as well as the submit, so
        // the lock spans both.
        std::lock_guard lock(*s.queues.queueMutex);
        EXPECT_EQ(vkQueueSubmit(s.queues.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
        // No fence is passed, so this wait is what finishes the copy before the memcpy and the
        // destruction below.
        vkQueueWaitIdle(s.queues.queue);
    }
    std::vector<u8> out(size);
    std::memcpy(out.data(), readback.mapped, size);
    // Destroying the pool frees its command buffer too.
    vkDestroyCommandPool(device, pool, nullptr);
    s.buffers.DestroyBuffer(readback);
    return out;
}

} // namespace BridgeTest
