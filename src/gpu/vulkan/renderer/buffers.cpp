// Named buffers with their own memory, the staging and temporary bump allocators of the frame,
// the host-to-twin transfers of staged copies, and the renderer's list of distinct issues.
#include <algorithm>

#include <fmt/format.h>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

namespace {
constexpr size_t kMaxIssues = 64;
constexpr size_t kDrawLineSuffix = 80;
} // namespace

void Renderer::Impl::CreateBuffer(Buffer& out, u64 size, VkBufferUsageFlags usage, bool mapped, const char* name,
                                  bool concurrent) {
    out = {};
    usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    const u32 families[2] = {queueFamily, copyFamily};
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    if (concurrent && copyFamily != kNoType) {
        info.sharingMode = VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = 2;
        info.pQueueFamilyIndices = families;
    }
    VkBuffer buffer = VK_NULL_HANDLE;
    VkResult r = vkCreateBuffer(device, &info, nullptr, &buffer);
    if (r != VK_SUCCESS) {
        NoteInfo(fmt::format("vkCreateBuffer {}: {} bytes, usage {:x}, {}", static_cast<s32>(r), size, usage, name));
        return;
    }
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(device, buffer, &req);
    VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    if (mapped) {
        want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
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
    VkDeviceMemory memory = AllocateMemory(req, want, true, false, false, nullptr);
    if (memory == VK_NULL_HANDLE) {
        vkDestroyBuffer(device, buffer, nullptr);
        return;
    }
    r = vkBindBufferMemory(device, buffer, memory, 0);
    if (r != VK_SUCCESS) {
        NoteInfo(fmt::format("vkBindBufferMemory {}: {} bytes, usage {:x}, {}", static_cast<s32>(r), size, usage, name));
        vkDestroyBuffer(device, buffer, nullptr);
        vkFreeMemory(device, memory, nullptr);
        return;
    }
    void* pointer = nullptr;
    if (mapped) {
        r = vkMapMemory(device, memory, 0, size, 0, &pointer);
        if (r != VK_SUCCESS || pointer == nullptr) {
            NoteInfo(fmt::format("vkMapMemory {}: {} bytes, usage {:x}, {}", static_cast<s32>(r), size, usage, name));
            vkDestroyBuffer(device, buffer, nullptr);
            vkFreeMemory(device, memory, nullptr);
            return;
        }
        heldHostBufferBytes += size;
    } else {
        heldDeviceBufferBytes += size;
    }
    VkBufferDeviceAddressInfo addressInfo{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    addressInfo.buffer = buffer;
    const VkDeviceAddress address = vkGetBufferDeviceAddress(device, &addressInfo);
    if (bufferLogActive) {
        std::lock_guard lock(bufferLogMutex);
        bufferLog.push_back({reinterpret_cast<u64>(buffer), name, size, frameNumber, ~0u, slotIndex, 0});
    }
    out = {buffer, memory, pointer, address, size};
}

void Renderer::Impl::DestroyBuffer(Buffer& b) {
    if (b.buffer != VK_NULL_HANDLE) {
        if (bufferLogActive) {
            std::lock_guard lock(bufferLogMutex);
            for (auto it = bufferLog.rbegin(); it != bufferLog.rend(); ++it) {
                if (it->handle == reinterpret_cast<u64>(b.buffer) && it->freedFrame == ~0u) {
                    it->freedFrame = frameNumber;
                    it->busy = frameInFlight ? 1 : 0;
                    break;
                }
            }
        }
        vkDestroyBuffer(device, b.buffer, nullptr);
        vkFreeMemory(device, b.memory, nullptr);
        (b.mapped != nullptr ? heldHostBufferBytes : heldDeviceBufferBytes) -= b.size;
    }
    b = {};
}

Renderer::Impl::StagedCopy Renderer::Impl::AllocateStaging(u64 size) {
    if (!(stagingIndex < stagingBlocks.size() && stagingUsed + size <= stagingBlocks[stagingIndex].size)) {
        while (stagingIndex < stagingBlocks.size()) {
            ++stagingIndex;
            stagingUsed = 0;
            if (stagingIndex < stagingBlocks.size() && stagingBlocks[stagingIndex].size >= size) {
                break;
            }
        }
    }
    if (stagingIndex >= stagingBlocks.size()) {
        Buffer block;
        CreateBuffer(block, std::max(size, stageBlockSize), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, "stage", true);
        if (block.buffer == VK_NULL_HANDLE && size < stageBlockSize) {
            CreateBuffer(block, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, "stage", true);
        }
        if (block.buffer == VK_NULL_HANDLE) {
            return {0, 0, 0, kNoBlock};
        }
        const u64 blockSize = block.size;
        stagingIndex = static_cast<u32>(stagingBlocks.size());
        stagingUsed = 0;
        stagingBlocks.push_back(block);
        if (stageInDeviceMemory) {
            Buffer twin;
            if (!allocationFailed.load() && !memoryPressure) {
                CreateBuffer(twin, blockSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false,
                             "stage dev", true);
            }
            stagingDeviceBlocks.push_back(twin);
        }
    }
    const StagedCopy out{0, size, stagingUsed, stagingIndex};
    stagingUsed += size;
    return out;
}

void Renderer::Impl::AppendStagedCopy(const StagedCopy& c) {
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

void Renderer::Impl::RecordStagedCopies(VkCommandBuffer cmd, const StagedCopy* copies, size_t count) {
    thread_local std::vector<VkBufferCopy> regions;
    size_t i = 0;
    while (i < count) {
        const u32 block = copies[i].block;
        size_t end = i;
        while (end < count && copies[end].block == block) {
            ++end;
        }
        if (stageInDeviceMemory && block < stagingDeviceBlocks.size() &&
            stagingDeviceBlocks[block].buffer != VK_NULL_HANDLE) {
            regions.clear();
            for (size_t k = i; k < end; ++k) {
                const StagedCopy& c = copies[k];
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

Renderer::Impl::TempSlice Renderer::Impl::AllocateTempBuffer(u64 size) {
    if (size == 0) {
        return {VK_NULL_HANDLE, 0};
    }
    size = (size + storageOffsetAlignment - 1) & ~(storageOffsetAlignment - 1);
    if (!(tempIndex < tempBlocks.size() && tempUsed + size <= tempBlocks[tempIndex].size)) {
        while (tempIndex < tempBlocks.size()) {
            ++tempIndex;
            tempUsed = 0;
            if (tempIndex < tempBlocks.size() && tempBlocks[tempIndex].size >= size) {
                break;
            }
        }
    }
    if (tempIndex >= tempBlocks.size()) {
        constexpr VkBufferUsageFlags usage =
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        Buffer block;
        CreateBuffer(block, std::max(size, tempBlockSize), usage, false, "temp", false);
        if (block.buffer == VK_NULL_HANDLE && size < tempBlockSize) {
            CreateBuffer(block, size, usage, false, "temp", false);
        }
        if (block.buffer == VK_NULL_HANDLE) {
            return {VK_NULL_HANDLE, 0};
        }
        tempIndex = static_cast<u32>(tempBlocks.size());
        tempUsed = 0;
        tempBlocks.push_back(block);
    }
    const TempSlice out{tempBlocks[tempIndex].buffer, tempUsed};
    tempUsed += size;
    return out;
}

void Renderer::Impl::NoteIssue(const std::string& message) {
    std::lock_guard lock(issueMutex);
    if (collectDrawLines && !drawLines.empty()) {
        drawLines.back() += " !";
        drawLines.back() += message.substr(0, kDrawLineSuffix);
    }
    if (issues.size() < kMaxIssues && std::find(issues.begin(), issues.end(), message) == issues.end()) {
        issues.push_back(message);
    }
}

} // namespace Gpu
