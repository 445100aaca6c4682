#pragma once
// The memory side's share of the renderer set-up: the memory mode and pool sizes of the device,
// and the guest-memory mirror with the window of guest addresses it covers.
#include <functional>
#include <string>

#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/vk_gpu/memory_overrides.h"

namespace Gpu {

struct MemoryMode {
    VkPhysicalDeviceType type;
    bool memoryBudget; // VK_EXT_memory_budget is enabled
    DedoraGpu dedora;
    bool lowVram;
    u64 minStorageBufferOffsetAlignment;
};
// Fixes the budget rules, the staging mode and the pool sizes; may lower the device-local heap's
// stored size under a VRAM override.
void ConfigureMemory(Renderer::Impl& s, const VkPhysicalDeviceMemoryProperties& memory, const MemoryMode& mode);

// The guest addresses the mirror covers: [base, base + size).
struct MirrorWindow {
    u64 base;
    u64 size;
    bool operator==(const MirrorWindow&) const = default;
};
// Makes the mirror's buffer through `create`, which answers the result of a sparse buffer of a
// size (holding the buffer on success): 32 GiB, then 16 GiB, from address 0, each only where both
// limits allow it; after that (and at once on a device that allows less) the largest window the
// limits allow from the default mapping area, then halved after each refusal. Every refusal is
// logged. The window of the buffer made, or size 0 with `error` when none could be.
MirrorWindow MakeMirrorBuffer(u64 sparseAddressSpace, u64 maxBufferSize, const std::function<VkResult(u64 size)>& create,
                              std::string& error);
// Creates the sparse mirror for the device's limits and logs its window; false with a reason.
bool CreateMirror(const DeviceQueues& queues, GuestMirror& mirror, const VkPhysicalDeviceLimits& limits,
                  std::string& error);
// The guest-memory device offset translated shaders add to a guest address: the mirror's device
// address less the window's base, wrapping.
u64 GuestMemoryDeviceOffset(const GuestMirror& mirror);

} // namespace Gpu
