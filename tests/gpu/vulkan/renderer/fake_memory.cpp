/*
 * Supplies memory layouts and scripted Vulkan callables for memory tests. Attach installs lambdas
 * that read the driver's fields at each call, so a test can change budgets or failing types
 * afterwards, and the driver must stay at its address while the state uses it.
 */
#include "fake_memory.h"

namespace RendererTest {

VkPhysicalDeviceMemoryProperties MakeMemory(std::vector<u64> heaps, std::vector<FakeType> types) {
    VkPhysicalDeviceMemoryProperties m{};
    m.memoryHeapCount = static_cast<u32>(heaps.size());
    for (size_t i = 0; i < heaps.size(); ++i) {
        m.memoryHeaps[i].size = heaps[i];
    }
    m.memoryTypeCount = static_cast<u32>(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        m.memoryTypes[i] = {types[i].flags, types[i].heap};
    }
    return m;
}

VkPhysicalDeviceMemoryProperties DiscreteMemory() {
    return MakeMemory({8 * kGiB, 16 * kGiB}, {{kDL, 0}, {kHV | kHC, 1}, {kHV | kHC | kCached, 1}, {kDL | kHV | kHC, 0}});
}

void FakeDriver::Attach(Gpu::DeviceMemory& s) {
    s.textures = &textures;
    s.memoryReport = nullptr;
    s.calls.allocate = [this](VkDevice, const VkMemoryAllocateInfo& info, VkDeviceMemory* out) {
        // Recorded before the failure check, so refused attempts appear too.
        tried.push_back(info.memoryTypeIndex);
        if (failAll || failingTypes.contains(info.memoryTypeIndex)) {
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        *out = reinterpret_cast<VkDeviceMemory>(nextHandle);
        // Only a success advances the handle: 0x1000, then 0x2000, with failures between them
        // consuming none.
        nextHandle += 0x1000;
        return VK_SUCCESS;
    };
    s.calls.readBudget = [this](VkPhysicalDevice, VkPhysicalDeviceMemoryBudgetPropertiesEXT& b) {
        ++budgetReads;
        for (u32 h = 0; h < VK_MAX_MEMORY_HEAPS; ++h) {
            b.heapBudget[h] = budget[h];
            b.heapUsage[h] = usage[h];
        }
    };
}

} // namespace RendererTest
