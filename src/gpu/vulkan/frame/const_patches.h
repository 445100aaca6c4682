#pragma once
// Constant patches: draw-table bytes that lie where the GPU itself wrote earlier in the frame are
// not copied by the CPU but by a GPU copy from the mirror, in command order just before the draw.
#include <functional>
#include <span>
#include <vector>

#include <vulkan/vulkan.h>

#include "gpu/vulkan/hazards/hazards.h"

namespace Gpu {

struct ConstPatch {
    u32 destination; // within the stage's draw table
    u64 source;      // guest address, its offset in the mirror
    u64 size;
};

struct PatchBuffers {
    VkBuffer mirror = VK_NULL_HANDLE;
    u64 mirrorBase = 0;
    VkBuffer drawTable = VK_NULL_HANDLE;
    std::function<void(u64 begin, u64 end)> ensureResident;
    std::function<void(VkCommandBuffer, VkBuffer, VkBuffer, std::span<const VkBufferCopy>)> copy;
};
void DriverPatchCopy(PatchBuffers& b);

// One copy of all patches of both stages (the first span's first), then one complete barrier;
// nothing, and the pass stays open, when both are empty.
void ApplyConstPatches(RecordingThread& t, const PatchBuffers& b, std::span<const ConstPatch> first, u64 firstTable,
                       std::span<const ConstPatch> second, u64 secondTable);

} // namespace Gpu
