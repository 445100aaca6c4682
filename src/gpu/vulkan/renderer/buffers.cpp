// Named buffers with their own memory, the staging and temporary bump allocators of the frame,
// the host-to-twin transfers of staged copies, and the renderer's list of distinct issues.
#include <algorithm>

#include <fmt/format.h>

#include "gpu/vulkan/renderer/renderer_impl.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace {
// Once this many distinct messages are held, NoteIssue drops new ones and NoteRefusal stops
// logging them.
constexpr size_t kMaxIssues = 64;
constexpr size_t kDrawLineSuffix = 80;
} // namespace

// Fills `out` only after every step has succeeded, so a failure leaves it empty and callers test
// out.buffer. Each early return first releases what the earlier steps made. An old buffer in `out`
// is overwritten, not destroyed, so it has to be released beforehand.
void BufferMaker::CreateBuffer(Buffer& out, u64 size, VkBufferUsageFlags usage, bool mapped, const char* name,
                                  bool concurrent) {
    out = {};
    // Vulkan requires this usage for the vkGetBufferDeviceAddress call at the end, whatever usage
    // the caller passed.
    usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    const u32 families[2] = {queues.queueFamily, queues.copyFamily};
    const VkDevice device = queues.device;
    const VkPhysicalDeviceMemoryProperties& memoryProperties = memory.memoryProperties;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    // Concurrent sharing lets both queue families use the buffer without ownership transfers.
    // Without a separate copy family there is nothing to share, and the buffer stays exclusive.
    if (concurrent && queues.copyFamily != kNoType) {
        info.sharingMode = VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = 2;
        info.pQueueFamilyIndices = families;
    }
    VkBuffer buffer = VK_NULL_HANDLE;
    VkResult r = vkCreateBuffer(device, &info, nullptr, &buffer);
    if (r != VK_SUCCESS) {
        memory.reports.NoteInfo(
            fmt::format("vkCreateBuffer {}: {} bytes, usage {:x}, {}", static_cast<s32>(r), size, usage, name));
        return;
    }
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(device, buffer, &req);
    VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    if (mapped) {
        want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        // A mapped buffer that is not a transfer source may be read by the CPU, which is slow from
        // uncached memory, so a cached type is preferred if the buffer allows one. Otherwise plain
        // coherent memory is asked for. Coherence is kept in both cases, as nothing here flushes
        // or invalidates.
        if (!(usage & VK_BUFFER_USAGE_TRANSFER_SRC_BIT)) {
            const VkMemoryPropertyFlags cached = want | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
            for (u32 i = 0; i < memoryProperties.memoryTypeCount; ++i) {
                if (((req.memoryTypeBits >> i) & 1) && (memoryProperties.memoryTypes[i].propertyFlags & cached) == cached) {
                    want = cached;
                    break;
                }
            }
        }
    }
    VkDeviceMemory bound = memory.AllocateMemory(req, want, true, false, false, nullptr);
    if (bound == VK_NULL_HANDLE) {
        vkDestroyBuffer(device, buffer, nullptr);
        return;
    }
    r = vkBindBufferMemory(device, buffer, bound, 0);
    if (r != VK_SUCCESS) {
        memory.reports.NoteInfo(
            fmt::format("vkBindBufferMemory {}: {} bytes, usage {:x}, {}", static_cast<s32>(r), size, usage, name));
        vkDestroyBuffer(device, buffer, nullptr);
        vkFreeMemory(device, bound, nullptr);
        return;
    }
    void* pointer = nullptr;
    if (mapped) {
        r = vkMapMemory(device, bound, 0, size, 0, &pointer);
        if (r != VK_SUCCESS || pointer == nullptr) {
            memory.reports.NoteInfo(
                fmt::format("vkMapMemory {}: {} bytes, usage {:x}, {}", static_cast<s32>(r), size, usage, name));
            vkDestroyBuffer(device, buffer, nullptr);
            vkFreeMemory(device, bound, nullptr);
            return;
        }
        // Counts the requested size, not the size of the allocation, because DestroyBuffer
        // subtracts b.size and picks the counter by whether the buffer is mapped.
        memory.heldHostBufferBytes += size;
    } else {
        memory.heldDeviceBufferBytes += size;
    }
    VkBufferDeviceAddressInfo addressInfo{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    addressInfo.buffer = buffer;
    const VkDeviceAddress address = vkGetBufferDeviceAddress(device, &addressInfo);
    if (LogActive()) {
        std::lock_guard lock(bufferLogMutex);
        // The freed frame ~0u marks the entry as live; DestroyBuffer searches for that value.
        bufferLog.push_back({reinterpret_cast<u64>(buffer), name, size, frame.frameNumber, ~0u, frame.slotIndex, 0});
    }
    out = {buffer, bound, pointer, address, size};
}

// Destroys at once, without waiting for the GPU, so no pending command buffer may still use the
// buffer. An empty Buffer passes through harmlessly, and the reset at the end makes a second call
// do nothing. Freeing the memory also unmaps it.
void BufferMaker::DestroyBuffer(Buffer& b) {
    if (b.buffer != VK_NULL_HANDLE) {
        if (LogActive()) {
            std::lock_guard lock(bufferLogMutex);
            // A driver may reuse a handle value, so the search runs from the newest entry and
            // takes the first one still marked live.
            for (auto it = bufferLog.rbegin(); it != bufferLog.rend(); ++it) {
                if (it->handle == reinterpret_cast<u64>(b.buffer) && it->freedFrame == ~0u) {
                    it->freedFrame = frame.frameNumber;
                    it->busy = frame.frameInFlight ? 1 : 0;
                    break;
                }
            }
        }
        vkDestroyBuffer(queues.device, b.buffer, nullptr);
        vkFreeMemory(queues.device, b.memory, nullptr);
        (b.mapped != nullptr ? memory.heldHostBufferBytes : memory.heldDeviceBufferBytes) -= b.size;
    }
    b = {};
}

// Finds a place for `size` bytes but does not claim it; the caller advances `used`. The cursor
// only moves forward, so a skipped tail or a block that is too small is not tried again until the
// cursor is set back. With 900 of 1000 bytes used, a request for 200 moves on to the next block of
// at least 200. On false the index has run past the last block, and the caller must add one and
// restart the cursor.
bool BlockCursor::FindRoom(const std::vector<Buffer>& blocks, u64 size) {
    if (index < blocks.size() && used + size <= blocks[index].size) {
        return true;
    }
    while (index < blocks.size()) {
        ++index;
        used = 0;
        if (index < blocks.size() && blocks[index].size >= size) {
            return true;
        }
    }
    return false;
}

// Returns a range with guest address 0 for the caller to fill in, or block kNoBlock when no memory
// could be had. Offsets are the plain sum of earlier sizes, with no alignment applied.
Staging::StagedCopy Staging::AllocateStaging(u64 size) {
    if (!cursor.FindRoom(stagingBlocks, size)) {
        Buffer block;
        buffers.CreateBuffer(block, std::max(size, stageBlockSize), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, "stage",
                             true);
        // When a full block cannot be had, one of just the requested size may still fit.
        if (block.buffer == VK_NULL_HANDLE && size < stageBlockSize) {
            buffers.CreateBuffer(block, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, "stage", true);
        }
        if (block.buffer == VK_NULL_HANDLE) {
            return {0, 0, 0, kNoBlock};
        }
        const u64 blockSize = block.size;
        // The current list size is the index the block gets from the push_back below.
        cursor.Restart(static_cast<u32>(stagingBlocks.size()));
        stagingBlocks.push_back(block);
        if (memory.stageInDeviceMemory) {
            Buffer twin;
            if (!memory.allocationFailed.load() && !frame.memoryPressure) {
                buffers.CreateBuffer(twin, blockSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                     false, "stage dev", true);
            }
            // An empty twin is pushed too when none was made, which keeps both lists on the same
            // index; RecordStagedCopies checks for the null buffer.
            stagingDeviceBlocks.push_back(twin);
        }
    }
    const StagedCopy out{0, size, cursor.used, cursor.index};
    cursor.used += size;
    return out;
}

// Joins a copy to the previous one when it continues it in both guest memory and staging. Guest
// 0x1000, size 0x100, offset 0 followed by guest 0x1100, size 0x80, offset 0x100 becomes one copy
// of size 0x180.
void Staging::AppendStagedCopy(const StagedCopy& c) {
    // Entries below stagedCopiesSent must not grow, so merging needs at least one entry past that
    // mark.
    if (stagedCopies.size() > stagedCopiesSent) {
        StagedCopy& last = stagedCopies.back();
        if (last.block == c.block && last.guest + last.size == c.guest &&
            last.stagingOffset + last.size == c.stagingOffset) {
            last.size += c.size;
            return;
        }
    }
    stagedCopies.push_back(c);
}

// Records only transfers, no barriers, so the caller orders them against later reads and calls
// this outside a render pass. Copies whose block has no twin are skipped.
void Staging::RecordStagedCopies(VkCommandBuffer cmd, const StagedCopy* copies, size_t count) {
    thread_local std::vector<VkBufferCopy> regions;
    size_t i = 0;
    while (i < count) {
        const u32 block = copies[i].block;
        size_t end = i;
        // One vkCmdCopyBuffer has a single source and destination, so each run of copies in the
        // same block becomes one command.
        while (end < count && copies[end].block == block) {
            ++end;
        }
        if (memory.stageInDeviceMemory && block < stagingDeviceBlocks.size() &&
            stagingDeviceBlocks[block].buffer != VK_NULL_HANDLE) {
            regions.clear();
            for (size_t k = i; k < end; ++k) {
                const StagedCopy& c = copies[k];
                // Data keeps its offset in the twin, so only staging offsets matter here: 256
                // bytes at 0 and 64 bytes at 256 form one region of 320, even when their guest
                // addresses are far apart.
                if (!regions.empty() && regions.back().srcOffset + regions.back().size == c.stagingOffset) {
                    regions.back().size += c.size;
                } else {
                    regions.push_back({c.stagingOffset, c.stagingOffset, c.size});
                }
            }
            vkCmdCopyBuffer(cmd, stagingBlocks[block].buffer, stagingDeviceBlocks[block].buffer,
                            static_cast<u32>(regions.size()), regions.data());
        }
        i = end;
    }
}

TempSpace::TempSlice TempSpace::AllocateTempBuffer(u64 size) {
    if (size == 0) {
        return {VK_NULL_HANDLE, 0};
    }
    const u64 alignment = memory.storageOffsetAlignment;
    // Rounds up to the alignment, which must be a power of two: with 256, a size of 300 becomes
    // 512. As every slice is rounded, each following offset is aligned as well.
    size = (size + alignment - 1) & ~(alignment - 1);
    if (!cursor.FindRoom(tempBlocks, size)) {
        constexpr VkBufferUsageFlags usage =
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        Buffer block;
        buffers.CreateBuffer(block, std::max(size, tempBlockSize), usage, false, "temp", false);
        if (block.buffer == VK_NULL_HANDLE && size < tempBlockSize) {
            buffers.CreateBuffer(block, size, usage, false, "temp", false);
        }
        if (block.buffer == VK_NULL_HANDLE) {
            return {VK_NULL_HANDLE, 0};
        }
        cursor.Restart(static_cast<u32>(tempBlocks.size()));
        tempBlocks.push_back(block);
    }
    const TempSlice out{tempBlocks[cursor.index].buffer, cursor.used};
    cursor.used += size;
    return out;
}

// The current draw line gets the message even when it is a repeat or the list is full; only the
// issue list drops those.
void Reports::NoteIssue(const std::string& message) {
    std::lock_guard lock(issueMutex);
    if (collectDrawLines && !drawLines.empty()) {
        drawLines.back() += " !";
        drawLines.back() += message.substr(0, kDrawLineSuffix);
    }
    if (issues.size() < kMaxIssues && std::find(issues.begin(), issues.end(), message) == issues.end()) {
        issues.push_back(message);
    }
}

void Reports::NoteRefusal(const std::string& message) {
    // Whether the message is new has to be settled before NoteIssue adds it. The inner scope
    // releases issueMutex first, since NoteIssue locks it again.
    bool first = false;
    {
        std::lock_guard lock(issueMutex);
        first = issues.size() < kMaxIssues && std::find(issues.begin(), issues.end(), message) == issues.end();
    }
    NoteIssue(message);
    if (first) {
        LOG_WARNING(Render, "Renderer: {}", message);
    }
}

} // namespace Gpu
