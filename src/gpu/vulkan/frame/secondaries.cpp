// Secondary command buffers of the recording seats.
#include "gpu/vulkan/frame/secondaries.h"

namespace Gpu {

// Hands out begun secondary command buffers per seat and frame slot, and chains them into a main
// buffer in recording order. StartFrame rewinds a slot's counters and marks its pools stale, so it
// has to come before that slot's takes; Take then reuses or grows the seat's list, and
// SplitSecondary swaps a thread onto the next buffer.
void SecondaryPools::StartFrame(u32 slot) {
    if (seats != nullptr && used.size() < seats->size()) {
        used.resize(seats->size());
        stale.resize(seats->size(), {true, true});
    }
    for (auto& u : used) {
        u[slot & 1] = 0;
    }
    for (auto& s : stale) {
        s[slot & 1] = true;
    }
}

VkCommandBuffer SecondaryPools::Take(u32 seat, u32 slot) {
    slot &= 1;
    if (seats == nullptr || seat >= seats->size() || (*seats)[seat].pools[slot] == VK_NULL_HANDLE) {
        return VK_NULL_HANDLE;
    }
    if (used.size() < seats->size()) {
        used.resize(seats->size());
        stale.resize(seats->size(), {true, true});
    }
    RecordingSeat& s = (*seats)[seat];
    std::vector<VkCommandBuffer>& list = s.commands[slot];
    u32& n = used[seat][slot];
    // Resetting the pool keeps its buffers allocated and returns them to the initial state, so the
    // list stays valid for reuse.
    if (stale[seat][slot]) {
        stale[seat][slot] = false;
        vkResetCommandPool(device, s.pools[slot], 0);
    }
    // With two buffers listed, n = 1 reuses the second, while n = 2 allocates a third.
    if (n == list.size()) {
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        alloc.commandPool = s.pools[slot];
        alloc.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
        alloc.commandBufferCount = 1;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        if (vkAllocateCommandBuffers(device, &alloc, &cmd) != VK_SUCCESS) {
            return VK_NULL_HANDLE;
        }
        list.push_back(cmd);
    }
    VkCommandBuffer cmd = list[n++];
    // The inheritance info names no render pass, so the buffer must begin and end its own
    // rendering.
    const VkCommandBufferInheritanceInfo inheritance{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO};
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    begin.pInheritanceInfo = &inheritance;
    if (vkBeginCommandBuffer(cmd, &begin) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    // A secondary inherits no descriptor bindings from the buffer that executes it.
    if (bindless != VK_NULL_HANDLE && layout != VK_NULL_HANDLE) {
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &bindless, 0, nullptr);
    }
    return cmd;
}

void SplitSecondary(RecordingThread& t, SecondaryPools& pools, VkCommandBuffer main, u32 seat, u32 slot) {
    // Rendering has to be closed before its command buffer can end.
    EndRendering(t, false);
    // After a failed take `t.cmd` is `main` itself, which stays open and cannot execute itself.
    if (t.cmd != main && t.cmd != VK_NULL_HANDLE) {
        if (vkEndCommandBuffer(t.cmd) == VK_SUCCESS) {
            vkCmdExecuteCommands(main, 1, &t.cmd);
        }
    }
    const VkCommandBuffer next = pools.Take(seat, slot);
    t.cmd = next != VK_NULL_HANDLE ? next : main;
}

} // namespace Gpu
