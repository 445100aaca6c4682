/*
 * Gives tiling tests a fixture that skips when no Vulkan device is available. SetUp builds the
 * harness first, since the pipeline cache, the queue family and the buffers come from it, and
 * TearDown releases things in roughly the reverse order. Tests create buffers with HostBuffer and
 * pass a recording function to Run, which returns after the work has finished or an assertion has
 * failed. One command buffer and one fence are reused, so calls to Run cannot be nested.
 */
#pragma once
// The tiling shader's world on the machine's Vulkan driver: the renderer's memory side (mirror,
// buffers, staging), the GLSL compiler, the tiling layouts and pipeline cache, the push-descriptor
// entry point, and one command buffer that a test records, submits and waits for.
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/glsl_compiler/glsl_compiler.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/tiling.h"
#include "support/vulkan/renderer_harness.h"

namespace TestSupport {

class TilingDevice : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A null context is a property of the machine, not an error, so the test is skipped with
        // the given reason.
        context = SharedVulkanDevice(&why);
        if (context == nullptr) {
            GTEST_SKIP() << why;
        }
        harness = std::make_unique<RendererHarness>(*context);
        ASSERT_TRUE(harness->ok()) << harness->error;
        device = context->device;
        ASSERT_TRUE(Gpu::CreateTilingLayoutForTest(device, setLayout, pipelineLayout));
        pipelines = std::make_unique<Gpu::TilingPipelines>(device, compiler, pipelineLayout, harness->reports());
        // Push descriptors are an extension here, so the entry point is looked up through the
        // device and must be checked for null.
        push = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetKHR"));
        ASSERT_NE(push, nullptr);
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // Without this flag, Run could not reset its command buffer on its own and would have to
        // reset the whole pool.
        poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        // Command buffers may be submitted only to queues of their pool's family, so this has to
        // be the family of the queue used in Run.
        poolInfo.queueFamilyIndex = harness->renderer().State().queues.queueFamily;
        ASSERT_EQ(vkCreateCommandPool(device, &poolInfo, nullptr, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        alloc.commandPool = pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        ASSERT_EQ(vkAllocateCommandBuffers(device, &alloc, &cmd), VK_SUCCESS);
        // Created unsignalled, as a fence must be when it is passed to a submit.
        VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        ASSERT_EQ(vkCreateFence(device, &fenceInfo, nullptr, &fence), VK_SUCCESS);
    }

    void TearDown() override {
        // Without a harness SetUp skipped before creating anything, so there is nothing to
        // release.
        if (harness == nullptr) {
            return;
        }
        vkDeviceWaitIdle(device);
        // The buffers are destroyed through the harness, which is why it is reset last of all.
        for (Gpu::Buffer& b : buffers) {
            harness->buffers().DestroyBuffer(b);
        }
        pipelines.reset();
        vkDestroyFence(device, fence, nullptr);
        vkDestroyCommandPool(device, pool, nullptr);
        vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
        vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
        harness.reset();
    }

    // Records into the command buffer, submits and waits.
    template <typename F>
    void Run(F&& record) {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        // Legal because the previous Run waited for its fence, so the command buffer is no longer
        // pending.
        vkResetCommandBuffer(cmd, 0);
        vkBeginCommandBuffer(cmd, &begin);
        record(cmd);
        vkEndCommandBuffer(cmd);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        const Gpu::DeviceQueues& q = harness->renderer().State().queues;
        {
            // Vulkan requires access to a queue to be serialized, and this one belongs to the
            // renderer. The lock covers the submit and is released before the long wait.
            std::lock_guard lock(*q.queueMutex);
            ASSERT_EQ(vkQueueSubmit(q.queue, 1, &submit, fence), VK_SUCCESS);
        }
        // The limit is 60 seconds in nanoseconds, so a hung shader fails the test instead of
        // blocking it. The assertion leaves Run alone, and the caller continues after it.
        ASSERT_EQ(vkWaitForFences(device, 1, &fence, VK_TRUE, 60'000'000'000ull), VK_SUCCESS);
        // The next submit needs the fence unsignalled again.
        vkResetFences(device, 1, &fence);
    }

    // A host-visible buffer, destroyed with the fixture.
    Gpu::Buffer& HostBuffer(u64 size, VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                                                   VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                                                                   VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                                                   VK_BUFFER_USAGE_TRANSFER_DST_BIT) {
        // Adding to the end of a deque leaves references to its elements valid, so a test can hold
        // several returned buffers while it creates more.
        buffers.emplace_back();
        harness->buffers().CreateBuffer(buffers.back(), size, usage, true, "test", false);
        EXPECT_NE(buffers.back().buffer, VK_NULL_HANDLE);
        return buffers.back();
    }

    Gpu::VulkanContext* context = nullptr;
    std::unique_ptr<RendererHarness> harness;
    VkDevice device = VK_NULL_HANDLE;
    Gpu::GlslCompiler compiler;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    std::unique_ptr<Gpu::TilingPipelines> pipelines;
    PFN_vkCmdPushDescriptorSetKHR push = nullptr;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    std::deque<Gpu::Buffer> buffers;
};

} // namespace TestSupport
