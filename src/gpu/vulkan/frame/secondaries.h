#pragma once
// Secondary command buffers from the recording seats' pools: a fresh one begun with the bindless
// set bound, and the split of the current one.
#include <array>
#include <vector>

#include <vulkan/vulkan.h>

#include "gpu/vulkan/hazards/hazards.h"
#include "gpu/vulkan/renderer/renderer_objects.h"

namespace Gpu {

struct SecondaryPools {
    VkDevice device = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSet bindless = VK_NULL_HANDLE;
    std::vector<RecordingSeat>* seats = nullptr;
    std::vector<std::array<u32, 2>> used; // per seat and frame slot
    // Per seat and frame slot: the pool still holds the slot's last frame (retired by now).
    std::vector<std::array<bool, 2>> stale;

    // The frame slot's buffers may be taken again: each seat's pool is reset by its first take of
    // the frame, on the seat's own thread (a reset frees every command the pool's buffers hold,
    // which in a software driver costs as much as recording them), and a seat that records
    // nothing leaves its pool as it is.
    void StartFrame(u32 slot);
    // Null when the seat has no pool or the driver refused.
    VkCommandBuffer Take(u32 seat, u32 slot);
};

// The serial walk's split: the current secondary ends, runs in `main`, and recording goes on in a
// fresh one; `t.cmd` is the new one (null when none could be had: recording goes on in `main`).
void SplitSecondary(RecordingThread& t, SecondaryPools& pools, VkCommandBuffer main, u32 seat, u32 slot);

} // namespace Gpu
