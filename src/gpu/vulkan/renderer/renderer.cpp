// The renderer facade and the construction and release of the memory side of its state.
#include <bit>
#include <stdexcept>
#include <sys/mman.h>

#include <fmt/format.h>

#include "gpu/vulkan/renderer/memory_setup.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace {
constexpr size_t kPageHashBytes = kHashedGuestPages * sizeof(u64);
}

MemoryCalls DriverMemoryCalls() {
    MemoryCalls c;
    c.allocate = [](VkDevice device, const VkMemoryAllocateInfo& info, VkDeviceMemory* out) {
        return vkAllocateMemory(device, &info, nullptr, out);
    };
    c.readBudget = [](VkPhysicalDevice gpu, VkPhysicalDeviceMemoryBudgetPropertiesEXT& budget) {
        VkPhysicalDeviceMemoryProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
        props.pNext = &budget;
        vkGetPhysicalDeviceMemoryProperties2(gpu, &props);
    };
    c.queryResults = [](VkDevice device, VkQueryPool pool, u32 first, u32 count, size_t bytes, void* data,
                        VkDeviceSize stride, VkQueryResultFlags flags) {
        return vkGetQueryPoolResults(device, pool, first, count, bytes, data, stride, flags);
    };
    return c;
}

Renderer::Renderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Renderer::~Renderer() = default;

Renderer::Impl::Impl() : debugLevel(Common::DebugLevel()), boom(Common::Switches().boom), calls(DriverMemoryCalls()) {
    memoryReport = &MemoryReport;
    // Zero pages on demand: only the pages of touched guest memory ever get memory.
    void* p = mmap(nullptr, kPageHashBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        throw std::runtime_error("renderer page hashes: out of memory");
    }
    pageHashes = static_cast<u64*>(p);
}

Renderer::Impl::~Impl() {
    StopRecorderThreads();
    if (device != VK_NULL_HANDLE) {
        vkDeviceWaitIdle(device);
        for (std::vector<Buffer>* list : {&stagingBlocks, &stagingDeviceBlocks, &tempBlocks}) {
            for (Buffer& b : *list) {
                DestroyBuffer(b);
            }
        }
        if (mirrorBuffer != VK_NULL_HANDLE) {
            vkDestroyBuffer(device, mirrorBuffer, nullptr);
        }
        for (VkDeviceMemory chunk : mirrorChunks) {
            vkFreeMemory(device, chunk, nullptr);
        }
    }
    munmap(pageHashes, kPageHashBytes);
}

void Renderer::Impl::CopyDevice(VulkanContext& context) {
    instance = context.instance;
    physicalDevice = context.physicalDevice;
    device = context.device;
    queue = context.queue;
    queueFamily = context.queueFamily;
    queueMutex = &context.queueMutex;
}

void ConfigureMemory(Renderer::Impl& s, const VkPhysicalDeviceMemoryProperties& memory, const MemoryMode& mode) {
    s.memoryProperties = memory;
    const bool integrated = mode.type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU || mode.dedora.apu;
    s.budgetAll = integrated && mode.memoryBudget;
    s.budgetTextures = mode.lowVram && !integrated && mode.memoryBudget;
    const u32 heap = s.DeviceLocalHeap();
    VkMemoryHeap& local = s.memoryProperties.memoryHeaps[heap];
    s.limitedHeap = kNoType;
    s.limitedHeapCap = 0;
    s.vramOverride = false;
    if (mode.dedora.apu) {
        s.limitedHeap = heap;
        s.limitedHeapCap = local.size / 8 + 1568 * kMiB;
    } else if (mode.dedora.vramBytes != 0 && !integrated) {
        local.size = std::min<u64>(local.size, mode.dedora.vramBytes);
        s.limitedHeap = heap;
        s.limitedHeapCap = 7 * (local.size / 8);
        s.vramOverride = true;
    }
    s.budgetHeapMask = 0;
    if (mode.memoryBudget) {
        s.budgetHeapMask = integrated ? (memory.memoryHeapCount >= 32 ? ~0u : (1u << memory.memoryHeapCount) - 1)
                                      : 1u << heap;
    }
    s.stageInDeviceMemory = !integrated;
    s.lowVram = mode.lowVram;
    s.storageOffsetAlignment = std::max<u64>(256, mode.minStorageBufferOffsetAlignment);
    if (mode.lowVram) {
        s.mirrorChunkSize = 64 * kMiB;
        s.stageBlockSize = 32 * kMiB;
        s.tempBlockSize = 16 * kMiB;
        s.scratchSize = 32 * kMiB;
        s.drawTableSize = 32 * kMiB;
        s.imageBlockSize = 64 * kMiB;
        s.imageBlockCount = 1;
    } else if (!integrated && local.size <= 2560 * kMiB) {
        s.mirrorChunkSize = 32 * kMiB;
        s.stageBlockSize = 16 * kMiB;
    }
    s.mirrorChunkFill = s.mirrorChunkSize;
}

MirrorWindow ChooseMirrorWindow(u64 sparseAddressSpace, u64 maxBufferSize) {
    const u64 limit = std::min(sparseAddressSpace, maxBufferSize);
    if (limit >= kFullMirrorSize) {
        return {0, kFullMirrorSize};
    }
    if (limit >= kHalfMirrorSize) {
        return {0, kHalfMirrorSize};
    }
    return {kDefaultMappingBase, limit < kGuestPage ? 0 : std::bit_floor(limit)};
}

bool CreateMirror(Renderer::Impl& s, const VkPhysicalDeviceLimits& limits, std::string& error) {
    VkPhysicalDeviceMaintenance4Properties m4{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props.pNext = &m4;
    vkGetPhysicalDeviceProperties2(s.physicalDevice, &props);
    const MirrorWindow window = ChooseMirrorWindow(limits.sparseAddressSpaceSize, m4.maxBufferSize);
    if (window.size == 0) {
        error = fmt::format("sparse mirror buffer failed (sparse address space {:#x}, largest buffer {:#x})",
                            limits.sparseAddressSpaceSize, m4.maxBufferSize);
        return false;
    }
    const u32 families[2] = {s.queueFamily, s.copyFamily};
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.flags = VK_BUFFER_CREATE_SPARSE_BINDING_BIT | VK_BUFFER_CREATE_SPARSE_RESIDENCY_BIT;
    info.size = window.size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                 VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                 VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    if (s.copyFamily != kNoType) {
        info.sharingMode = VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = 2;
        info.pQueueFamilyIndices = families;
    }
    const VkResult r = vkCreateBuffer(s.device, &info, nullptr, &s.mirrorBuffer);
    if (r != VK_SUCCESS) {
        s.mirrorBuffer = VK_NULL_HANDLE;
        error = fmt::format("sparse mirror buffer failed ({})", static_cast<s32>(r));
        return false;
    }
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(s.device, s.mirrorBuffer, &req);
    s.mirrorBase = window.base;
    s.mirrorSize = window.size;
    s.mirrorPageSize = req.alignment;
    s.mirrorTypeBits = req.memoryTypeBits;
    s.residentPages.assign((s.mirrorSize / s.mirrorPageSize) / 64 + 1, 0);
    VkBufferDeviceAddressInfo addressInfo{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    addressInfo.buffer = s.mirrorBuffer;
    s.mirrorAddress = vkGetBufferDeviceAddress(s.device, &addressInfo);
    Common::Log::WriteLine(fmt::format(
        "Renderer: guest-memory mirror of {} MB covers guest addresses {:#x} to {:#x} (sparse page {} KB)",
        s.mirrorSize >> 20, s.mirrorBase, s.mirrorBase + s.mirrorSize, s.mirrorPageSize >> 10));
    return true;
}

u64 GuestMemoryDeviceOffset(const Renderer::Impl& s) {
    return s.mirrorAddress - s.mirrorBase;
}

} // namespace Gpu
