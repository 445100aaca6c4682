#pragma once
// The device capability report of debug mode: ten lines on the device, its limits, the bindless
// budget, subgroups, sparse residency and the memory layout chosen, queues, memory, formats,
// extensions and the shader path.
#include <string>
#include <vector>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

// Everything the report prints, as the device and the renderer's state give it.
struct CapabilityFacts {
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceVulkan11Properties v11{};
    VkPhysicalDeviceVulkan12Properties v12{};
    VkPhysicalDeviceVulkan13Properties v13{};
    VkPhysicalDeviceFeatures features{};
    std::vector<VkFormatProperties> formats; // of kReportedFormats, in order
    std::vector<std::string> extensions;     // in the driver's order
    std::vector<VkQueueFamilyProperties> families;
    VkPhysicalDeviceMemoryProperties memory{};
    // Of the renderer.
    PipelineCaps caps{};
    bool fragmentInterlock = false;
    bool sizedIndexBinding = false;
    bool budgetAll = false, budgetTextures = false, singleHeapMemory = false, stageInDeviceMemory = false;
    bool directDrawTables = false, lowVram = false, imageCopiesThroughTemp = false;
    u32 budgetHeapMask = 0;
    u64 mirrorChunkSize = 0, imageBlockSize = 0, drawTableSize = 0, scratchSize = 0, tempBlockSize = 0,
        stageBlockSize = 0;
    u32 imageBlockCount = 0;
    u64 mirrorSize = 0, mirrorPageSize = 0;
    u32 mirrorTypeBits = 0;
    u32 queueFamily = 0, copyFamily = kNoType;
    bool copyOnRenderQueue = false; // copyQueue is queue
    bool readbackQueue = false;
};

inline constexpr u32 kReportedFormats[44] = {2,   3,   4,   5,   6,   7,   8,   9,   16,  37,  41,
                                             43,  44,  50,  58,  64,  70,  76,  77,  83,  91,  97,
                                             98,  100, 103, 109, 122, 123, 124, 125, 126, 127, 128,
                                             129, 130, 131, 133, 135, 137, 139, 141, 143, 145, 146};

std::vector<std::string> FormatCapabilityReport(const CapabilityFacts& facts);

} // namespace Gpu
