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
// Shared by the mapping and its release in PageHashes, so both cover the same length: one u64 for
// each hashed guest page.
constexpr size_t kPageHashBytes = kHashedGuestPages * sizeof(u64);
}

// Fills the table with captureless lambdas that pass straight through to Vulkan; code that goes
// through a MemoryCalls can be given other functions in their place.
MemoryCalls DriverMemoryCalls() {
    MemoryCalls c;
    c.allocate = [](VkDevice device, const VkMemoryAllocateInfo& info, VkDeviceMemory* out) {
        return vkAllocateMemory(device, &info, nullptr, out);
    };
    c.readBudget = [](VkPhysicalDevice gpu, VkPhysicalDeviceMemoryBudgetPropertiesEXT& budget) {
        VkPhysicalDeviceMemoryProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
        // The budget figures come back through the pNext chain, so the caller must have set the
        // sType of `budget`; the plain properties in `props` are dropped.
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
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Impl,
// which the header only declares.
Renderer::~Renderer() = default;

PageHashes::PageHashes() {
    // Zero pages on demand: only the pages of touched guest memory ever get memory.
    void* p = mmap(nullptr, kPageHashBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure as MAP_FAILED, not null. Throwing from the constructor also means the
    // destructor never runs on a bad pointer.
    if (p == MAP_FAILED) {
        throw std::runtime_error("renderer page hashes: out of memory");
    }
    pageHashes = static_cast<u64*>(p);
}

PageHashes::~PageHashes() { munmap(pageHashes, kPageHashBytes); }

Renderer::Impl::Impl() : switches{Common::DebugLevel(), Common::Switches().boom} {
    memory.memoryReport = &MemoryReport;
    // Takes the address of the entry, not its present value, so a function pointer loaded after
    // construction is still seen through `faultInfo`.
    buffers.faultInfo = &vk.vkGetDeviceFaultInfoEXT;
}

// Copies plain handles and takes no ownership. The mutex is kept by pointer, so the context must
// outlive this object. `copyFamily` is not set here, yet CreateMirror reads it.
void DeviceQueues::CopyDevice(VulkanContext& context) {
    instance = context.instance;
    physicalDevice = context.physicalDevice;
    device = context.device;
    queue = context.queue;
    queueFamily = context.queueFamily;
    queueMutex = &context.queueMutex;
}

// Derives the budget flags, heap caps and block sizes from the device's memory and the mode. Later
// steps depend on earlier ones: an overridden heap size also decides the small-heap case below.
void ConfigureMemory(Renderer::Impl& s, const VkPhysicalDeviceMemoryProperties& memory, const MemoryMode& mode) {
    DeviceMemory& m = s.memory;
    m.memoryProperties = memory;
    const bool integrated = mode.type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU || mode.dedora.apu;
    m.budgetAll = integrated && mode.memoryBudget;
    // Excludes integrated devices, so this and `budgetAll` are never both true.
    m.budgetTextures = mode.lowVram && !integrated && mode.memoryBudget;
    const u32 heap = m.DeviceLocalHeap();
    // A reference into the stored copy: shrinking it below changes what later readers of
    // `m.memoryProperties` see, while the parameter `memory` keeps the driver's figures.
    VkMemoryHeap& local = m.memoryProperties.memoryHeaps[heap];
    m.limitedHeap = kNoType;
    m.limitedHeapCap = 0;
    m.vramOverride = false;
    if (mode.dedora.apu) {
        m.limitedHeap = heap;
        // An eighth of the heap plus a fixed share: a 16 GiB heap gives 2048 + 1568 = 3616 MiB.
        m.limitedHeapCap = local.size / 8 + 1568 * kMiB;
    } else if (mode.dedora.vramBytes != 0 && !integrated) {
        // The override can only shrink the heap. With 16 GiB present and 8 GiB asked for, the heap
        // becomes 8 GiB and the cap below seven eighths of that, 7 GiB.
        local.size = std::min<u64>(local.size, mode.dedora.vramBytes);
        m.limitedHeap = heap;
        m.limitedHeapCap = 7 * (local.size / 8);
        m.vramOverride = true;
    }
    m.budgetHeapMask = 0;
    if (mode.memoryBudget) {
        // Integrated devices watch every heap, so two heaps give 0b11; others watch only the
        // device-local one, so heap 1 gives 0b10. The test for 32 avoids shifting a 32-bit value
        // by its full width, which is undefined.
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
        // Must follow the low-VRAM block, whose 64 and 32 MiB these replace; the other low-VRAM
        // sizes stay.
        s.mirror.mirrorChunkSize = 32 * kMiB;
        s.staging.stageBlockSize = 16 * kMiB;
    }
    // Comes after both size choices, so that the fill equals the final chunk size.
    s.mirror.mirrorChunkFill = s.mirror.mirrorChunkSize;
}

namespace {
// Window sizes are whole multiples of this (a common sparse page size's multiple).
constexpr u64 kWindowGranule = 2 * kMiB;

u64 RoundDown(u64 v, u64 granule) { return v / granule * granule; }

std::string SizeText(u64 bytes) {
    return bytes % (1ull << 30) == 0 ? fmt::format("{} GB", bytes >> 30) : fmt::format("{} MB", bytes >> 20);
}
} // namespace

// Tries the full size, then half, both from guest address 0, then smaller windows from the default
// mapping base. `create` must leave the buffer in place when it succeeds. A returned size of 0
// means failure, and only then is `error` set.
MirrorWindow MakeMirrorBuffer(u64 sparseAddressSpace, u64 maxBufferSize, const std::function<VkResult(u64)>& create,
                              std::string& error) {
    const u64 limit = std::min(sparseAddressSpace, maxBufferSize);
    // Stays VK_SUCCESS when the full size is beyond the limit and never tried, so the messages
    // below mention only real failures.
    VkResult full = VK_SUCCESS;
    if (limit >= kFullMirrorSize) {
        full = create(kFullMirrorSize);
        if (full == VK_SUCCESS) {
            return {0, kFullMirrorSize};
        }
    }
    VkResult last = VK_SUCCESS;
    if (limit >= kHalfMirrorSize) {
        last = create(kHalfMirrorSize);
        if (last == VK_SUCCESS) {
            if (full != VK_SUCCESS) {
                Common::Log::WriteLine(fmt::format("Renderer: sparse mirror of {} GB failed ({}); using {} GB",
                                                   kFullMirrorSize >> 30, static_cast<s32>(full),
                                                   kHalfMirrorSize >> 30));
            }
            return {0, kHalfMirrorSize};
        }
        if (full != VK_SUCCESS) {
            Common::Log::WriteLine(fmt::format("Renderer: sparse mirror of {} GB failed ({}), of {} GB too ({})",
                                               kFullMirrorSize >> 30, static_cast<s32>(full), kHalfMirrorSize >> 30,
                                               static_cast<s32>(last)));
        } else {
            Common::Log::WriteLine(fmt::format("Renderer: sparse mirror of {} GB failed ({})", kHalfMirrorSize >> 30,
                                               static_cast<s32>(last)));
        }
    }
    // A window from the default mapping area, where the game's GPU memory is mapped first: as large
    // as the device allows (AMD's driver allows just under 4 GiB, not a power of two), halved after
    // each refusal.
    u64 size = limit >= kHalfMirrorSize ? kHalfMirrorSize / 2 : RoundDown(limit, kWindowGranule);
    while (size >= kWindowGranule) {
        last = create(size);
        if (last == VK_SUCCESS) {
            return {kDefaultMappingBase, size};
        }
        // The minus one makes a power of two step down too: 4094 MiB goes to 2048, then 1024. At 2
        // MiB the result rounds to 0, which ends the loop.
        const u64 next = RoundDown(std::bit_floor(size - 1), kWindowGranule);
        Common::Log::WriteLine(fmt::format("Renderer: sparse mirror of {} failed ({}){}", SizeText(size),
                                           static_cast<s32>(last),
                                           next >= kWindowGranule ? fmt::format("; trying {}", SizeText(next)) : ""));
        size = next;
    }
    // `last` is still VK_SUCCESS if the limit was under one granule and nothing was tried; the
    // device limits are then reported instead of a result code.
    error = last != VK_SUCCESS
                ? fmt::format("sparse mirror buffer failed ({})", static_cast<s32>(last))
                : fmt::format("sparse mirror buffer failed (sparse address space {:#x}, largest buffer {:#x})",
                              sparseAddressSpace, maxBufferSize);
    return {kDefaultMappingBase, 0};
}

bool CreateMirror(const DeviceQueues& q, GuestMirror& m, const VkPhysicalDeviceLimits& limits, std::string& error) {
    VkPhysicalDeviceMaintenance4Properties m4{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props.pNext = &m4;
    vkGetPhysicalDeviceProperties2(q.physicalDevice, &props);
    const u32 families[2] = {q.queueFamily, q.copyFamily};
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.flags = VK_BUFFER_CREATE_SPARSE_BINDING_BIT | VK_BUFFER_CREATE_SPARSE_RESIDENCY_BIT;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                 VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                 VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    // Concurrent sharing needs two distinct families, so it is chosen only when a copy family
    // exists. `families` must live through every `create` call, since `info` points to it.
    if (q.copyFamily != kNoType) {
        info.sharingMode = VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = 2;
        info.pQueueFamilyIndices = families;
    }
    const auto create = [&](u64 size) {
        info.size = size;
        const VkResult r = vkCreateBuffer(q.device, &info, nullptr, &m.mirrorBuffer);
        if (r != VK_SUCCESS) {
            m.mirrorBuffer = VK_NULL_HANDLE;
        }
        return r;
    };
    MirrorWindow window = MakeMirrorBuffer(limits.sparseAddressSpaceSize, m4.maxBufferSize, create, error);
    if (window.size == 0) {
        return false;
    }
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(q.device, m.mirrorBuffer, &req);
    // Residency binds whole pages: a window must end on one.
    if (req.alignment > 1 && window.size % req.alignment != 0) {
        // The old buffer goes first, because `create` overwrites the only handle to it. With 4 MiB
        // pages, a 4094 MiB window is made again at 4092 MiB.
        vkDestroyBuffer(q.device, m.mirrorBuffer, nullptr);
        window.size = RoundDown(window.size, req.alignment);
        if (window.size == 0 || create(window.size) != VK_SUCCESS) {
            // Needed when the window rounds to 0: `create` is then skipped and the handle would
            // still name the destroyed buffer.
            m.mirrorBuffer = VK_NULL_HANDLE;
            error = fmt::format("sparse mirror buffer failed (window of {:#x} bytes on pages of {:#x})", window.size,
                                req.alignment);
            return false;
        }
        vkGetBufferMemoryRequirements(q.device, m.mirrorBuffer, &req);
    }
    m.mirrorBase = window.base;
    m.mirrorSize = window.size;
    m.mirrorPageSize = req.alignment;
    m.mirrorTypeBits = req.memoryTypeBits;
    {
        std::lock_guard lock(m.mirrorMutex);
        // One bit per page, all clear. 4094 MiB in 64 KiB pages is 65504 pages, 1023.5 words; the
        // extra word holds the remainder and is spare when the count divides evenly.
        m.residentPages.assign((m.mirrorSize / m.mirrorPageSize) / 64 + 1, 0);
    }
    VkBufferDeviceAddressInfo addressInfo{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    addressInfo.buffer = m.mirrorBuffer;
    // Requires the device-address usage flag set above. A sparse buffer has its address before any
    // memory is bound.
    m.mirrorAddress = vkGetBufferDeviceAddress(q.device, &addressInfo);
    Common::Log::WriteLine(fmt::format(
        "Renderer: guest-memory mirror of {} MB covers guest addresses {:#x} to {:#x} (sparse page {} KB)",
        m.mirrorSize >> 20, m.mirrorBase, m.mirrorBase + m.mirrorSize, m.mirrorPageSize >> 10));
    return true;
}

u64 GuestMemoryDeviceOffset(const GuestMirror& mirror) {
    // Adding this to a guest address inside the window gives its device address: base 0x100000
    // mirrored at 0x300000 gives 0x200000, so guest 0x140000 is at 0x340000. If the base is the
    // larger, the unsigned subtraction wraps and the addition wraps back.
    return mirror.mirrorAddress - mirror.mirrorBase;
}

} // namespace Gpu
