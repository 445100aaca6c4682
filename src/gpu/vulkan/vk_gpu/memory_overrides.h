#pragma once
// The debug override that makes the renderer behave as on a smaller GPU (ZEPH_DEDORA_GPU), the
// low-VRAM test, and the driver's own per-heap account of device memory while an override runs.
#include <array>
#include <mutex>
#include <unordered_map>

#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Gpu {

class DeviceQueries;

struct DedoraGpu {
    bool apu;      // behave as an integrated GPU sharing the system RAM
    u64 vramBytes; // simulated device-local memory; 0: none
};
extern DedoraGpu DedoraGpuOverride;

// The override a value gives at a debug level ("apu", or "vram:" and MiB). A MiB count too large
// for 64-bit bytes saturates, which can lower nothing.
DedoraGpu ParseDedoraGpu(u32 debug_level, const char* value);
// Reads ZEPH_DEDORA_GPU into DedoraGpuOverride (again on every call) and returns vramBytes.
u64 ReadDedoraGpu();
u64 ReadDedoraGpu(u32 debug_level);

inline constexpr u64 kLowVramIntegratedLimit = 8ull << 30;
inline constexpr u64 kLowVramDiscreteLimit = 4ull << 30;
bool IsLowVramGpu(VkPhysicalDevice device);
bool IsLowVramGpu(const DeviceQueries& queries, VkPhysicalDevice device, u32 debug_level);

struct DeviceMemoryReport {
    struct Object {
        u64 size;
        u32 heap;
    };
    bool enabled = false;
    std::unordered_map<u64, Object> objects;
    std::array<u64, 16> heapBytes{};
    std::mutex mutex;

    // A heap's bytes as the driver reports them (0 for a heap beyond the table).
    u64 HeapBytes(u32 heap);
};
extern DeviceMemoryReport MemoryReport;

void VKAPI_CALL OnDeviceMemoryReport(const VkDeviceMemoryReportCallbackDataEXT* data, void* user);
// The same, into a given report (tests).
void ApplyDeviceMemoryReport(DeviceMemoryReport& report, const VkDeviceMemoryReportCallbackDataEXT& data);

} // namespace Gpu
