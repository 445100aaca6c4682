// The renderer facade, the construction and release of the memory side of its state, and the
// memory side's share of the set-up.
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

PageHashes::PageHashes() {
    // Zero pages on demand: only the pages of touched guest memory ever get memory.
    void* p = mmap(nullptr, kPageHashBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        throw std::runtime_error("renderer page hashes: out of memory");
    }
    pageHashes = static_cast<u64*>(p);
}

PageHashes::~PageHashes() { munmap(pageHashes, kPageHashBytes); }

Renderer::Impl::Impl() : switches{Common::DebugLevel(), Common::Switches().boom} {
    memory.memoryReport = &MemoryReport;
    buffers.faultInfo = &vk.vkGetDeviceFaultInfoEXT;
}

void DeviceQueues::CopyDevice(VulkanContext& context) {
    instance = context.instance;
    physicalDevice = context.physicalDevice;
    device = context.device;
    queue = context.queue;
    queueFamily = context.queueFamily;
    queueMutex = &context.queueMutex;
}

void ConfigureMemory(Renderer::Impl& s, const VkPhysicalDeviceMemoryProperties& memory, const MemoryMode& mode) {
    DeviceMemory& m = s.memory;
    m.memoryProperties = memory;
    const bool integrated = mode.type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU || mode.dedora.apu;
    m.budgetAll = integrated && mode.memoryBudget;
    m.budgetTextures = mode.lowVram && !integrated && mode.memoryBudget;
    const u32 heap = m.DeviceLocalHeap();
    VkMemoryHeap& local = m.memoryProperties.memoryHeaps[heap];
    m.limitedHeap = kNoType;
    m.limitedHeapCap = 0;
    m.vramOverride = false;
    if (mode.dedora.apu) {
        m.limitedHeap = heap;
        m.limitedHeapCap = local.size / 8 + 1568 * kMiB;
    } else if (mode.dedora.vramBytes != 0 && !integrated) {
        local.size = std::min<u64>(local.size, mode.dedora.vramBytes);
        m.limitedHeap = heap;
        m.limitedHeapCap = 7 * (local.size / 8);
        m.vramOverride = true;
    }
    m.budgetHeapMask = 0;
    if (mode.memoryBudget) {
        m.budgetHeapMask = integrated ? (memory.memoryHeapCount >= 32 ? ~0u : (1u << memory.memoryHeapCount) - 1)
                                      : 1u << heap;
    }
    m.stageInDeviceMemory = !integrated;
    m.lowVram = mode.lowVram;
    m.storageOffsetAlignment = std::max<u64>(256, mode.minStorageBufferOffsetAlignment);
    if (mode.lowVram) {
        s.mirror.mirrorChunkSize = 64 * kMiB;
        s.staging.stageBlockSize = 32 * kMiB;
        s.temp.tempBlockSize = 16 * kMiB;
        s.pools.scratchSize = 32 * kMiB;
        s.pools.drawTableSize = 32 * kMiB;
        s.pools.imageBlockSize = 64 * kMiB;
        s.pools.imageBlockCount = 1;
    }
    // A small discrete heap needs the smaller chunks and blocks even in low-VRAM mode.
    if (!integrated && local.size <= 2560 * kMiB) {
        s.mirror.mirrorChunkSize = 32 * kMiB;
        s.staging.stageBlockSize = 16 * kMiB;
    }
    s.mirror.mirrorChunkFill = s.mirror.mirrorChunkSize;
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

bool CreateMirror(const DeviceQueues& q, GuestMirror& m, const VkPhysicalDeviceLimits& limits, std::string& error) {
    VkPhysicalDeviceMaintenance4Properties m4{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props.pNext = &m4;
    vkGetPhysicalDeviceProperties2(q.physicalDevice, &props);
    const MirrorWindow window = ChooseMirrorWindow(limits.sparseAddressSpaceSize, m4.maxBufferSize);
    if (window.size == 0) {
        error = fmt::format("sparse mirror buffer failed (sparse address space {:#x}, largest buffer {:#x})",
                            limits.sparseAddressSpaceSize, m4.maxBufferSize);
        return false;
    }
    const u32 families[2] = {q.queueFamily, q.copyFamily};
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.flags = VK_BUFFER_CREATE_SPARSE_BINDING_BIT | VK_BUFFER_CREATE_SPARSE_RESIDENCY_BIT;
    info.size = window.size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                 VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                 VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    if (q.copyFamily != kNoType) {
        info.sharingMode = VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = 2;
        info.pQueueFamilyIndices = families;
    }
    const VkResult r = vkCreateBuffer(q.device, &info, nullptr, &m.mirrorBuffer);
    if (r != VK_SUCCESS) {
        m.mirrorBuffer = VK_NULL_HANDLE;
        error = fmt::format("sparse mirror buffer failed ({})", static_cast<s32>(r));
        return false;
    }
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(q.device, m.mirrorBuffer, &req);
    m.mirrorBase = window.base;
    m.mirrorSize = window.size;
    m.mirrorPageSize = req.alignment;
    m.mirrorTypeBits = req.memoryTypeBits;
    {
        std::lock_guard lock(m.mirrorMutex);
        m.residentPages.assign((m.mirrorSize / m.mirrorPageSize) / 64 + 1, 0);
    }
    VkBufferDeviceAddressInfo addressInfo{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    addressInfo.buffer = m.mirrorBuffer;
    m.mirrorAddress = vkGetBufferDeviceAddress(q.device, &addressInfo);
    Common::Log::WriteLine(fmt::format(
        "Renderer: guest-memory mirror of {} MB covers guest addresses {:#x} to {:#x} (sparse page {} KB)",
        m.mirrorSize >> 20, m.mirrorBase, m.mirrorBase + m.mirrorSize, m.mirrorPageSize >> 10));
    return true;
}

u64 GuestMemoryDeviceOffset(const GuestMirror& mirror) {
    return mirror.mirrorAddress - mirror.mirrorBase;
}

} // namespace Gpu
