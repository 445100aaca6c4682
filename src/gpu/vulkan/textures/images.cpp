// Image creation and destruction, pooled image memory and the AMD two-sample depth image.
#include "gpu/vulkan/textures/images.h"

#include <chrono>

#include <fmt/format.h>

#include "diagnostics/profiler.h"

namespace Gpu {

namespace {

// Bits 0, 1, 2, 4 and 5, so storage (bit 3) is missing: a usage of 0x0F masked with this becomes
// 0x07.
constexpr VkImageUsageFlags kNonStorageUsage = 0x37; // transfer, sampled, attachments

// An index past the device's type count gives false, so callers may pass a type that was never
// chosen.
bool DeviceLocal(const DeviceMemory& m, u32 type) {
    return type < m.memoryProperties.memoryTypeCount &&
           (m.memoryProperties.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0;
}

// The mask has 32 bits, hence the bound of 32, since a larger shift would be undefined. With
// typeBits 0b1010 only types 1 and 3 are looked at, and the lower device-local one wins.
u32 FirstDeviceLocal(const DeviceMemory& m, u32 typeBits) {
    for (u32 i = 0; i < m.memoryProperties.memoryTypeCount && i < 32; ++i) {
        if (((typeBits >> i) & 1) != 0 && DeviceLocal(m, i)) {
            return i;
        }
    }
    return kNoType;
}

// Works for alignments that are not powers of two, and treats 0 like 1. For value 100 and
// alignment 64 the rest is 36, so 28 is added and the result is 128. A value near the top of the
// range can wrap, which ImageMemory catches by comparing the result with the start.
u64 AlignUp(u64 value, u64 alignment) {
    if (alignment <= 1) {
        return value;
    }
    const u64 rest = value % alignment;
    return rest == 0 ? value : value + (alignment - rest);
}

// Tells whether nothing in the block is in use. This relies on DestroyTex merging neighbouring
// ranges: an empty block whose free space was still split in two would not be recognised.
bool OneFreeRange(const ImageBlock& block, u64 blockSize) {
    return block.freeRanges.size() == 1 && block.freeRanges.begin()->first == 0 &&
           block.freeRanges.begin()->second == blockSize;
}

// The view of the texture pool that device memory gets through r.memory.textures. It is owned by
// the texture state, so ReleaseTextures has to take the pointer back.
class PoolSide final : public TextureSide {
public:
    explicit PoolSide(Renderer::Impl& r) : r_(r) {}
    // The Gpu:: prefix is needed, as the member's own name hides the free function inside the
    // class.
    bool FreeEmptyBlocks() override { return Gpu::FreeEmptyBlocks(r_); }
    ImagePoolFigures Figures() override { return ImageFigures(r_); }

private:
    Renderer::Impl& r_;
};

// Builds the table through which this code reaches the driver. The handles are copied when the
// table is built, while the queues are kept by pointer, so the renderer must outlive the table.
ImageCalls DriverImageCalls(Renderer::Impl& r) {
    const VkDevice device = r.queues.device;
    const VkPhysicalDevice physical = r.queues.physicalDevice;
    DeviceQueues* queues = &r.queues;
    ImageCalls c;
    c.createImage = [device](const VkImageCreateInfo& info, VkImage* out) {
        return vkCreateImage(device, &info, nullptr, out);
    };
    c.destroyImage = [device](VkImage image) { vkDestroyImage(device, image, nullptr); };
    c.requirements = [device](VkImage image) {
        VkMemoryRequirements req{};
        vkGetImageMemoryRequirements(device, image, &req);
        return req;
    };
    c.bindMemory = [device](VkImage image, VkDeviceMemory memory, u64 offset) {
        return vkBindImageMemory(device, image, memory, offset);
    };
    c.createView = [device](const VkImageViewCreateInfo& info, VkImageView* out) {
        return vkCreateImageView(device, &info, nullptr, out);
    };
    c.destroyView = [device](VkImageView view) { vkDestroyImageView(device, view, nullptr); };
    c.freeMemory = [device](VkDeviceMemory memory) { vkFreeMemory(device, memory, nullptr); };
    c.optimalFeatures = [physical](VkFormat format) {
        VkFormatProperties props{};
        vkGetPhysicalDeviceFormatProperties(physical, format, &props);
        return props.optimalTilingFeatures;
    };
    c.imageFormat = [physical](const VkPhysicalDeviceImageFormatInfo2& info, VkImageFormatProperties2& out) {
        return vkGetPhysicalDeviceImageFormatProperties2(physical, &info, &out);
    };
    c.createFence = [device](VkFence* out) {
        VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        return vkCreateFence(device, &info, nullptr, out);
    };
    c.destroyFence = [device](VkFence fence) { vkDestroyFence(device, fence, nullptr); };
    c.bindSparse = [queues](const VkBindSparseInfo& info, VkFence fence) {
        // Vulkan wants access to a queue serialized by the application, and a sparse bind is a
        // queue operation like a submit, so it takes the queue's mutex.
        std::lock_guard lock(*queues->queueMutex);
        return vkQueueBindSparse(queues->queue, 1, &info, fence);
    };
    c.waitFence = [device](VkFence fence, u64 timeoutNs) {
        return vkWaitForFences(device, 1, &fence, VK_TRUE, timeoutNs);
    };
    c.writeDescriptor = [device](const VkWriteDescriptorSet& write) {
        vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    };
    // The async policy guarantees a thread of its own or an exception. The returned future also
    // blocks in its destructor until the task ends, which matters to whoever overwrites one.
    c.startTask = [](std::function<void()> task) { return std::async(std::launch::async, std::move(task)); };
    return c;
}

// Without a device: creation fails and releases do nothing, so a state without one stays safe.
ImageCalls NullImageCalls() {
    ImageCalls c;
    c.createImage = [](const VkImageCreateInfo&, VkImage*) { return VK_ERROR_INITIALIZATION_FAILED; };
    c.destroyImage = [](VkImage) {};
    c.requirements = [](VkImage) { return VkMemoryRequirements{}; };
    c.bindMemory = [](VkImage, VkDeviceMemory, u64) { return VK_ERROR_INITIALIZATION_FAILED; };
    c.createView = [](const VkImageViewCreateInfo&, VkImageView*) { return VK_ERROR_INITIALIZATION_FAILED; };
    c.destroyView = [](VkImageView) {};
    c.freeMemory = [](VkDeviceMemory) {};
    c.optimalFeatures = [](VkFormat) { return VkFormatFeatureFlags{0}; };
    c.imageFormat = [](const VkPhysicalDeviceImageFormatInfo2&, VkImageFormatProperties2&) {
        return VK_ERROR_FORMAT_NOT_SUPPORTED;
    };
    c.createFence = [](VkFence*) { return VK_ERROR_INITIALIZATION_FAILED; };
    c.destroyFence = [](VkFence) {};
    c.bindSparse = [](const VkBindSparseInfo&, VkFence) { return VK_ERROR_INITIALIZATION_FAILED; };
    c.waitFence = [](VkFence, u64) { return VK_ERROR_INITIALIZATION_FAILED; };
    c.writeDescriptor = [](const VkWriteDescriptorSet&) {};
    c.startTask = [](std::function<void()> task) { return std::async(std::launch::async, std::move(task)); };
    return c;
}

// Refuses any zero count or extent before the device limits are compared. A 3D image must have one
// layer and any other type a depth of one: 256x256x64 passes as 3D with one layer, but as 2D the
// 64 has to be given as layers.
bool WithinLimits(const TextureState& t, VkImageType type, u32 width, u32 height, u32 depth, u32 layers,
                  u32 levels) {
    if (width == 0 || height == 0 || depth == 0 || layers == 0 || levels == 0 || levels > 32) {
        return false;
    }
    if (type == VK_IMAGE_TYPE_3D) {
        const u32 m = t.maxImageDimension3D;
        return width <= m && height <= m && depth <= m && layers == 1;
    }
    return width <= t.maxImageDimension2D && height <= t.maxImageDimension2D && depth == 1 &&
           layers <= t.maxImageArrayLayers;
}

} // namespace

// Sets up the texture state on first use; the functions here that may be the first to need the
// call table begin with it. The atomic flag keeps later calls cheap, and call_once makes racing
// first calls wait for one setup. Nothing run inside the setup may call this function again, as it
// would wait for itself.
void AttachTextures(Renderer::Impl& r) {
    TextureState& t = r.textureState;
    if (t.attached.load(std::memory_order_acquire)) {
        return;
    }
    std::call_once(t.attachOnce, [&] {
        // The limits below are read only with a physical device; without one they keep the values
        // the state already has.
        t.calls = r.queues.device != VK_NULL_HANDLE ? DriverImageCalls(r) : NullImageCalls();
        if (r.queues.physicalDevice != VK_NULL_HANDLE) {
            VkPhysicalDeviceProperties props{};
            vkGetPhysicalDeviceProperties(r.queues.physicalDevice, &props);
            t.maxImageDimension2D = props.limits.maxImageDimension2D;
            t.maxImageDimension3D = props.limits.maxImageDimension3D;
            t.maxImageArrayLayers = props.limits.maxImageArrayLayers;
        }
        t.pool.imageBlockSize = r.pools.imageBlockSize;
        t.pool.imageBlockReserve = r.pools.imageBlockCount;
        t.pool.texturesToSystemMemory = r.memory.budgetTextures;
        const Depth2xChoice depth2x = Depth2xFromDevice(r.amd2xDepth);
        t.amdDepth2x.plain = depth2x.plain;
        t.amdDepth2x.flags = depth2x.flags;
        t.side = std::make_unique<PoolSide>(r);
        // Set only after the object exists. From here on, device memory can ask the texture pool
        // for empty blocks and figures.
        r.memory.textures = t.side.get();
        t.release = [&r] { ReleaseTextures(r); };
        // Must stay last: the release store pairs with the acquire load above, so a thread that
        // sees true also sees the finished table, limits and pool sizes.
        t.attached.store(true, std::memory_order_release);
    });
}

// AttachTextures stores the result in the state, where CreateAmdDepth2x switches both values off
// once a sparse bind fails to finish in time.
Depth2xChoice Depth2xFromDevice(const Amd2xDepthWorkaround& device) {
    return {device.imageCompressionControl, device.mode};
}

// Makes the image, gives it memory, binds it and creates the default view, in that order, since
// Vulkan needs the requirements before the memory and bound memory before a view. The work is done
// on a local record, and out receives either the complete result or an empty record, so callers
// can test its image for null.
void CreateImage(Renderer::Impl& r, Tex& out, VkImageType imageType, VkImageViewType viewType, VkFormat format,
                 u32 width, u32 height, u32 depth, u32 layers, VkSampleCountFlagBits samples, VkImageUsageFlags usage,
                 VkImageAspectFlags aspect, u32 levels, VkImageCreateFlags flags, bool targetClass) {
    AttachTextures(r);
    TextureState& t = r.textureState;
    const Zeph::Profiler::CountedTimer timer(r.switches.debugLevel > 0, Zeph::Profiler::ImageCreateNs,
                                             Zeph::Profiler::ImageCreateCount);
    Tex tex;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.flags = flags;
    // Vulkan allows a cube view only on an image created with this flag, so it is added even when
    // the caller left it out.
    if (viewType == VK_IMAGE_VIEW_TYPE_CUBE) {
        info.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    }
    info.imageType = imageType;
    info.format = format;
    info.extent = {width, height, depth};
    info.mipLevels = levels;
    info.arrayLayers = layers;
    info.samples = samples;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // An extent the device cannot make never reaches the driver.
    const VkResult result = WithinLimits(t, imageType, width, height, depth, layers, levels)
                                ? t.calls.createImage(info, &tex.image)
                                : VK_ERROR_FORMAT_NOT_SUPPORTED;
    if (result != VK_SUCCESS) {
        tex.image = VK_NULL_HANDLE;
        r.reports.NoteInfo(fmt::format(
            "vkCreateImage {}: format {} type {} {}x{}x{} layers {} levels {} samples {} usage {:x} flags {:x}",
            static_cast<s32>(result), static_cast<s32>(format), static_cast<u32>(imageType), width, height, depth,
            layers, levels, static_cast<u32>(samples), usage, info.flags));
        out = {};
        return;
    }
    // Size, alignment and allowed memory types are known only once the image exists, so a lack of
    // memory is found late and the image has to be destroyed again.
    const VkMemoryRequirements req = t.calls.requirements(tex.image);
    ImageMemory(r, req, tex, targetClass);
    // No memory is held at this point, so destroying the image alone undoes everything.
    if (tex.memory == VK_NULL_HANDLE) {
        t.calls.destroyImage(tex.image);
        out = {};
        return;
    }
    const VkResult bound = t.calls.bindMemory(tex.image, tex.memory, tex.offset);
    if (bound != VK_SUCCESS) {
        r.reports.NoteInfo(fmt::format("vkBindImageMemory {}: {}x{}x{} fmt {}", static_cast<s32>(bound), width,
                                       height, depth, static_cast<s32>(format)));
        // Here the record already owns memory, from a block or of its own, and DestroyTex returns
        // it the right way for either.
        DestroyTex(r, tex);
        out = {};
        return;
    }
    VkImageViewUsageCreateInfo viewUsage{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = tex.image;
    view.viewType = viewType;
    view.format = format;
    view.components = {};
    view.subresourceRange = {aspect, 0, levels, 0, layers};
    // A view inherits the image's usage unless told otherwise, and storage usage is invalid on a
    // format without that feature. The chained structure narrows the usage for this view only. The
    // mask also drops every bit above 0x20, whereas CreateView removes just the storage bit.
    if ((usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0 &&
        (t.calls.optimalFeatures(format) & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) == 0) {
        viewUsage.usage = usage & kNonStorageUsage;
        view.pNext = &viewUsage;
    }
    if (t.calls.createView(view, &tex.view) != VK_SUCCESS || tex.view == VK_NULL_HANDLE) {
        // A failed call may leave the handle undefined, and DestroyTex would try to destroy
        // whatever is not null.
        tex.view = VK_NULL_HANDLE;
        DestroyTex(r, tex);
        out = {};
        return;
    }
    // Records the full usage of the image, storage included, even if the default view was
    // narrowed.
    tex.usage = usage;
    out = tex;
}

// The caller owns the returned view and destroys it; no image record keeps it. The usage passed in
// must be that of the image, because the storage test below starts from it. Failure gives null and
// is not reported.
VkImageView CreateView(Renderer::Impl& r, VkImage image, VkImageViewType viewType, VkFormat format,
                       const VkImageSubresourceRange& range, const VkComponentMapping& components,
                       VkImageUsageFlags usage) {
    AttachTextures(r);
    TextureState& t = r.textureState;
    VkImageViewUsageCreateInfo viewUsage{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = image;
    view.viewType = viewType;
    view.format = format;
    view.components = components;
    view.subresourceRange = range;
    if ((usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0 &&
        (t.calls.optimalFeatures(format) & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) == 0) {
        viewUsage.usage = usage & ~static_cast<VkImageUsageFlags>(VK_IMAGE_USAGE_STORAGE_BIT);
        view.pNext = &viewUsage;
    }
    VkImageView out = VK_NULL_HANDLE;
    if (t.calls.createView(view, &out) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return out;
}

// Creates a depth and stencil image with two samples in one of two ways. With flags 0 the image
// asks for compression to be off and takes memory as CreateImage does; with other flags its memory
// is attached by a sparse bind on the queue, which has to be waited for. Every failure leaves out
// empty, as it is cleared first and written only at the end.
void CreateAmdDepth2x(Renderer::Impl& r, Tex& out, u32 width, u32 height, VkImageUsageFlags usage,
                      VkImageCreateFlags flags) {
    AttachTextures(r);
    TextureState& t = r.textureState;
    out = {};
    constexpr VkFormat kFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;
    VkImageCompressionControlEXT compression{VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_CONTROL_EXT};
    compression.flags = VK_IMAGE_COMPRESSION_DISABLED_EXT;
    // The compression request belongs to the variant without flags; the sparse one chains nothing.
    const void* next = flags == 0 ? &compression : nullptr;

    VkPhysicalDeviceImageFormatInfo2 query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
    // The query carries the same chain, format, usage and flags as the creation below, as its
    // answer holds only for that combination.
    query.pNext = next;
    query.format = kFormat;
    query.type = VK_IMAGE_TYPE_2D;
    query.tiling = VK_IMAGE_TILING_OPTIMAL;
    query.usage = usage;
    query.flags = flags;
    VkImageFormatProperties2 props{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
    // Support for the format alone is not enough: two samples must be offered and the extent must
    // fit. A refusal returns quietly, before anything is created.
    if (t.calls.imageFormat(query, props) != VK_SUCCESS ||
        (props.imageFormatProperties.sampleCounts & VK_SAMPLE_COUNT_2_BIT) == 0 ||
        width > props.imageFormatProperties.maxExtent.width ||
        height > props.imageFormatProperties.maxExtent.height || width == 0 || height == 0) {
        return;
    }
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.pNext = next;
    info.flags = flags;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = kFormat;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_2_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    Tex tex;
    const VkResult created = t.calls.createImage(info, &tex.image);
    if (created != VK_SUCCESS) {
        r.CheckDeviceLost("AMD 2x depth image creation", created);
        return;
    }
    const VkMemoryRequirements req = t.calls.requirements(tex.image);
    VkResult bound = VK_SUCCESS;
    if (flags == 0) {
        ImageMemory(r, req, tex, true);
        if (tex.memory == VK_NULL_HANDLE) {
            t.calls.destroyImage(tex.image);
            return;
        }
        bound = t.calls.bindMemory(tex.image, tex.memory, tex.offset);
    } else {
        // The sparse variant does not use the block pool. Since tex.size stays 0, DestroyTex will
        // later take this for dedicated memory and free it whole.
        tex.memory = r.memory.AllocateMemory(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, false, true, false, nullptr);
        if (tex.memory == VK_NULL_HANDLE) {
            t.calls.destroyImage(tex.image);
            return;
        }
        // Counted by hand because ImageMemory is bypassed; DestroyTex subtracts dedicatedSize, so
        // both lines must use the same size.
        t.pool.dedicatedImageBytes.fetch_add(req.size);
        tex.dedicatedSize = req.size;
        // One bind covers the image from offset 0 to its full required size, so no part is left
        // without memory.
        VkSparseMemoryBind bind{0, req.size, tex.memory, 0, 0};
        VkSparseImageOpaqueMemoryBindInfo opaque{tex.image, 1, &bind};
        VkBindSparseInfo sparse{VK_STRUCTURE_TYPE_BIND_SPARSE_INFO};
        sparse.imageOpaqueBindCount = 1;
        sparse.pImageOpaqueBinds = &opaque;
        VkFence fence = VK_NULL_HANDLE;
        // If no fence can be made, the bind is never submitted and the error falls through to the
        // common failure path below.
        bound = t.calls.createFence(&fence);
        if (bound == VK_SUCCESS) {
            bound = t.calls.bindSparse(sparse, fence);
            if (bound == VK_SUCCESS) {
                // Bounded: a bind that never signals (a hung device without recovery) must not
                // stop the thread that asked for a render target.
                const VkResult waited = t.calls.waitFence(fence, t.amdDepth2x.bindTimeoutNs);
                // After a timeout the queue may still use the fence, the image and its memory, so
                // none may be destroyed yet. A lost device is different: nothing will finish any
                // more, so it goes on to the ordinary cleanup.
                if (waited != VK_SUCCESS && waited != VK_ERROR_DEVICE_LOST) {
                    {
                        // The parked fence and image now belong to the state, and ReleaseTextures
                        // destroys them. The caller gets an empty record.
                        std::lock_guard park(t.amdDepth2x.parkMutex);
                        if (t.amdDepth2x.parkedFence == VK_NULL_HANDLE) {
                            t.amdDepth2x.parkedFence = fence;
                            t.amdDepth2x.parked = tex;
                        } else {
                            // Only one can be parked; the path is off after the first, so a
                            // second arrives only from a race. Keep it alive too by waiting.
                            t.calls.waitFence(fence, ~0ull);
                            t.calls.destroyFence(fence);
                            DestroyTex(r, tex);
                        }
                    }
                    t.amdDepth2x.flags = 0;
                    t.amdDepth2x.plain = false;
                    r.reports.NoteInfo(fmt::format("AMD 2x depth: sparse bind wait failed ({})", static_cast<s32>(waited)));
                    return;
                }
                // Passes success or a lost device on, so the fence is destroyed in both cases and
                // the check below sees the result.
                bound = waited;
            }
            t.calls.destroyFence(fence);
        }
    }
    if (bound != VK_SUCCESS) {
        r.CheckDeviceLost("AMD 2x depth image binding", bound);
        r.reports.NoteInfo(fmt::format("AMD 2x depth: image binding failed ({})", static_cast<s32>(bound)));
        DestroyTex(r, tex);
        return;
    }
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
    tex.view = CreateView(r, tex.image, VK_IMAGE_VIEW_TYPE_2D, kFormat, range, {}, usage);
    if (tex.view == VK_NULL_HANDLE) {
        DestroyTex(r, tex);
        return;
    }
    tex.usage = usage;
    out = tex;
}

// Finds memory for an image, first in a shared block and then as an allocation of its own. The
// record tells the two apart: a place in a block sets size and offset, while dedicated memory sets
// dedicatedSize and leaves size 0. DestroyTex depends on that. If both fail, tex.memory stays null
// and the caller must drop the image.
void ImageMemory(Renderer::Impl& r, const VkMemoryRequirements& req, Tex& tex, bool targetClass) {
    AttachTextures(r);
    TextureState& t = r.textureState;
    ImagePool& pool = t.pool;
    // Class 1 holds render targets and class 0 textures. They never share a block, and each has
    // its own count of free bytes.
    const u32 c = targetClass ? 1 : 0;
    // Requests above a quarter of a block get their own allocation, since a few of them would fill
    // it. With blocks of 64 MiB the largest pooled image is 16 MiB.
    if (FirstDeviceLocal(r.memory, req.memoryTypeBits) != kNoType && req.size <= pool.imageBlockSize / 4) {
        std::lock_guard lock(pool.imageMemoryLock);
        // A new block is prepared in the background once the class has less than half a block
        // free. The old future must be ready before it is replaced: its destructor would otherwise
        // wait, under this lock, for a task that needs the same lock to add its block. The new
        // block usually comes too late for this request, which then goes on to dedicated memory.
        if (!r.memory.allocationFailed.load() && !r.frame.memoryPressure && pool.imageBlockFree[c] < pool.imageBlockSize / 2 &&
            (!pool.blockPrefetch.valid() ||
             pool.blockPrefetch.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
            const u32 typeBits = req.memoryTypeBits;
            try {
                pool.blockPrefetch =
                    t.calls.startTask([&r, typeBits, targetClass] { AllocateImageBlock(r, typeBits, targetClass); });
            } catch (const std::exception&) {
                // No thread for it now: this request takes dedicated memory if no block has
                // room, and a later one tries again.
                pool.blockPrefetch = {};
            }
        }
        // First fit: the first range that is large enough after alignment is taken. Blocks that
        // are draining get no new images, so that they can become empty.
        for (ImageBlock& block : pool.imageBlocks) {
            if (block.imageClass != c || block.draining != 0 || block.typeIndex >= 32 ||
                ((req.memoryTypeBits >> block.typeIndex) & 1) == 0) {
                continue;
            }
            for (auto it = block.freeRanges.begin(); it != block.freeRanges.end(); ++it) {
                const u64 start = it->first;
                const u64 length = it->second;
                const u64 aligned = AlignUp(start, req.alignment);
                // The first test catches a wrapped alignment, the second a range that is too short
                // once its start has moved.
                if (aligned < start || aligned + req.size > start + length) {
                    continue;
                }
                // The range is replaced by what remains on either side. Placing 256 bytes at
                // alignment 256 in the range 100 to 1100 uses 256 to 512 and leaves 156 bytes at
                // 100 and 588 at 512. Their sum, 744, is 1000 less 256, so the padding stays free
                // and only req.size leaves the count. The iterator is dead after the erase, hence
                // the copies of start and length.
                block.freeRanges.erase(it);
                if (aligned > start) {
                    block.freeRanges.emplace(start, aligned - start);
                }
                if (aligned + req.size < start + length) {
                    block.freeRanges.emplace(aligned + req.size, start + length - aligned - req.size);
                }
                pool.imageBlockFree[c] -= req.size;
                tex.memory = block.memory;
                tex.offset = aligned;
                tex.size = req.size;
                tex.inSystemMemory = pool.texturesToSystemMemory && !DeviceLocal(r.memory, block.typeIndex);
                return;
            }
        }
    }
    // Reached when the image is too large, no device-local type suits it or no block has room. The
    // lock is no longer held here.
    u32 chosen = kNoType;
    tex.memory = r.memory.AllocateMemory(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, false, false, !targetClass, &chosen);
    if (tex.memory != VK_NULL_HANDLE) {
        tex.dedicatedSize = req.size;
        pool.dedicatedImageBytes.fetch_add(req.size);
        tex.inSystemMemory = pool.texturesToSystemMemory && !DeviceLocal(r.memory, chosen);
    }
}

// Runs as the background task started by ImageMemory and adds one empty block to a class. Each
// failure sets allocationFailed, which keeps ImageMemory from starting another task and makes
// DestroyTex keep no reserve of empty blocks.
void AllocateImageBlock(Renderer::Impl& r, u32 typeBits, bool targetClass) {
    TextureState& t = r.textureState;
    DeviceMemory& m = r.memory;
    const u64 size = t.pool.imageBlockSize;
    const u32 type = m.ChooseMemoryType(typeBits, size, !targetClass);
    if (type == kNoType || type >= m.memoryProperties.memoryTypeCount) {
        m.allocationFailed.store(true);
        return;
    }
    const u32 heap = m.memoryProperties.memoryTypes[type].heapIndex;
    // With the override on, the limited heap is checked against its recorded size before the
    // driver is asked. With 4050 of 4096 MiB used, a block of 64 would reach 4114 and is refused.
    if (m.vramOverride && heap == m.limitedHeap) {
        const BudgetSnapshot snap = m.QueryBudget();
        if (snap.usage[heap] + size > m.memoryProperties.memoryHeaps[heap].size) {
            m.allocationFailed.store(true);
            return;
        }
    }
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = size;
    info.memoryTypeIndex = type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (m.calls.allocate(r.queues.device, info, &memory) != VK_SUCCESS || memory == VK_NULL_HANDLE) {
        m.allocationFailed.store(true);
        return;
    }
    // Taken only now, so that images can be placed and returned while the driver allocates. Block
    // and free count change together under it.
    std::lock_guard lock(t.pool.imageMemoryLock);
    ImageBlock block;
    block.memory = memory;
    block.typeIndex = type;
    block.freeRanges.emplace(0, size);
    block.imageClass = targetClass ? 1 : 0;
    t.pool.imageBlocks.push_back(std::move(block));
    t.pool.imageBlockFree[targetClass ? 1 : 0] += size;
}

// Destroys the view, then the image, then returns the memory. It acts at once, so the GPU must be
// done with the image. Null handles are skipped, which lets callers pass partly built or empty
// records. The record itself is not cleared; a caller that keeps it has to do so.
void DestroyTex(Renderer::Impl& r, Tex& tex) {
    AttachTextures(r);
    TextureState& t = r.textureState;
    ImagePool& pool = t.pool;
    if (tex.view != VK_NULL_HANDLE) {
        t.calls.destroyView(tex.view);
    }
    if (tex.image != VK_NULL_HANDLE) {
        t.calls.destroyImage(tex.image);
    }
    if (tex.memory == VK_NULL_HANDLE) {
        return;
    }
    // A size of 0 marks memory that ImageMemory or the sparse path allocated for this image alone.
    if (tex.size == 0) {
        pool.dedicatedImageBytes.fetch_sub(tex.dedicatedSize);
        t.calls.freeMemory(tex.memory);
        return;
    }
    VkDeviceMemory toFree = VK_NULL_HANDLE;
    {
        std::lock_guard lock(pool.imageMemoryLock);
        auto block = std::find_if(pool.imageBlocks.begin(), pool.imageBlocks.end(),
                                  [&](const ImageBlock& b) { return b.memory == tex.memory; });
        // The pool no longer knows this memory, as after ReleaseTextures has emptied it and freed
        // the blocks, so there is nothing to return it to.
        if (block == pool.imageBlocks.end()) {
            return;
        }
        auto& ranges = block->freeRanges;
        auto [it, inserted] = ranges.emplace(tex.offset, tex.size);
        if (!inserted) {
            return; // given back twice: nothing to count again
        }
        // Joins the returned range with its free neighbours, the following one first. With 0 to
        // 100 and 300 to 500 free, returning 100 to 300 first gives 100 to 500 and then 0 to 500.
        // Without this, larger images would find no room and the block would never count as empty.
        auto next = std::next(it);
        if (next != ranges.end() && it->first + it->second == next->first) {
            it->second += next->second;
            ranges.erase(next);
        }
        if (it != ranges.begin()) {
            auto prev = std::prev(it);
            if (prev->first + prev->second == it->first) {
                prev->second += it->second;
                ranges.erase(it);
            }
        }
        const u32 c = block->imageClass;
        // The free count covers only blocks that can take new images, so a draining block adds
        // nothing here and nothing is subtracted for it below.
        if (block->draining == 0) {
            pool.imageBlockFree[c] += tex.size;
        }
        if (!OneFreeRange(*block, pool.imageBlockSize)) {
            return;
        }
        bool release = false;
        // An empty block of render targets, or one that is draining, goes back to the driver at
        // once; only texture blocks may be kept in reserve.
        if (c == 1 || block->draining != 0) {
            release = true;
        } else {
            const u64 reserve = (r.memory.allocationFailed.load() || r.frame.memoryPressure) ? 0 : pool.imageBlockReserve;
            // Keeps the block while the free bytes without it are below the reserve. With blocks
            // of 64 and a reserve of 1, a total of 64 leaves 0, which is below 64, so it stays; a
            // total of 128 leaves 64 and it is released. A reserve of 0 always releases.
            release = !(pool.imageBlockFree[0] - pool.imageBlockSize < pool.imageBlockSize * reserve);
        }
        if (!release) {
            return;
        }
        if (block->draining == 0) {
            pool.imageBlockFree[c] -= pool.imageBlockSize;
        }
        toFree = block->memory;
        pool.imageBlocks.erase(block);
    }
    // Done after the lock is dropped, so other threads need not wait for the driver.
    t.calls.freeMemory(toFree);
}

// Gives back every empty block of both classes, ignoring the reserve that DestroyTex keeps. The
// result tells the caller whether any memory was freed and a new attempt at allocating may be
// worthwhile.
bool FreeEmptyBlocks(Renderer::Impl& r) {
    AttachTextures(r);
    TextureState& t = r.textureState;
    ImagePool& pool = t.pool;
    std::vector<VkDeviceMemory> freed;
    {
        std::lock_guard lock(pool.imageMemoryLock);
        std::erase_if(pool.imageBlocks, [&](const ImageBlock& b) {
            if (!OneFreeRange(b, pool.imageBlockSize)) {
                return false;
            }
            // The whole block leaves the count, which matches what was added when it was created
            // or emptied.
            if (b.draining == 0) {
                pool.imageBlockFree[b.imageClass] -= pool.imageBlockSize;
            }
            freed.push_back(b.memory);
            return true;
        });
    }
    for (VkDeviceMemory memory : freed) {
        t.calls.freeMemory(memory);
    }
    return !freed.empty();
}

// Block figures are read under one lock, so they agree with each other. The dedicated bytes and
// the held textures are separate atomics and may be slightly ahead or behind.
ImagePoolFigures ImageFigures(Renderer::Impl& r) {
    ImagePool& pool = r.textureState.pool;
    ImagePoolFigures f;
    std::lock_guard lock(pool.imageMemoryLock);
    f.blockCount = pool.imageBlocks.size();
    f.blockSize = pool.imageBlockSize;
    f.freeBytes = pool.imageBlockFree[0] + pool.imageBlockFree[1];
    f.dedicatedBytes = pool.dedicatedImageBytes.load();
    f.guestTextures = r.textureState.guestTexturesHeld.load(std::memory_order_relaxed);
    for (const ImageBlock& b : pool.imageBlocks) {
        // The class is 1 for render targets and 0 for textures, so the sum of the classes is the
        // number of target blocks.
        f.targetBlocks += b.imageClass;
        f.drainingBlocks += b.draining != 0 ? 1 : 0;
    }
    return f;
}

void ReleaseTextures(Renderer::Impl& r) {
    TextureState& t = r.textureState;
    // Must come first and without the pool lock: a task still running would add its block after
    // the pool was emptied, and it needs that lock to finish.
    if (t.pool.blockPrefetch.valid()) {
        t.pool.blockPrefetch.wait();
    }
    {
        std::lock_guard lock(t.textureLock);
        std::lock_guard map(t.targetMapLock);
        for (auto& [key, target] : t.targets) {
            for (VkImageView view : target.slotViews) {
                t.calls.destroyView(view);
            }
            for (auto& [format, view] : target.formatViews) {
                if (view != VK_NULL_HANDLE) {
                    t.calls.destroyView(view);
                }
            }
            // The targets return their memory while the blocks still exist; the extra views made
            // on an image go before the image itself.
            DestroyTex(r, target.image);
            DestroyTex(r, target.stencilTexture);
            DestroyTex(r, target.storageTwin);
        }
        t.targets.clear();
        t.targetAddresses.clear();
        t.depthTargets.clear();
        t.textureGeneration.fetch_add(1);
    }
    {
        std::lock_guard park(t.amdDepth2x.parkMutex);
        if (t.amdDepth2x.parkedFence != VK_NULL_HANDLE) {
            t.calls.destroyFence(t.amdDepth2x.parkedFence);
            DestroyTex(r, t.amdDepth2x.parked);
            t.amdDepth2x.parkedFence = VK_NULL_HANDLE;
            t.amdDepth2x.parked = {};
        }
    }
    std::vector<VkDeviceMemory> blocks;
    {
        std::lock_guard lock(t.pool.imageMemoryLock);
        for (const ImageBlock& b : t.pool.imageBlocks) {
            blocks.push_back(b.memory);
        }
        // Forgetting the blocks before freeing them means a record destroyed later finds no match
        // in DestroyTex and does not touch freed memory.
        t.pool.imageBlocks.clear();
        t.pool.imageBlockFree = {};
    }
    for (VkDeviceMemory memory : blocks) {
        t.calls.freeMemory(memory);
    }
    // Device memory must not keep a pointer to the side object owned by this state. It is replaced
    // only if it is still ours, so another one set meanwhile is left alone.
    if (r.memory.textures == t.side.get()) {
        r.memory.textures = &r.memory.defaultTextures;
    }
}

} // namespace Gpu
