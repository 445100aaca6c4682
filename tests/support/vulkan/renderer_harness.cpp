/*
 * Brings up one Vulkan context per process and builds a renderer state on it that tests can drive
 * without a running frame loop. The constructor sets up memory before the mirror, then makes one
 * command buffer, one fence and one semaphore, which later submissions reuse. That reuse works
 * because Submit blocks on the fence before returning. Staged data reaches the mirror through
 * SendStagedCopies, and ReadMirror copies it back to the host. Failures are recorded in `error`,
 * which ok() tests, so callers check it after construction.
 */
#include "support/vulkan/renderer_harness.h"

#include <SDL.h>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gpu/vulkan/renderer/memory_setup.h"

namespace TestSupport {

Gpu::VulkanContext* SharedVulkan(std::string* why) {
    // The guest address space is reserved before the driver allocates anything.
    GuestMemory();
    return SharedVulkanDevice(why);
}

Gpu::VulkanContext* SharedVulkanDevice(std::string* why) {
    // Declared ahead of `context` because its initializer writes here. Both are static, so a
    // failed bring-up is remembered: later calls return null with the same reason and don't try
    // again.
    static std::string reason;
    static Gpu::VulkanContext* context = []() -> Gpu::VulkanContext* {
        if (std::getenv("DISPLAY") == nullptr) {
            reason = "no X display (the suite runs under Xvfb)";
            return nullptr;
        }
        // The test helper selects SDL's dummy video driver, which has no Vulkan surfaces.
        if (SDL_VideoInit("x11") != 0) {
            reason = SDL_GetError();
            return nullptr;
        }
        SDL_Window* window = SDL_CreateWindow("zeph test", 0, 0, 320, 240, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
        if (window == nullptr) {
            reason = SDL_GetError();
            return nullptr;
        }
        auto* c = new Gpu::VulkanContext{};
        try {
            Gpu::InitVulkan(*c, window, false, false, 0);
        } catch (const std::exception& e) {
            reason = e.what();
            return nullptr;
        }
        return c;
    }();
    if (why != nullptr) {
        *why = reason;
    }
    return context;
}

RendererHarness::RendererHarness(Gpu::VulkanContext& context, HarnessOptions options) {
    auto impl = std::make_unique<Gpu::Renderer::Impl>();
    // Taken before the move, which leaves `impl` empty; from then on renderer_ owns the object and
    // state_ only points at it.
    state_ = impl.get();
    renderer_ = std::make_unique<Gpu::Renderer>(std::move(impl));
    Gpu::Renderer::Impl& s = *state_;
    s.queues.CopyDevice(context);
    const Gpu::DeviceQueues& q = s.queues;

    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(q.physicalDevice, &props);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(q.physicalDevice, &memory);
    Gpu::ConfigureMemory(s, memory,
                         {props.deviceType, false, Gpu::DedoraGpuOverride, Gpu::IsLowVramGpu(q.physicalDevice),
                          props.limits.minStorageBufferOffsetAlignment});
    // Has to sit between ConfigureMemory, whose chosen chunk size this replaces, and CreateMirror,
    // which is given the result. Zero leaves the configured values alone.
    if (options.mirrorChunkSize != 0) {
        s.mirror.mirrorChunkSize = options.mirrorChunkSize;
        s.mirror.mirrorChunkFill = options.mirrorChunkSize;
    }
    // On an early return the handles below stay VK_NULL_HANDLE, which the vkDestroy calls in the
    // destructor accept.
    if (!Gpu::CreateMirror(q, s.mirror, props.limits, error)) {
        return;
    }
    s.recorders.StartRecorderThreads(options.recorderThreads);

    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Submit resets cmd_ by itself rather than the whole pool, which Vulkan permits only with this
    // flag.
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = q.queueFamily;
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkSemaphoreCreateInfo semInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (vkCreateCommandPool(q.device, &poolInfo, nullptr, &pool_) != VK_SUCCESS) {
        error = "command pool";
        return;
    }
    alloc.commandPool = pool_;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(q.device, &alloc, &cmd_) != VK_SUCCESS ||
        vkCreateFence(q.device, &fenceInfo, nullptr, &fence_) != VK_SUCCESS ||
        vkCreateSemaphore(q.device, &semInfo, nullptr, &bindDone_) != VK_SUCCESS) {
        error = "command buffer, fence or semaphore";
    }
}

RendererHarness::~RendererHarness() {
    // Members are destroyed after this body, so state_ and its device are still valid here.
    // Destroying the pool also frees cmd_.
    const VkDevice device = state_->queues.device;
    if (device != VK_NULL_HANDLE) {
        vkDeviceWaitIdle(device);
        vkDestroySemaphore(device, bindDone_, nullptr);
        vkDestroyFence(device, fence_, nullptr);
        vkDestroyCommandPool(device, pool_, nullptr);
    }
}

template <typename F>
void RendererHarness::Submit(F&& record, VkSemaphore wait) {
    const Gpu::DeviceQueues& q = state_->queues;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkResetCommandBuffer(cmd_, 0);
    vkBeginCommandBuffer(cmd_, &begin);
    record(cmd_);
    vkEndCommandBuffer(cmd_);
    // Lives outside the `if` because `submit` keeps its address until vkQueueSubmit reads it.
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd_;
    if (wait != VK_NULL_HANDLE) {
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &wait;
        submit.pWaitDstStageMask = &stage;
    }
    {
        // The lock covers the submit alone; other users of the queue aren't held up during the
        // fence wait.
        std::lock_guard lock(*q.queueMutex);
        if (vkQueueSubmit(q.queue, 1, &submit, fence_) != VK_SUCCESS) {
            error = "vkQueueSubmit";
            return;
        }
    }
    // Waits without a time limit, then unsignals the fence, since vkQueueSubmit requires an
    // unsignaled one next time.
    vkWaitForFences(q.device, 1, &fence_, VK_TRUE, ~0ull);
    vkResetFences(q.device, 1, &fence_);
}

void RendererHarness::SendStagedCopies() {
    const Gpu::DeviceQueues& q = state_->queues;
    Gpu::Staging& s = state_->staging;
    Gpu::GuestMirror& m = state_->mirror;
    // Held to the end of the function, so the list can't change between the residency pass, the
    // recording and the clearing. Locks are taken in the order staging, mirror, queue.
    std::lock_guard staging(s.stagingMutex);
    for (const auto& c : s.stagedCopies) {
        m.EnsureMirrorResident(c.guest, c.guest + c.size);
    }
    VkSemaphore wait = VK_NULL_HANDLE;
    {
        std::lock_guard residency(m.mirrorMutex);
        if (!m.pendingBinds.empty()) {
            VkSparseBufferMemoryBindInfo buffer{m.mirrorBuffer, static_cast<u32>(m.pendingBinds.size()),
                                                m.pendingBinds.data()};
            VkBindSparseInfo bind{VK_STRUCTURE_TYPE_BIND_SPARSE_INFO};
            bind.bufferBindCount = 1;
            bind.pBufferBinds = &buffer;
            bind.signalSemaphoreCount = 1;
            bind.pSignalSemaphores = &bindDone_;
            // Ends with this block, before Submit locks the same mutex; holding it longer would
            // deadlock.
            std::lock_guard lock(*q.queueMutex);
            if (vkQueueBindSparse(q.queue, 1, &bind, VK_NULL_HANDLE) != VK_SUCCESS) {
                error = "vkQueueBindSparse";
                return;
            }
            // Reached only once the bind was accepted. On failure the pending binds and staged
            // copies both stay listed.
            m.pendingBinds.clear();
            wait = bindDone_;
        }
    }
    Submit(
        [&](VkCommandBuffer cmd) {
            // Takes only the entries not yet sent, while the loop further down covers the whole
            // list. With 5 staged and 3 sent, 2 are recorded here and all 5 are copied into the
            // mirror.
            s.RecordStagedCopies(cmd, s.stagedCopies.data() + s.stagedCopiesSent,
                                 s.stagedCopies.size() - s.stagedCopiesSent);
            s.stagedCopiesSent = s.stagedCopies.size();
            VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
            // Makes the transfers recorded above visible to the mirror copies, which may read the
            // buffers just written.
            barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &barrier,
                                 0, nullptr, 0, nullptr);
            for (const auto& c : s.stagedCopies) {
                const bool twin = c.block < s.stagingDeviceBlocks.size() &&
                                  s.stagingDeviceBlocks[c.block].buffer != VK_NULL_HANDLE;
                const VkBuffer from = twin ? s.stagingDeviceBlocks[c.block].buffer : s.stagingBlocks[c.block].buffer;
                // The mirror offset is the distance from mirrorBase: guest 0x1002000 with a base
                // of 0x1000000 lands at 0x2000.
                const VkBufferCopy region{c.stagingOffset, c.guest - m.mirrorBase, c.size};
                vkCmdCopyBuffer(cmd, from, m.mirrorBuffer, 1, &region);
            }
        },
        wait);
    // Submit has already waited, so the GPU no longer reads the staging space that the restarted
    // cursor hands out again.
    s.stagedCopies.clear();
    s.stagedCopiesSent = 0;
    s.cursor.Restart(0);
    ++state_->frame.frameNumber;
}

// Makes nothing resident itself; the range must lie within the mirror and have been sent there
// earlier.
std::vector<u8> RendererHarness::ReadMirror(u64 guest, u64 size) {
    const Gpu::GuestMirror& m = state_->mirror;
    Gpu::Buffer readback;
    state_->buffers.CreateBuffer(readback, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, "readback", false);
    if (readback.buffer == VK_NULL_HANDLE) {
        error = "read-back buffer";
        return {};
    }
    Submit(
        [&](VkCommandBuffer cmd) {
            const VkBufferCopy region{guest - m.mirrorBase, 0, size};
            vkCmdCopyBuffer(cmd, m.mirrorBuffer, readback.buffer, 1, &region);
        },
        VK_NULL_HANDLE);
    std::vector<u8> out(size);
    // `mapped` belongs to the buffer, so the bytes are copied out before it is destroyed.
    std::memcpy(out.data(), readback.mapped, size);
    state_->buffers.DestroyBuffer(readback);
    return out;
}

std::unique_ptr<MirrorBench> MakeMirrorBench(Gpu::VulkanContext& context, u64 guest, u64 bytes, u32 recorders,
                                             std::string& why) {
    auto s = std::make_unique<MirrorBench>();
    s->area = std::make_unique<GuestArea>(guest, bytes);
    // `bytes` should be a multiple of 8, as whole words are written. The product wraps at 64 bits:
    // offset 0 gives 0, offset 8 gives 0xF1BBCDCBFA53E0A8. The odd multiplier makes every word
    // different, so misplaced data can be told apart.
    for (u64 i = 0; i < bytes; i += 8) {
        const u64 v = i * 0x9E3779B97F4A7C15ull;
        std::memcpy(s->area->ptr(i), &v, 8);
    }
    s->harness = std::make_unique<RendererHarness>(context, HarnessOptions{0, recorders});
    if (!s->harness->ok()) {
        // Copied out first, because returning null destroys the harness that holds the message.
        why = s->harness->error;
        return nullptr;
    }
    return s;
}

// Resets the same staging fields as SendStagedCopies but submits nothing, so the dropped copies
// never reach the mirror and the frame number stays put.
void ForgetStaging(Gpu::Staging& staging) {
    std::lock_guard lock(staging.stagingMutex);
    staging.stagedCopies.clear();
    staging.stagedCopiesSent = 0;
    staging.cursor.Restart(0);
}

} // namespace TestSupport
