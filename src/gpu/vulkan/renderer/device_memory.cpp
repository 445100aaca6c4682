// Device memory: the memory type of a request, the budget rule, heap fallback, allocation with
// its retries, the one-line failure report, and the renderer's informational lines.
#include <algorithm>

#include <fmt/format.h>

#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/vk_gpu/memory_overrides.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace {

constexpr VkMemoryPropertyFlags kDeviceCoherentAmd = 0x40;
constexpr VkMemoryPropertyFlags kDeviceUncachedAmd = 0x80;
// Types never used for fallback allocations.
constexpr VkMemoryPropertyFlags kOddTypes =
    VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT | VK_MEMORY_PROPERTY_PROTECTED_BIT | kDeviceCoherentAmd | kDeviceUncachedAmd;
// The two standard bits are 0x10 and 0x20; with 0x40 and 0x80 they make 0xF0. The masks in
// ChooseMemoryType contain this same value as plain numbers, so a change here has to be carried
// over there.
static_assert(kOddTypes == 0xF0);

// The bound comes first because shifting a 32-bit value by 32 or more is undefined.
bool InBits(u32 bits, u32 i) {
    return i < 32 && ((bits >> i) & 1) != 0;
}

} // namespace

// Answers the heap of the first device-local type. Heap 0 is also the answer when no type is
// device local, so the result alone does not prove that such a heap exists.
u32 DeviceMemory::DeviceLocalHeap() const {
    for (u32 i = 0; i < memoryProperties.memoryTypeCount; ++i) {
        if (memoryProperties.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
            return memoryProperties.memoryTypes[i].heapIndex;
        }
    }
    return 0;
}

// Takes the driver's figures for each heap, then replaces those of limitedHeap when one is set. A
// limitedHeap of VK_MAX_MEMORY_HEAPS or more means that no heap is limited.
BudgetSnapshot DeviceMemory::QueryBudget() {
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    calls.readBudget(queues.physicalDevice, budget);
    BudgetSnapshot s;
    for (u32 h = 0; h < VK_MAX_MEMORY_HEAPS; ++h) {
        s.budget[h] = budget.heapBudget[h];
        s.usage[h] = budget.heapUsage[h];
    }
    if (limitedHeap < VK_MAX_MEMORY_HEAPS) {
        // The cap can only lower the budget; a driver that already grants less keeps its own
        // figure.
        s.budget[limitedHeap] = std::min(s.budget[limitedHeap], limitedHeapCap);
        if (memoryReport != nullptr && memoryReport->enabled && limitedHeap <= 15) {
            const u64 bytes = memoryReport->HeapBytes(limitedHeap);
            // When the report answers ~0, the usage read from the driver stays in place.
            if (bytes != ~0ull) {
                s.usage[limitedHeap] = bytes;
            }
        } else {
            // Without the driver's report the simulated heap holds what the renderer holds: a
            // driver may count other use in its heap's usage (a software device counts the whole
            // machine's memory), which would fill the simulated heap before anything was made.
            s.usage[limitedHeap] = HeldDeviceBytes();
        }
    }
    return s;
}

// Image blocks count at full size even where parts of them are free, because the heap has given up
// the whole block. Host buffers are left out.
u64 DeviceMemory::HeldDeviceBytes() {
    const ImagePoolFigures pool = textures->Figures();
    return heldMirrorBytes.load() + heldDeviceBufferBytes.load() + pool.blockCount * pool.blockSize +
           pool.dedicatedBytes;
}

// Picks the first allowed device-local type and, where a budget rule applies, moves to another
// heap when the first has no room. If no heap has room it still answers the first choice and
// leaves the outcome to the allocation itself.
u32 DeviceMemory::ChooseMemoryType(u32 typeBits, u64 size, bool texture) {
    const auto& types = memoryProperties.memoryTypes;
    const auto& heaps = memoryProperties.memoryHeaps;
    u32 t = kNoType;
    for (u32 i = 0; i < memoryProperties.memoryTypeCount; ++i) {
        if (InBits(typeBits, i) && (types[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
            t = i;
            break;
        }
    }
    // With budgetAll every request that reaches this method is checked; otherwise only textures
    // are, and only under budgetTextures. Past this point t is a real type index, which the
    // lookups below depend on.
    if (budgetAll) {
        if (t == kNoType) {
            return kNoType;
        }
    } else if (!(texture && t != kNoType && budgetTextures)) {
        return t;
    }
    const BudgetSnapshot snap = QueryBudget();
    // An eighth of the heap is kept free. For an 8 GiB heap with a 7.5 GiB budget and 6 GiB in
    // use, 0.25 GiB fits (6 + 0.25 + 1 = 7.25), while 0.75 GiB does not (7.75).
    auto fits = [&](u32 heap) { return snap.usage[heap] + size + heaps[heap].size / 8 <= snap.budget[heap]; };
    const u32 h = types[t].heapIndex;
    if (fits(h)) {
        return t;
    }
    // Both masks hold kOddTypes and the host-cached bit 0x08. 0xF9 adds the device-local bit, so a
    // texture-only fallback leaves device-local memory, while budgetAll may also move to another
    // device-local heap.
    const VkMemoryPropertyFlags excluded = budgetAll ? 0xF8 : 0xF9;
    u32 pick = kNoType;
    for (u32 j = 0; j < memoryProperties.memoryTypeCount; ++j) {
        const u32 heap = types[j].heapIndex;
        if (!InBits(typeBits, j) || heap == h || (types[j].propertyFlags & excluded) || !fits(heap)) {
            continue;
        }
        // The largest heap with room wins; between equal heaps the lower type index stays.
        if (pick == kNoType || heaps[heap].size > heaps[types[pick].heapIndex].size) {
            pick = j;
        }
    }
    if (pick == kNoType) {
        return t;
    }
    if (!fallbackLogged.exchange(true)) {
        const u32 heap = types[pick].heapIndex;
        Common::Log::WriteLine(fmt::format(
            "Renderer: device-local heap {} ({} MB) is at its budget; {} now also comes from heap {} ({} MB, type {})", h,
            heaps[h].size >> 20, budgetAll ? "device memory" : "texture memory", heap, heaps[heap].size >> 20, pick));
    }
    return pick;
}

// Makes a single attempt with one type. It sets result on each path, but writes chosenType only on
// success, so a caller that tries several types is left with the one that worked.
VkDeviceMemory DeviceMemory::TryAllocate(const VkMemoryRequirements& req, u32 type, bool deviceAddress,
                                           u32* chosenType, VkResult& result) {
    if (type == kNoType || type >= memoryProperties.memoryTypeCount) {
        result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
        return VK_NULL_HANDLE;
    }
    const u32 heap = memoryProperties.memoryTypes[type].heapIndex;
    // Under a VRAM override the stored heap size may be lower than the real one, which the driver
    // does not know. The limit is therefore enforced here, with the error a full heap would give.
    if (vramOverride && heap == limitedHeap) {
        const BudgetSnapshot snap = QueryBudget();
        if (req.size + snap.usage[heap] > memoryProperties.memoryHeaps[heap].size) {
            result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
            return VK_NULL_HANDLE;
        }
    }
    VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = req.size;
    info.memoryTypeIndex = type;
    info.pNext = deviceAddress ? &flags : nullptr;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    result = calls.allocate(queues.device, info, &memory);
    if (result != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    if (chosenType != nullptr) {
        *chosenType = type;
    }
    return memory;
}

// Tries the preferred type, then the same type again once empty image blocks are freed, then the
// other suitable types in index order. Only when these fail is the failure recorded and a null
// handle returned.
VkDeviceMemory DeviceMemory::AllocateMemory(const VkMemoryRequirements& req, VkMemoryPropertyFlags want,
                                              bool deviceAddress, bool deviceLocalOnly, bool texture,
                                              u32* chosenType) {
    const auto& types = memoryProperties.memoryTypes;
    const u32 typeBits = req.memoryTypeBits;
    auto firstWith = [&](VkMemoryPropertyFlags flags) {
        for (u32 i = 0; i < memoryProperties.memoryTypeCount; ++i) {
            if (InBits(typeBits, i) && (types[i].propertyFlags & flags) == flags) {
                return i;
            }
        }
        return kNoType;
    };
    u32 e;
    if (deviceLocalOnly) {
        e = firstWith(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    } else if (want == VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
        // Reached only when want is exactly the device-local bit. A request with further bits
        // takes the first type that has them all, without a budget check.
        e = ChooseMemoryType(typeBits, req.size, texture);
    } else {
        e = firstWith(want);
    }
    VkResult firstResult = VK_SUCCESS;
    VkDeviceMemory memory = TryAllocate(req, e, deviceAddress, chosenType, firstResult);
    // The retry overwrites firstResult, so the failure line shows the later of the two results. It
    // is skipped when no block was freed, as nothing would have changed.
    if (memory == VK_NULL_HANDLE && textures->FreeEmptyBlocks()) {
        memory = TryAllocate(req, e, deviceAddress, chosenType, firstResult);
    }
    if (memory != VK_NULL_HANDLE) {
        return memory;
    }
    const u32 heapOfE = e == kNoType ? kNoType : types[e].heapIndex;
    for (u32 i = 0; i < memoryProperties.memoryTypeCount; ++i) {
        const VkMemoryPropertyFlags f = types[i].propertyFlags;
        if (i == e || !InBits(typeBits, i) || (f & kOddTypes)) {
            continue;
        }
        if (deviceLocalOnly && !(f & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
            continue;
        }
        // A host-visible request may use any heap, but the type must also be coherent. Other
        // requests skip the heap that has just refused, because another type of that heap draws on
        // the same memory.
        if (want & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
            constexpr VkMemoryPropertyFlags hv = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            if ((f & hv) != hv) {
                continue;
            }
        } else if (heapOfE != kNoType && types[i].heapIndex == heapOfE) {
            continue;
        }
        // A separate result keeps firstResult for the report, which describes the preferred type
        // and not the fallbacks.
        VkResult r = VK_SUCCESS;
        memory = TryAllocate(req, i, deviceAddress, chosenType, r);
        if (memory != VK_NULL_HANDLE) {
            return memory;
        }
    }
    allocationFailed.store(true);
    const ImagePoolFigures pool = textures->Figures();
    const BudgetSnapshot snap = budgetHeapMask != 0 ? QueryBudget() : BudgetSnapshot{};
    // Without a preferred type the line shows heap 0, and its type is then the kNoType value.
    const u32 heap = heapOfE == kNoType ? 0 : heapOfE;
    std::string line = fmt::format(
        "vkAllocateMemory {}: {} bytes, type {} of {:x}, want {:x}, heap {} used {} of {} MB (held MB: mirror {}, "
        "img_blocks {} free {}, ded_img {}, dev_buf {}, host_buf {})",
        static_cast<s32>(firstResult), req.size, static_cast<s32>(e), typeBits, want, heap, snap.usage[heap] >> 20,
        memoryProperties.memoryHeaps[heap].size >> 20, heldMirrorBytes.load() >> 20,
        (pool.blockCount * pool.blockSize) >> 20, pool.freeBytes >> 20, pool.dedicatedBytes >> 20,
        heldDeviceBufferBytes.load() >> 20, heldHostBufferBytes.load() >> 20);
    // The log gets the first failure only; NoteInfo is given each one and drops repeats of the
    // same text.
    if (!allocFailureLogged.exchange(true)) {
        Common::Log::WriteLine(line);
    }
    reports.NoteInfo(std::move(line));
    return VK_NULL_HANDLE;
}

void Reports::NoteInfo(std::string line) {
    if (switches.debugLevel == 0) {
        return;
    }
    std::lock_guard lock(issueMutex);
    // The set takes its own copy, so the line can still be moved into the queue afterwards. A text
    // seen before is not queued again.
    if (infoSeen.insert(line).second) {
        pendingInfo.push_back(std::move(line));
    }
}

} // namespace Gpu
