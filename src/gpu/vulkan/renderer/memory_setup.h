#pragma once
// The memory side's share of the renderer set-up: the memory mode and pool sizes of the device,
// and the guest-memory mirror with the window of guest addresses it covers.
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
// The full 32 GiB (or 16 GiB) from address 0 where the device allows it; else the largest power of
// two both limits allow, from the default mapping area. Size 0 when the device allows no page.
MirrorWindow ChooseMirrorWindow(u64 sparseAddressSpace, u64 maxBufferSize);
// Creates the sparse mirror for the device's limits and logs its window; false with a reason.
bool CreateMirror(const DeviceQueues& queues, GuestMirror& mirror, const VkPhysicalDeviceLimits& limits,
                  std::string& error);
// The guest-memory device offset translated shaders add to a guest address: the mirror's device
// address less the window's base, wrapping.
u64 GuestMemoryDeviceOffset(const GuestMirror& mirror);

} // namespace Gpu
