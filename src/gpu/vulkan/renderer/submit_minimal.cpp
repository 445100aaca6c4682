// The frame submission until the walk of the draw stream exists: a frame's only GPU work is the
// copy of its frame arenas and of what the GPU thread staged into the mirror. It reads the arenas,
// raises the captured signal once and waits for the copies, so the frame is retired on return.
#include <algorithm>

#include "gpu/gpu_thread/frame_backend.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

namespace {

// Submits `record`'s commands after `bind` (when it has binds) and waits for both.
template <typename F>
void RunOnce(Renderer::Impl& s, const VkSparseBufferMemoryBindInfo* bind, F&& record) {
    const VkDevice device = s.queues.device;
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    poolInfo.queueFamilyIndex = s.queues.queueFamily;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // If the pool fails, no fence is attempted; if only the fence fails, the pool is released
    // below. Destroying a null pool is allowed.
    if (vkCreateCommandPool(device, &poolInfo, nullptr, &pool) != VK_SUCCESS ||
        vkCreateFence(device, &fenceInfo, nullptr, &fence) != VK_SUCCESS) {
        s.reports.NoteIssue("frame copy: no command pool or fence");
        vkDestroyCommandPool(device, pool, nullptr);
        return;
    }
    if (bind != nullptr) {
        VkBindSparseInfo info{VK_STRUCTURE_TYPE_BIND_SPARSE_INFO};
        info.bufferBindCount = 1;
        info.pBufferBinds = bind;
        VkResult r;
        {
            // Vulkan wants access to a queue serialised, so the mutex covers the queue call alone;
            // the wait runs outside it and leaves the queue free for other threads.
            std::lock_guard lock(*s.queues.queueMutex);
            r = vkQueueBindSparse(s.queues.queue, 1, &info, fence);
        }
        s.CheckDeviceLost("mirror bind", r);
        if (r == VK_SUCCESS) {
            // Waiting here on the CPU puts the bind before the copy, which is why neither
            // submission carries a semaphore.
            s.CheckDeviceLost("mirror bind wait", vkWaitForFences(device, 1, &fence, VK_TRUE, ~0ull));
        }
        // The copy below reuses this fence, and a fence must be unsignalled when it is submitted.
        vkResetFences(device, 1, &fence);
    }
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(device, &alloc, &cmd) == VK_SUCCESS) {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cmd, &begin);
        record(cmd);
        vkEndCommandBuffer(cmd);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        VkResult r;
        {
            std::lock_guard lock(*s.queues.queueMutex);
            r = vkQueueSubmit(s.queues.queue, 1, &submit, fence);
        }
        s.CheckDeviceLost("frame copy submit", r);
        // After a failed submit nothing would signal the fence, and a wait without a timeout would
        // never end.
        if (r == VK_SUCCESS) {
            s.CheckDeviceLost("frame copy wait", vkWaitForFences(device, 1, &fence, VK_TRUE, ~0ull));
        }
    }
    vkDestroyFence(device, fence, nullptr);
    vkDestroyCommandPool(device, pool, nullptr);
}

// Sends the staged copies into the mirror, backing the pages they land on first.
void SendStagedCopies(Renderer::Impl& s) {
    Staging& st = s.staging;
    GuestMirror& m = s.mirror;
    // Held until the GPU has finished, so no holder of this mutex can add to or restart the
    // staging data while it is being copied. mirrorMutex is taken inside it; keep that order.
    std::lock_guard staging(st.stagingMutex);
    if (st.stagedCopies.empty()) {
        return;
    }
    for (const auto& c : st.stagedCopies) {
        m.EnsureMirrorResident(c.guest, c.guest + c.size);
    }
    std::vector<VkSparseMemoryBind> binds;
    {
        std::lock_guard residency(m.mirrorMutex);
        // The swap empties the shared list, so each bind is submitted once. The local vector must
        // outlive RunOnce, because the bind info points into it.
        binds.swap(m.pendingBinds);
    }
    const VkSparseBufferMemoryBindInfo bind{m.mirrorBuffer, static_cast<u32>(binds.size()), binds.data()};
    RunOnce(s, binds.empty() ? nullptr : &bind, [&](VkCommandBuffer cmd) {
        // Only copies not yet recorded are passed: with 5 staged and 3 sent, it starts at index 3
        // with a count of 2.
        st.RecordStagedCopies(cmd, st.stagedCopies.data() + st.stagedCopiesSent,
                              st.stagedCopies.size() - st.stagedCopiesSent);
        st.stagedCopiesSent = st.stagedCopies.size();
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        // Makes the transfer writes recorded above visible to the mirror copies below, which may
        // read what they wrote.
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
        for (const auto& c : st.stagedCopies) {
            // Copies beyond the mirror's window have nowhere to go.
            if (c.guest < m.mirrorBase || c.guest - m.mirrorBase + c.size > m.mirrorSize) {
                // The whole copy is skipped, not trimmed. With a base of 0x10000 and a size of
                // 0x1000, a copy of 0x200 bytes at 0x10F00 would end at offset 0x1100 and is left
                // out. Testing the base first keeps the subtraction from wrapping.
                continue;
            }
            // The device list may be shorter than the block index or hold a null buffer; the
            // staging block itself is then the source.
            const bool twin =
                c.block < st.stagingDeviceBlocks.size() && st.stagingDeviceBlocks[c.block].buffer != VK_NULL_HANDLE;
            const VkBuffer from = twin ? st.stagingDeviceBlocks[c.block].buffer : st.stagingBlocks[c.block].buffer;
            const VkBufferCopy region{c.stagingOffset, c.guest - m.mirrorBase, c.size};
            vkCmdCopyBuffer(cmd, from, m.mirrorBuffer, 1, &region);
        }
    });
    st.stagedCopies.clear();
    // This is an index into stagedCopies, so it has to return to 0 whenever the list is cleared.
    st.stagedCopiesSent = 0;
    st.cursor.Restart(0);
}

} // namespace

void Renderer::Submit(std::span<const Segment>, const CpuRead& read, std::span<const GuestRange> arenas,
                      const std::function<void()>& captured) {
    Impl& s = *impl_;
    if (s.deviceLostReported.load()) {
        // The signal is raised on this path too, so a caller waiting for it is not left hanging
        // when the device is lost.
        if (captured) {
            captured();
        }
        return;
    }
    std::vector<WriteRange> copies;
    for (const GuestRange& a : arenas) {
        // Widens the arena to whole pages. With a page of 0x4000, 0x5000 to 0x9000 becomes 0x4000
        // to 0xC000. An arena starting at or past kFullMirrorSize ends up with end no greater than
        // begin and is dropped.
        const u64 begin = a.begin & ~(kGuestPage - 1);
        const u64 end = std::min<u64>((a.end + kGuestPage - 1) & ~(kGuestPage - 1), kFullMirrorSize);
        // The game names its arenas; only what it may read is copied.
        if (end > begin && read(reinterpret_cast<const void*>(begin), end - begin) != nullptr) {
            copies.push_back({begin, reinterpret_cast<const u8*>(begin), end - begin, 0, 1, nullptr});
        }
    }
    if (!copies.empty()) {
        Write(copies);
    }
    if (captured) {
        // Raised after Write has been given the arenas and before the blocking GPU work, so the
        // caller need not wait for the copy.
        captured();
    }
    SendStagedCopies(s);
    ++s.frame.frameNumber;
}

} // namespace Gpu
