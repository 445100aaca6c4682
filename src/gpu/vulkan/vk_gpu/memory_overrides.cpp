/*
 * Decides whether a GPU counts as short of memory, and keeps a running total of device memory per
 * heap from the driver's report events. An environment value is parsed into DedoraGpuOverride,
 * which IsLowVramGpu refreshes on each call before weighing it against the device's heaps. The
 * report side is independent: the driver's callback feeds MemoryReport, and its mutex covers both
 * the updates and HeapBytes, so they may run on different threads.
 */
#include "gpu/vulkan/vk_gpu/memory_overrides.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "gpu/vulkan/vk_gpu/device_queries.h"
#include "orbis/common/debug.h"

namespace Gpu {

DedoraGpu DedoraGpuOverride{};
DeviceMemoryReport MemoryReport;

// Debug level 0 ignores the value. "vram:2048" gives 2048 << 20 = 2147483648 bytes, and "vram:"
// without digits gives 0, which means no limit.
DedoraGpu ParseDedoraGpu(u32 debug_level, const char* value) {
    DedoraGpu out{};
    if (debug_level == 0 || value == nullptr) {
        return out;
    }
    if (std::strcmp(value, "apu") == 0) {
        out.apu = true;
        return out;
    }
    constexpr std::string_view kVram = "vram:";
    if (std::strncmp(value, kVram.data(), kVram.size()) != 0) {
        return out;
    }
    // The largest MiB count that still fits 64 bits after the shift, 2^44 - 1. One above it marks
    // overflow, and further digits keep that mark. Reading stops at the first non-digit, so
    // "vram:512MB" counts as 512.
    constexpr u64 kMaxMiB = std::numeric_limits<u64>::max() >> 20;
    u64 mib = 0;
    for (const char* p = value + kVram.size(); *p >= '0' && *p <= '9'; ++p) {
        const u64 digit = static_cast<u64>(*p - '0');
        mib = mib > (kMaxMiB - digit) / 10 ? kMaxMiB + 1 : mib * 10 + digit;
    }
    out.vramBytes = mib > kMaxMiB ? std::numeric_limits<u64>::max() : mib << 20;
    return out;
}

u64 ReadDedoraGpu(u32 debug_level) {
    DedoraGpuOverride = ParseDedoraGpu(debug_level, std::getenv("ZEPH_DEDORA_GPU"));
    return DedoraGpuOverride.vramBytes;
}

u64 ReadDedoraGpu() { return ReadDedoraGpu(Common::DebugLevel()); }

bool IsLowVramGpu(VkPhysicalDevice device) {
    return IsLowVramGpu(VulkanDeviceQueries(VK_NULL_HANDLE), device, Common::DebugLevel());
}

bool IsLowVramGpu(const DeviceQueries& queries, VkPhysicalDevice device, u32 debug_level) {
    ReadDedoraGpu(debug_level);
    // Tested before the device, so this override answers true even for a null handle.
    if (DedoraGpuOverride.apu) {
        return true;
    }
    if (device == VK_NULL_HANDLE) {
        return false;
    }
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    queries.Properties(device, &props);
    VkPhysicalDeviceMemoryProperties memory{};
    queries.MemoryProperties(device, &memory);
    if (props.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) {
        u64 total = 0;
        for (u32 i = 0; i < memory.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
            total += memory.memoryHeaps[i].size;
        }
        return total <= kLowVramIntegratedLimit;
    }
    u64 local = 0;
    for (u32 i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        if ((memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0) {
            const u32 heap = memory.memoryTypes[i].heapIndex;
            local = heap < VK_MAX_MEMORY_HEAPS ? memory.memoryHeaps[heap].size : 0;
            break;
        }
    }
    // The override can only shrink the card: with 8 GiB local, "vram:3072" gives 3 GiB and a
    // low-VRAM answer, while "vram:16384" changes nothing.
    if (DedoraGpuOverride.vramBytes != 0 && DedoraGpuOverride.vramBytes < local) {
        local = DedoraGpuOverride.vramBytes;
    }
    return local <= kLowVramDiscreteLimit;
}

u64 DeviceMemoryReport::HeapBytes(u32 heap) {
    std::lock_guard lock(mutex);
    return heap < heapBytes.size() ? heapBytes[heap] : 0;
}

void ApplyDeviceMemoryReport(DeviceMemoryReport& report, const VkDeviceMemoryReportCallbackDataEXT& data) {
    std::lock_guard lock(report.mutex);
    switch (data.type) {
    case VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT:
    case VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_IMPORT_EXT:
        // An object on a heap beyond the table is not recorded, so its later free finds no entry
        // and subtracts nothing.
        if (data.heapIndex < report.heapBytes.size()) {
            auto [it, fresh] = report.objects.try_emplace(data.memoryObjectId);
            // An ID reported again without its free replaces the first report: counting both
            // would leave bytes in the heap that no free ever takes out.
            if (!fresh) {
                report.heapBytes[it->second.heap] -= it->second.size;
            }
            it->second = {data.size, data.heapIndex};
            report.heapBytes[data.heapIndex] += data.size;
        }
        break;
    case VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_FREE_EXT:
    case VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_UNIMPORT_EXT:
        if (auto it = report.objects.find(data.memoryObjectId); it != report.objects.end()) {
            // Uses the size and heap stored at allocation, because a free event does not carry a
            // valid size.
            report.heapBytes[it->second.heap] -= it->second.size;
            report.objects.erase(it);
        }
        break;
    default:
        break;
    }
}

void VKAPI_CALL OnDeviceMemoryReport(const VkDeviceMemoryReportCallbackDataEXT* data, void*) {
    if (data != nullptr) {
        ApplyDeviceMemoryReport(MemoryReport, *data);
    }
}

} // namespace Gpu

