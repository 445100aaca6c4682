/*
 * Records the commands that carry texture bytes from the mirror buffer into their Vulkan images,
 * and hands writes left in an image to a caller's store function. An upload first sorts the listed
 * textures by route: a linear one is copied from the mirror or through staging, a tiled one is
 * detiled by compute either straight into its image or into staging. All staging ranges are laid
 * out before the one staging buffer is obtained, so sorting must finish before any dispatch or
 * copy is recorded. Textures that cannot be served are flagged for reload and the rest go on. Work
 * ends with a closing barrier that makes the results visible to later commands.
 */
#include "gpu/vulkan/textures/upload.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/guest_texture.h"
#include "orbis/common/debug.h"

namespace Gpu {

// The assignment zeroes every other field, dstSet included, which push descriptors ignore. Only
// the pointer to the buffer info is kept, so that struct must live until the descriptors are
// pushed.
void PushBuffer(VkWriteDescriptorSet& w, u32 binding, VkDescriptorType type, const VkDescriptorBufferInfo* info) {
    w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    w.pBufferInfo = info;
}

// Splits a level into dispatches of at most 65535 groups; the push constant's first group lets the
// shader carry on where the last run ended. For 4096x4096 texels there are 262144 groups, so five
// dispatches start at 0, 65535, 131070, 196605 and 262140, the last with 4 groups.
void DispatchTiling(UploadServices& s, VkCommandBuffer cmd, u32 level, u64 texels) {
    // Rounded up so a partial last group still runs; the shader returns early for texels past the
    // level's size.
    const u64 groups = (texels + kTilingGroupTexels - 1) / kTilingGroupTexels;
    for (u64 first = 0; first < groups; first += kMaxTilingGroups) {
        const u32 count = static_cast<u32>(std::min<u64>(kMaxTilingGroups, groups - first));
        const TilingRegion region{level, static_cast<u32>(first), count, 0, 0};
        vkCmdPushConstants(cmd, s.pipelines->Layout(), VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof region, &region);
        // The push overwrites whatever constants the command buffer held, so the hook, when set,
        // is told after each one.
        if (s.constantsUnknown) {
            s.constantsUnknown();
        }
        vkCmdDispatch(cmd, count, 1, 1);
    }
}

namespace {

// Zero is a valid staging offset, so all ones marks an entry without a range.
constexpr u64 kNoStaging = ~0ull;
// These offsets go into uniform buffer descriptors; 256 is the largest offset alignment Vulkan
// lets a device demand.
constexpr u64 kTilingInfoAlignment = 256;

// One accepted texture and its route. A linear entry without a staging range is copied from the
// mirror; a tiled entry is either direct, with no range, or detiled into its range and copied from
// there.
struct Entry {
    GuestTex* t;
    bool linear;
    bool direct = false;
    u64 staging = kNoStaging; // offset in the staging buffer
    u64 stagingSize = 0;
    VkBuffer infoBuffer = VK_NULL_HANDLE;
    u64 infoOffset = 0;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Set when the staging buffer could not be had; the final image copy must skip the entry, as
    // its range was never written.
    bool leftOut = false;
};

// The texture waits for its next change check: its share's check stamps say nothing was checked.
void LeaveForReload(GuestTex& t) {
    t.reload = true;
    // The stamps are reset only while the texture uses the share's own image; a texture with
    // another image says nothing about the share's contents.
    if (t.share != nullptr && t.share->shareImage == t.tex.image) {
        t.share->fullCheckFrame = kNeverFrame;
        t.share->checkFrame = kNeverFrame;
        t.share->checkedWidth = 0;
        t.share->checkedHeight = 0;
    }
}

// Turns away 96-bit elements, which the shader handles as three words; they take the staging
// route.
bool PowerOfTwoElement(u32 bits) { return bits >= 8 && bits <= 128 && std::has_single_bit(bits); }

// Bytes of level `level` the linear side holds: only the first `layers` slices of a guest layout
// padded to more.
u64 LevelBytes(const GuestTex& t, u32 level) {
    // Slices of a level are taken as equal in size. With 8 slices, 6 layers and a level of 524288
    // bytes, the result is 6 * 65536 = 393216.
    const MipInfo& m = t.mips[level];
    return t.slices > t.layers ? static_cast<u64>(t.layers) * (m.size / t.slices) : m.size;
}

TilingInfo MakeTilingInfo(const GuestTex& t) {
    TilingInfo info;
    info.bankSwizzle = 0;
    // For volumes the shader shifts this count right by the level, so a depth of 16 gives 4 slices
    // at level 2; array layers stay the same at every level.
    info.numSlices = t.volume ? t.depth : t.layers;
    info.numMips = t.mipCount;
    info.mips = t.mips;
    // The shader counts elements, and a compressed element is a 4x4 block, so a pitch of 130
    // texels becomes 33. Size and offset are bytes and stay as they are. The floor of 1 matters
    // because the shader divides by pitch and height.
    if (t.blockCompressed) {
        for (u32 l = 0; l < t.mipCount; ++l) {
            info.mips[l].pitch = std::max(1u, (info.mips[l].pitch + 3) / 4);
            info.mips[l].height = std::max(1u, (info.mips[l].height + 3) / 4);
        }
    }
    // Left in texels even for compressed formats; the shader divides by blockScale itself after
    // shifting for the level.
    info.imageWidth = t.width;
    info.imageHeight = t.height;
    info.rangeBegin = 0;
    info.rangeEnd = 0xFFFFFFFF;
    info.blockScale = t.blockCompressed ? 4 : 1;
    info.isVolume = t.volume ? 1 : 0;
    return info;
}

// Turns bytes into elements, which for compressed formats are blocks: 262144 bytes at 32 bits give
// 65536 elements, or 1024 groups. bitsPerElement must be at least 8, or the divisor is zero.
void DispatchLevel(UploadServices& s, VkCommandBuffer cmd, const GuestTex& t, u32 level) {
    DispatchTiling(s, cmd, level, LevelBytes(t, level) / (t.bitsPerElement / 8));
}

void FullBarrier(VkCommandBuffer cmd) {
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    // Only writes need to be made available, so reads are absent from the source mask.
    barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cmd, &dep);
}

// The flag only reaches the hook; without a hook the full barrier covers every stage whatever its
// value.
void ClosingBarrier(UploadServices& s, VkCommandBuffer cmd, bool pixelAndComputeOnly) {
    if (s.barrier) {
        s.barrier(cmd, pixelAndComputeOnly);
    } else {
        FullBarrier(cmd);
    }
}

} // namespace

bool BufferTilingInfoSpace::Place(const TilingInfo& info, VkBuffer& buffer, u64& offset) {
    // Rounds up to the next multiple of 256. A block takes 292 bytes, so successive blocks land at
    // 0, 512 and 1024.
    const u64 at = (used_ + kTilingInfoAlignment - 1) / kTilingInfoAlignment * kTilingInfoAlignment;
    // On failure neither the fill position nor the output arguments change.
    if (buffer_.mapped == nullptr || at + sizeof info > buffer_.size) {
        return false;
    }
    std::memcpy(static_cast<u8*>(buffer_.mapped) + at, &info, sizeof info);
    used_ = at + sizeof info;
    buffer = buffer_.buffer;
    offset = at;
    return true;
}

void Upload(UploadServices& s, VkCommandBuffer cmd, std::vector<GuestTex*>& list, Buffer* persistent,
            u64 preferredSize, bool pixelAndComputeOnly) {
    // Decided by the list's identity, not its contents: the caller must pass the pending list
    // itself, not a copy, to be treated as the frame's queue.
    const bool framesQueue = &list == s.pendingUploads;
    // An alignment of 0 would make the rounding below divide by zero.
    const u64 align = std::max<u64>(s.uploadAlignment, 1);
    auto alignUp = [align](u64 v) { return (v + align - 1) / align * align; };
    const u64 mirrorBase = s.mirror->mirrorBase;

    // 1. Classify, in list order.
    std::vector<Entry> entries;
    entries.reserve(list.size());
    // The next free staging offset, and after the loop the total staging size needed.
    u64 cursor = 0;
    for (GuestTex* t : list) {
        if (t == nullptr || t->tex.image == VK_NULL_HANDLE) {
            continue;
        }
        Entry e{t, LinearTile(t->tileIndex)};
        if (e.linear) {
            if (s.stageLinearTextures) {
                e.staging = cursor;
                e.stagingSize = t->size;
                cursor = alignUp(cursor + t->size);
            }
            entries.push_back(e);
            continue;
        }
        // The shader reaches the texture through one storage binding of the mirror.
        if (t->size > s.maxStorageRange) {
            s.reports->NoteIssue(fmt::format("texture of {} bytes beyond the storage buffer range", t->size));
            LeaveForReload(*t);
            continue;
        }
        const TilingInfo info = MakeTilingInfo(*t);
        // Both tiled routes need this block, so it is placed before the route is known; a texture
        // dropped further down has still used up its slot.
        if (!s.tilingInfos->Place(info, e.infoBuffer, e.infoOffset)) {
            LeaveForReload(*t);
            s.reports->NoteIssue("draw tables full (tiling info)");
            continue;
        }
        // The direct route writes single elements into a 2D array storage image, which rules out
        // block-compressed and volume textures.
        bool direct = !t->blockCompressed && !t->volume && (t->tex.usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0 &&
                      PowerOfTwoElement(t->bitsPerElement);
        if (direct) {
            e.pipeline = s.pipelines->Get(t->tileIndex, t->bitsPerElement, TilingDirection::DetileToImage);
            direct = e.pipeline != VK_NULL_HANDLE;
            // Every level must have a view before the route is fixed; one missing view sends the
            // whole texture through staging. The views are read back from the texture when the
            // dispatches are recorded.
            for (u32 l = 0; direct && l < t->levelCount; ++l) {
                direct = TilingView(*s.images, s.physicalDevice, *t, l, true) != VK_NULL_HANDLE;
            }
        }
        e.direct = direct;
        if (!direct) {
            e.pipeline = s.pipelines->Get(t->tileIndex, t->bitsPerElement, TilingDirection::DetileToBuffer);
            if (e.pipeline == VK_NULL_HANDLE) {
                // Copying unwritten staging would upload garbage and count the texture as synced.
                s.reports->NoteIssue(fmt::format("tiled texture without a tiling pipeline (tile {} bits {})",
                                                 t->tileIndex, t->bitsPerElement));
                LeaveForReload(*t);
                continue;
            }
            // Padding slices are trimmed only for a single level. With more levels, each one keeps
            // its guest offset in staging, so the full size is reserved.
            e.stagingSize = t->mipCount == 1 ? LevelBytes(*t, 0) : t->size;
            e.staging = cursor;
            cursor = alignUp(cursor + e.stagingSize);
        }
        entries.push_back(e);
    }

    // 2. The first layout transition of images that never had contents.
    for (Entry& e : entries) {
        GuestTex& t = *e.t;
        const bool sharedImage = t.share != nullptr && t.share->shareImage == t.tex.image;
        // The transition discards contents, so an image used by several textures must go through
        // it only once, and the share's flag tells whether that has happened.
        if (sharedImage && !t.share->imageFresh) {
            t.fresh = false; // another user of the image moved it already
        }
        if (!t.fresh) {
            continue;
        }
        // Not applied to the frame's own list, where each texture would find itself and never be
        // moved. A texture skipped here stays fresh, so the frame's upload still does the
        // transition.
        if (!framesQueue && s.pendingUploads != nullptr &&
            std::find(s.pendingUploads->begin(), s.pendingUploads->end(), &t) != s.pendingUploads->end()) {
            continue; // the frame's upload moves it before this command buffer runs
        }
        VkImageMemoryBarrier2 image{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        image.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
        image.srcAccessMask = VK_ACCESS_2_NONE;
        image.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        image.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        // An undefined old layout lets the driver drop the old contents, which is fine only
        // because the image has none yet.
        image.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        image.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        image.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        image.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        image.image = t.tex.image;
        image.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.imageMemoryBarrierCount = 1;
        dep.pImageMemoryBarriers = &image;
        vkCmdPipelineBarrier2(cmd, &dep);
        // Cleared at once, so a texture listed twice is not transitioned again.
        t.fresh = false;
        if (sharedImage) {
            t.share->imageFresh = false;
        }
    }
    // The entries hold their own texture pointers, so the list is no longer needed. Textures
    // turned down above leave it too and rely on their reload mark.
    list.clear();

    // 3. Nothing to do.
    if (entries.empty()) {
        // No command has been recorded in this case, so no closing barrier is due.
        return;
    }

    // 4. The staging buffer.
    if (framesQueue) {
        s.uploadBytes = cursor;
    }
    VkBuffer staging = VK_NULL_HANDLE;
    u64 stagingBase = 0;
    if (cursor != 0) {
        if (persistent != nullptr) {
            if (persistent->size < cursor || persistent->buffer == VK_NULL_HANDLE) {
                s.buffers->DestroyBuffer(*persistent);
                const bool tight = s.memory->allocationFailed.load() || s.frame->memoryPressure;
                // Under memory pressure the size drops to the next power of two: 5 MiB needed with
                // 64 MiB preferred gives 8 MiB instead of 64. The need itself is the floor, so 100
                // MiB needed gives 100 MiB either way.
                const u64 target = tight ? std::min(preferredSize, std::bit_ceil(cursor)) : preferredSize;
                const u64 size = std::max(cursor, target);
                constexpr VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                                     VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                                     VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
                const char* name = framesQueue ? "scratch" : "upload temp";
                s.buffers->CreateBuffer(*persistent, size, usage, false, name, false);
                // A second try with exactly the bytes needed, worthwhile only when the first asked
                // for more.
                if (persistent->buffer == VK_NULL_HANDLE && cursor < size) {
                    s.buffers->CreateBuffer(*persistent, cursor, usage, false, name, false);
                }
            }
            staging = persistent->buffer;
        } else {
            const TempSpace::TempSlice slice = s.temp->AllocateTempBuffer(cursor);
            staging = slice.buffer;
            // The slice may start inside a larger buffer, so every later staging offset adds this
            // base.
            stagingBase = slice.offset;
        }
        // Not a reason to stop: direct textures and linear ones read from the mirror need no
        // staging and still go ahead.
        if (staging == VK_NULL_HANDLE) {
            s.reports->NoteIssue("texture upload buffer allocation failed");
        }
    }

    // 5. Detile, and gather the copies of staged linear textures.
    std::vector<VkBufferCopy> copies;
    bool dispatchWroteStaging = false;
    for (Entry& e : entries) {
        GuestTex& t = *e.t;
        if (e.staging != kNoStaging && staging == VK_NULL_HANDLE) {
            e.leftOut = true;
            LeaveForReload(t);
            continue;
        }
        if (e.linear) {
            if (e.staging != kNoStaging) {
                copies.push_back({t.address - mirrorBase, stagingBase + e.staging, t.size});
            }
            continue;
        }
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, e.pipeline);
        const VkDescriptorBufferInfo tiled{s.mirror->mirrorBuffer, t.address - mirrorBase, t.size};
        const VkDescriptorBufferInfo info{e.infoBuffer, e.infoOffset, sizeof(TilingInfo)};
        if (e.direct) {
            // Binding 4 holds the view of a single level, so descriptors are pushed again for each
            // one.
            for (u32 l = 0; l < t.levelCount; ++l) {
                VkWriteDescriptorSet writes[3];
                PushBuffer(writes[0], 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &tiled);
                PushBuffer(writes[1], 2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, &info);
                const VkDescriptorImageInfo image{VK_NULL_HANDLE, t.tilingViews[l], VK_IMAGE_LAYOUT_GENERAL};
                writes[2] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
                writes[2].dstBinding = 4;
                writes[2].descriptorCount = 1;
                writes[2].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
                writes[2].pImageInfo = &image;
                s.pushDescriptors(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.pipelines->Layout(), 0, 3, writes);
                DispatchLevel(s, cmd, t, l);
            }
            continue;
        }
        // The staging range ends at the staged bytes; the shader writes nothing past them.
        const VkDescriptorBufferInfo linear{staging, stagingBase + e.staging, e.stagingSize};
        VkWriteDescriptorSet writes[3];
        PushBuffer(writes[0], 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &tiled);
        PushBuffer(writes[1], 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &linear);
        PushBuffer(writes[2], 2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, &info);
        s.pushDescriptors(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.pipelines->Layout(), 0, 3, writes);
        // One set of descriptors serves all levels, since the push constant picks the level and
        // the shader adds that level's offset on both the tiled and the linear side.
        for (u32 l = 0; l < t.mipCount; ++l) {
            DispatchLevel(s, cmd, t, l);
        }
        dispatchWroteStaging = true;
    }

    // 6. Staged linear bytes, then one barrier before every buffer-to-image copy.
    if (!copies.empty()) {
        vkCmdCopyBuffer(cmd, s.mirror->mirrorBuffer, staging, static_cast<u32>(copies.size()), copies.data());
    }
    // Waits only for the kinds of work that wrote staging; the masks start at zero and gain a
    // stage for each kind recorded.
    if (dispatchWroteStaging || !copies.empty()) {
        VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        if (dispatchWroteStaging) {
            barrier.srcStageMask |= VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
            barrier.srcAccessMask |= VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
        }
        if (!copies.empty()) {
            barrier.srcStageMask |= VK_PIPELINE_STAGE_2_COPY_BIT;
            barrier.srcAccessMask |= VK_ACCESS_2_TRANSFER_WRITE_BIT;
        }
        barrier.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &barrier;
        vkCmdPipelineBarrier2(cmd, &dep);
    }

    // 7. Copies into the images, with the guest pitch and height.
    std::vector<VkBufferImageCopy> regions;
    for (const Entry& e : entries) {
        if (e.direct || e.leftOut) {
            continue;
        }
        const GuestTex& t = *e.t;
        const bool staged = e.staging != kNoStaging;
        // Guest addresses become mirror offsets by taking off the mirror's base; level offsets are
        // the same within either source.
        const u64 base = staged ? stagingBase + e.staging : t.address - mirrorBase;
        regions.clear();
        for (u32 l = 0; l < t.levelCount; ++l) {
            VkBufferImageCopy r{};
            r.bufferOffset = base + t.mips[l].offset;
            // Vulkan wants row length and image height in texels even for compressed formats, so
            // the texture's own values are used, not the block counts made for the shader.
            r.bufferRowLength = t.mips[l].pitch;
            r.bufferImageHeight = t.mips[l].height;
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, t.layers};
            // Each side stops at 1: a 256x64 image at level 7 is 2x1, not 2x0.
            r.imageExtent = {std::max(t.width >> l, 1u), std::max(t.height >> l, 1u), std::max(t.depth >> l, 1u)};
            regions.push_back(r);
        }
        vkCmdCopyBufferToImage(cmd, staged ? staging : s.mirror->mirrorBuffer, t.tex.image, VK_IMAGE_LAYOUT_GENERAL,
                               static_cast<u32>(regions.size()), regions.data());
    }

    // 8.
    ClosingBarrier(s, cmd, pixelAndComputeOnly);
}

// Passes the writer's levels that start at the write's address to the store function. The result
// is false only when a matching level could not be stored; a missing writer or no matching level
// gives true.
bool Materialize(UploadServices& s, VkCommandBuffer cmd, const MaterializeWrite& write, bool differentShare,
                 const StoreLevel& store) {
    if (write.writer == nullptr) {
        s.reports->NoteIssue("write left in an evicted image lost");
        return true;
    }
    GuestTex& w = *write.writer;
    if (differentShare && w.share != nullptr) {
        w.share->rewritten = true;
    }
    bool stored = true;
    // The second bound keeps the index inside the fixed array of levels.
    for (u32 l = 0; l < w.mipCount && l < kMaxGuestMips; ++l) {
        if (w.address + w.mips[l].offset != write.begin) {
            continue;
        }
        // An empty store function counts as a failure, and the loop goes on so that other matching
        // levels still get their turn.
        if (!store || !store(cmd, w, l)) {
            stored = false;
        }
        if (Common::Switches().copy_log) {
            std::fprintf(stderr, "COPY %s %llx %ux%ux%u lv%u fmt %d tile %u %.2f MB%s\n", "MAT",
                         static_cast<unsigned long long>(w.address), w.width, w.height, w.layers, w.levelCount,
                         static_cast<int>(w.format), w.tileIndex, static_cast<double>(w.size) / (1 << 20),
                         fmt::format(" | mip {}", l).c_str());
        }
    }
    ClosingBarrier(s, cmd, false);
    return stored;
}

} // namespace Gpu
