#pragma once
// A renderer state without a device: made-up memory types and heaps, a scripted driver budget, and
// an allocator that fails on request and records what was tried.
#include <map>
#include <set>
#include <vector>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace RendererTest {

inline constexpr u64 kGiB = 1ull << 30;
inline constexpr VkMemoryPropertyFlags kDL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
inline constexpr VkMemoryPropertyFlags kHV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
inline constexpr VkMemoryPropertyFlags kHC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
inline constexpr VkMemoryPropertyFlags kCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

struct FakeType {
    VkMemoryPropertyFlags flags;
    u32 heap;
};
VkPhysicalDeviceMemoryProperties MakeMemory(std::vector<u64> heaps, std::vector<FakeType> types);
// A discrete GPU: heap 0 8 GiB device-local, heap 1 16 GiB system memory; types 0 DL (heap 0),
// 1 HV|HC (heap 1), 2 HV|HC|cached (heap 1), 3 DL|HV|HC (heap 0).
VkPhysicalDeviceMemoryProperties DiscreteMemory();

class FakeTextures : public Gpu::TextureSide {
public:
    bool FreeEmptyBlocks() override {
        ++freeCalls;
        return freeReleases;
    }
    Gpu::ImagePoolFigures Figures() override { return figures; }
    bool freeReleases = false;
    int freeCalls = 0;
    Gpu::ImagePoolFigures figures;
};

struct FakeDriver {
    // Attaches the fakes to the state's device memory.
    void Attach(Gpu::DeviceMemory& s);
    std::vector<u32> tried;       // memory types, in order
    std::set<u32> failingTypes;   // types whose allocation fails
    bool failAll = false;
    std::vector<u64> budget = std::vector<u64>(VK_MAX_MEMORY_HEAPS, 0);
    std::vector<u64> usage = std::vector<u64>(VK_MAX_MEMORY_HEAPS, 0);
    int budgetReads = 0;
    u64 nextHandle = 0x1000;
    FakeTextures textures;
};

} // namespace RendererTest
