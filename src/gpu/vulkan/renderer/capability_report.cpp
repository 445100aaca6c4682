// The device capability report: the facts read from the device and the renderer, then the lines.
#include "gpu/vulkan/renderer/capability_report.h"

#include <fmt/format.h>

#include "gpu/gcn/input.h"

namespace Gpu {

namespace {
// Builds the debug-mode capability report in two halves. ReportCapabilities queries the physical
// device, adds the renderer's own choices and stores it all in one CapabilityFacts;
// FormatCapabilityReport turns that struct into text without touching Vulkan or the renderer, so
// its output depends on the struct alone. The lines then go one by one to reports.NoteInfo.
// Gathering has to come after queues, pools, mirror and staging have settled their sizes, because
// the values are copied as they stand at the call.
constexpr u32 kBindlessSampled = 18432;
constexpr u32 kBindlessSamplers = 256;
constexpr u32 kBindlessStorage = 18432;

// Whole mebibytes, rounded down: 1,572,864 bytes gives 1, and a size below 1 MiB prints as 0 MB.
u64 Mb(u64 bytes) { return bytes >> 20; }
} // namespace

// Each push_back makes one line of the report, in a fixed order. The arguments are matched to the
// placeholders by position alone, so swapping two numbers still compiles and prints them under the
// wrong label.
std::vector<std::string> FormatCapabilityReport(const CapabilityFacts& f) {
    std::vector<std::string> lines;
    const VkPhysicalDeviceProperties& p = f.properties;
    const VkPhysicalDeviceLimits& l = p.limits;
    const VkConformanceVersion& c = f.v12.conformanceVersion;
    // The API version is split into its parts, but driverVersion stays raw hex because each vendor
    // packs that number in its own way.
    lines.push_back(fmt::format(
        "Device: {} vendor {:04x} device {:04x} type {} api {}.{}.{} driver {:08x} \"{}\" \"{}\" id {} conformance "
        "{}.{}.{}.{}",
        p.deviceName, p.vendorID, p.deviceID, static_cast<u32>(p.deviceType), VK_API_VERSION_MAJOR(p.apiVersion),
        VK_API_VERSION_MINOR(p.apiVersion), VK_API_VERSION_PATCH(p.apiVersion), p.driverVersion, f.v12.driverName,
        f.v12.driverInfo, static_cast<u32>(f.v12.driverID), c.major, c.minor, c.subminor, c.patch));
    // TOO SMALL is only a mark in the text; nothing is stopped here. Both tests are strict, so a
    // limit exactly equal to what is used gets no mark. Fields with :x print in hex without a
    // prefix, so a maxBufferSize of 4 GiB reads 100000000.
    lines.push_back(fmt::format(
        "Limits: maxPushConstantsSize {} (used {}{}) maxBufferSize {:x} (mirror {:x}{}) maxMemoryAllocationSize {:x} "
        "sparseAddressSpaceSize {:x} maxMemoryAllocationCount {} maxSamplerAllocationCount {} "
        "maxDrawIndexedIndexValue {:x} maxImageDimension2D {} maxColorAttachments {} maxBoundDescriptorSets {} "
        "maxUniformBufferRange {:x} maxStorageBufferRange {:x} minUniformBufferOffsetAlignment {} "
        "minStorageBufferOffsetAlignment {} bufferImageGranularity {} nonCoherentAtomSize {} timestampPeriod {} "
        "maxSamplerAnisotropy {}",
        l.maxPushConstantsSize, Gcn::kPushConstantBytes,
        l.maxPushConstantsSize < Gcn::kPushConstantBytes ? ": TOO SMALL" : "",
        f.v13.maxBufferSize, f.mirrorSize, f.v13.maxBufferSize < f.mirrorSize ? ": TOO SMALL" : "",
        f.v11.maxMemoryAllocationSize, l.sparseAddressSpaceSize, l.maxMemoryAllocationCount,
        l.maxSamplerAllocationCount, l.maxDrawIndexedIndexValue, l.maxImageDimension2D, l.maxColorAttachments,
        l.maxBoundDescriptorSets, l.maxUniformBufferRange, l.maxStorageBufferRange, l.minUniformBufferOffsetAlignment,
        l.minStorageBufferOffsetAlignment, l.bufferImageGranularity, l.nonCoherentAtomSize, l.timestampPeriod,
        l.maxSamplerAnisotropy));
    const VkPhysicalDeviceVulkan12Properties& v = f.v12;
    // The three used counts come from the constants at the top of the file, not from the
    // descriptor layouts, so they have to be kept in step by hand. They are printed beside the
    // device limits for the reader to compare; no mark is added when a limit is lower.
    lines.push_back(fmt::format(
        "Bindless: uses sampled {} samplers {} storage {}; update-after-bind limits: set sampled {} samplers {} storage "
        "{}, stage sampled {} samplers {} storage {} resources {}, all pools {}; dynamic uniform buffers per set {}",
        kBindlessSampled, kBindlessSamplers, kBindlessStorage, v.maxDescriptorSetUpdateAfterBindSampledImages,
        v.maxDescriptorSetUpdateAfterBindSamplers, v.maxDescriptorSetUpdateAfterBindStorageImages,
        v.maxPerStageDescriptorUpdateAfterBindSampledImages, v.maxPerStageDescriptorUpdateAfterBindSamplers,
        v.maxPerStageDescriptorUpdateAfterBindStorageImages, v.maxPerStageUpdateAfterBindResources,
        v.maxUpdateAfterBindDescriptorsInAllPools, l.maxDescriptorSetUniformBuffersDynamic));
    // Stages and operations are Vulkan flag masks in hex: vertex, fragment and compute together
    // (1, 10 and 20) read 31.
    lines.push_back(fmt::format(
        "Subgroup: size {} (from {} to {}) stages {:x} sized stages {:x} operations {:x} quad in all stages {}",
        f.v11.subgroupSize, f.v13.minSubgroupSize, f.v13.maxSubgroupSize, f.v11.subgroupSupportedStages,
        f.v13.requiredSubgroupSizeStages, f.v11.subgroupSupportedOperations, f.v11.subgroupQuadOperationsInAllStages));
    // The feature flags from Vulkan are integers and print as 0 or 1, while the renderer's own are
    // bool and print as true or false. The mirror page size is hex bytes, so a 64 KiB page reads
    // 10000; the sizes in brackets go through Mb.
    lines.push_back(fmt::format(
        "Sparse: binding {} residency buffer {} aliased {} non-resident strict {}; mirror page {:x} memory types {:x}, "
        "integrated with budget {}, budget heaps {:x}, single_heap {}, stage_dev {}, direct_tables {}, compact {} "
        "[chunk {} MB, img {} MB x{}, table {} MB, scratch {} MB, temp {} MB, stage {} MB], image copies through a "
        "temp buffer {}, textures to system memory near the VRAM budget {}",
        f.features.sparseBinding, f.features.sparseResidencyBuffer, f.features.sparseResidencyAliased,
        p.sparseProperties.residencyNonResidentStrict, f.mirrorPageSize, f.mirrorTypeBits, f.budgetAll,
        f.budgetHeapMask, f.singleHeapMemory, f.stageInDeviceMemory, f.directDrawTables, f.lowVram,
        Mb(f.mirrorChunkSize), Mb(f.imageBlockSize), f.imageBlockCount, Mb(f.drawTableSize), Mb(f.scratchSize),
        Mb(f.tempBlockSize), Mb(f.stageBlockSize), f.imageCopiesThroughTemp, f.budgetTextures));
    std::string families;
    // The printed index is the family number, the same number that the render family and the copy
    // family refer to further along the line.
    for (size_t i = 0; i < f.families.size(); ++i) {
        const VkQueueFamilyProperties& q = f.families[i];
        families += fmt::format(" [{}: flags {:x} x{} timestamp bits {} granularity {}x{}x{}]", i, q.queueFlags,
                                q.queueCount, q.timestampValidBits, q.minImageTransferGranularity.width,
                                q.minImageTransferGranularity.height, q.minImageTransferGranularity.depth);
    }
    // A copy family wins over the other two cases; copyOnRenderQueue is looked at only when
    // copyFamily is kNoType. With copyFamily 1 the text is "the copy engine (family 1)" whatever
    // the flag says.
    const std::string uploads = f.copyFamily != kNoType ? fmt::format("the copy engine (family {})", f.copyFamily)
                                : f.copyOnRenderQueue    ? std::string("the render queue")
                                                         : std::string("a second render queue");
    lines.push_back(fmt::format("Queues:{}; render family {}, uploads on {}, readback {}", families, f.queueFamily,
                                uploads, f.readbackQueue ? "on its own queue" : "with the frame (no second copy queue)"));
    std::string memory = "Memory:";
    // Vulkan's heap and type arrays have a fixed size and only the first count entries are filled
    // in, so both loops stop at the counts, not at the array ends.
    for (u32 i = 0; i < f.memory.memoryHeapCount; ++i) {
        memory += fmt::format(" heap {} {} MB flags {:x}", i, Mb(f.memory.memoryHeaps[i].size),
                              f.memory.memoryHeaps[i].flags);
    }
    for (u32 i = 0; i < f.memory.memoryTypeCount; ++i) {
        memory += fmt::format(" type {} heap {} flags {:x}", i, f.memory.memoryTypes[i].heapIndex,
                              f.memory.memoryTypes[i].propertyFlags);
    }
    lines.push_back(std::move(memory));
    std::string formats = "Formats (VkFormat:optimal tiling features):";
    // Formats are paired with their features by index, which relies on the facts being gathered in
    // the order of kReportedFormats. The second bound ends the list early if fewer entries were
    // gathered. A feature value of 0 means the format has no use with optimal tiling.
    for (size_t i = 0; i < std::size(kReportedFormats) && i < f.formats.size(); ++i) {
        formats += fmt::format(" {}:{:x}", kReportedFormats[i], f.formats[i].optimalTilingFeatures);
    }
    lines.push_back(std::move(formats));
    std::string names;
    for (const std::string& e : f.extensions) {
        names += ' ';
        // Drops the common prefix to shorten the line: VK_KHR_swapchain becomes KHR_swapchain.
        // Each name brings its own leading space, so an empty list simply ends at the colon.
        names += e.starts_with("VK_") ? e.substr(3) : e;
    }
    lines.push_back(fmt::format("Extensions ({}), fragment interlock used {}, sized index binding {}:{}",
                                f.extensions.size(), f.fragmentInterlock, f.sizedIndexBinding, names));
    const PipelineCaps& k = f.caps;
    // The labels are shorter than the fields and do not always match them: reset_cmd_after_depth
    // shows intelWindowsDriver, and the eds3 group shows the seven dynamic-state capabilities from
    // depthClipNegativeOneToOne to colorWriteMask.
    lines.push_back(fmt::format(
        "ShaderPath: {} (forced {}), cache_control {}, gpl_fast_link {}, unrestricted_topology {}, depth_bounds {}, "
        "storage_read_nofmt {}, reset_cmd_after_depth {}, eds3[neg1to1 {} clamp {} samples {} a2c {} blend_en {} "
        "blend_eq {} mask {}]",
        ShaderPathName(k.path), k.forcedByEnv, k.pipelineCreationCacheControl, k.fastLinking, k.unrestrictedTopology,
        k.depthBounds, k.storageImageReadWithoutFormat, k.intelWindowsDriver, k.depthClipNegativeOneToOne,
        k.depthClampEnable, k.rasterizationSamples, k.alphaToCoverageEnable, k.colorBlendEnable, k.colorBlendEquation,
        k.colorWriteMask));
    return lines;
}

// The caller passes the queue families it has already read; they are copied, so the array need
// only live until this returns.
void Renderer::Impl::ReportCapabilities(const VkQueueFamilyProperties* families, u64 count) {
    const VkPhysicalDevice gpu = queues.physicalDevice;
    CapabilityFacts f;
    f.v11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES;
    f.v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES;
    f.v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES;
    // Links props to v11, v12 and v13 so that one query fills all four. The driver recognises each
    // struct by its sType, which is why those are set before the call.
    f.v11.pNext = &f.v12;
    f.v12.pNext = &f.v13;
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props.pNext = &f.v11;
    vkGetPhysicalDeviceProperties2(gpu, &props);
    // The links point into f itself, so they are cut once the query is done; a copy of the facts
    // would otherwise carry pointers into the first one.
    f.v11.pNext = f.v12.pNext = nullptr;
    f.properties = props.properties;
    vkGetPhysicalDeviceFeatures(gpu, &f.features);
    for (u32 format : kReportedFormats) {
        VkFormatProperties fp{};
        vkGetPhysicalDeviceFormatProperties(gpu, static_cast<VkFormat>(format), &fp);
        f.formats.push_back(fp);
    }
    u32 n = 0;
    // The first call only asks for the count, the second fills the list and writes back how many
    // entries it stored; the resize drops the rest. These are the extensions the device offers,
    // not the ones the renderer enabled.
    vkEnumerateDeviceExtensionProperties(gpu, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> list(n);
    vkEnumerateDeviceExtensionProperties(gpu, nullptr, &n, list.data());
    list.resize(n);
    for (const VkExtensionProperties& e : list) {
        f.extensions.emplace_back(e.extensionName);
    }
    f.families.assign(families, families + count);
    f.memory = memory.memoryProperties;
    f.caps = pipelineCaps;
    f.fragmentInterlock = fragmentInterlock;
    // The entry point being loaded stands for the feature here, so the report shows what the
    // renderer can really call.
    f.sizedIndexBinding = vk.vkCmdBindIndexBuffer2KHR != nullptr;
    f.budgetAll = memory.budgetAll;
    f.budgetTextures = memory.budgetTextures;
    f.budgetHeapMask = memory.budgetHeapMask;
    f.singleHeapMemory = singleHeapMemory;
    f.stageInDeviceMemory = memory.stageInDeviceMemory;
    f.directDrawTables = directDrawTables;
    f.lowVram = memory.lowVram;
    f.imageCopiesThroughTemp = imageCopiesThroughTemp;
    f.mirrorChunkSize = mirror.mirrorChunkSize;
    f.imageBlockSize = pools.imageBlockSize;
    f.imageBlockCount = pools.imageBlockCount;
    f.drawTableSize = pools.drawTableSize;
    f.scratchSize = pools.scratchSize;
    f.tempBlockSize = temp.tempBlockSize;
    f.stageBlockSize = staging.stageBlockSize;
    f.mirrorSize = mirror.mirrorSize;
    f.mirrorPageSize = mirror.mirrorPageSize;
    f.mirrorTypeBits = mirror.mirrorTypeBits;
    f.queueFamily = queues.queueFamily;
    f.copyFamily = queues.copyFamily;
    // Compares queue handles: when uploads have no queue of their own, both names hold the same
    // handle.
    f.copyOnRenderQueue = copyQueue == queues.queue;
    f.readbackQueue = readbackQueue != VK_NULL_HANDLE;
    for (std::string& line : FormatCapabilityReport(f)) {
        reports.NoteInfo(std::move(line));
    }
}

} // namespace Gpu
