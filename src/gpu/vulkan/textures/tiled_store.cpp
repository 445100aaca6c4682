/*
 * Records the copy of one image level back into guest layout in the mirror. Linear modes go
 * through a buffer copy. The others run a compute shader that reads either the image itself or,
 * when no view or pipeline allows that, a linear copy in a temporary buffer. On the shader path
 * every failure returns before the first command goes into cmd, so a false result leaves no
 * half-recorded store.
 */
#include "gpu/vulkan/textures/tiled_store.h"

#include <algorithm>

#include "gpu/vulkan/textures/guest_texture.h"

namespace Gpu {

bool StoreThroughTiler(Renderer::Impl& r, MirrorCopyContext& c, UploadServices& s, VkCommandBuffer cmd, GuestTex& t,
                       u32 level) {
    // The limit of 8 bits also keeps bytesPerElement, a divisor further down, from being zero.
    if (level >= kMaxGuestMips || level >= t.mipCount || t.bitsPerElement < 8) {
        return false;
    }
    const MipInfo& m = t.mips[level];
    const u64 begin = t.address + m.offset;
    const u64 mirrorBase = r.mirror.mirrorBase;
    // The whole level must lie inside the mirror; this also keeps begin - mirrorBase below from
    // wrapping.
    if (begin < mirrorBase || begin + m.size > mirrorBase + r.mirror.mirrorSize) {
        return false;
    }
    r.mirror.EnsureMirrorResident(begin, begin + m.size);
    const u32 w = std::max(t.width >> level, 1u);
    const u32 h = std::max(t.height >> level, 1u);
    const u32 d = t.volume ? std::max(t.depth >> level, 1u) : 1u;
    const u64 bytesPerElement = t.bitsPerElement / 8;
    // The elements of a block-compressed level are its 4 x 4 blocks; its pitch and height are
    // kept in texels.
    const u32 scale = t.blockCompressed ? 4 : 1;
    const u32 elementsWide = (w + scale - 1) / scale;
    // Rounded up to whole blocks: a block-compressed pitch of 130 texels gives 33 elements.
    const u32 pitchElements = std::max(1u, (m.pitch + scale - 1) / scale);
    const u32 heightElements = std::max(1u, (m.height + scale - 1) / scale);

    VkBufferImageCopy region{};
    region.bufferRowLength = m.pitch;
    region.bufferImageHeight = m.height;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, t.volume ? 1u : t.layers};
    region.imageExtent = {w, h, d};
    if (LinearTile(t.tileIndex)) {
        // Every depth slice of a volume level lands, bufferImageHeight rows apart.
        return CopyImageToMirror(r, c, cmd, t.tex.image, region, begin, elementsWide * bytesPerElement,
                                 pitchElements * bytesPerElement, t.volume ? d : t.layers, scale);
    }

    VkImageView view = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // TilingView refuses block-compressed and volume textures as well, so those take the buffer
    // path.
    if (!t.blockCompressed && !t.volume && (t.tex.usage & VK_IMAGE_USAGE_SAMPLED_BIT) != 0) {
        view = TilingView(*s.images, s.physicalDevice, t, level, false);
        if (view != VK_NULL_HANDLE) {
            pipeline = s.pipelines->Get(t.tileIndex, t.bitsPerElement, TilingDirection::TileFromImage);
        }
    }
    const bool direct = pipeline != VK_NULL_HANDLE;
    // Also reached when the view exists but its pipeline could not be built.
    if (!direct) {
        pipeline = s.pipelines->Get(t.tileIndex, t.bitsPerElement, TilingDirection::TileFromBuffer);
        if (pipeline == VK_NULL_HANDLE) {
            return false; // the pipeline cache noted why
        }
    }

    TilingInfo info;
    // The shader takes a volume's depth at the level from that of level 0.
    info.numSlices = t.volume ? t.depth : t.layers;
    // Only this level's entry is filled in, and the count reaches just far enough to include it.
    // The tiled range bound below starts at the level itself, not at the texture.
    info.numMips = level + 1;
    info.mips[level] = {m.size, pitchElements, heightElements, 0};
    info.imageWidth = t.width;
    info.imageHeight = t.height;
    info.blockScale = scale;
    info.isVolume = t.volume ? 1 : 0;
    VkBuffer infoBuffer = VK_NULL_HANDLE;
    u64 infoOffset = 0;
    if (!s.tilingInfos->Place(info, infoBuffer, infoOffset)) {
        s.reports->NoteIssue("draw tables full (tiling info)");
        return false;
    }
    const VkDescriptorBufferInfo tiled{r.mirror.mirrorBuffer, begin - mirrorBase, m.size};
    const VkDescriptorBufferInfo infoRange{infoBuffer, infoOffset, sizeof(TilingInfo)};
    VkWriteDescriptorSet writes[3];
    PushBuffer(writes[0], 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &tiled);
    PushBuffer(writes[1], 2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, &infoRange);
    // Declared outside the branches, as is the image info, because writes[2] keeps a pointer to
    // one of them until the descriptors are pushed.
    VkDescriptorBufferInfo linear{};
    const VkDescriptorImageInfo image{VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
    if (direct) {
        writes[2] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[2].dstBinding = 3;
        writes[2].descriptorCount = 1;
        writes[2].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        writes[2].pImageInfo = &image;
    } else {
        const TempSpace::TempSlice temp = c.allocateTempForTest ? c.allocateTempForTest(m.size) : r.temp.AllocateTempBuffer(m.size);
        if (temp.buffer == VK_NULL_HANDLE) {
            s.reports->NoteIssue("store temp buffer allocation failed");
            return false;
        }
        // The copy uses the level's own pitch and height as its row length and image height, so
        // the linear data has the padding that the tiling info describes.
        region.bufferOffset = temp.offset;
        vkCmdCopyImageToBuffer(cmd, t.tex.image, VK_IMAGE_LAYOUT_GENERAL, temp.buffer, 1, &region);
        // The shader must not read the temporary buffer before the copy has written it.
        VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        b.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
        b.dstAccessMask = VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &b;
        vkCmdPipelineBarrier2(cmd, &dep);
        linear = {temp.buffer, temp.offset, m.size};
        PushBuffer(writes[2], 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &linear);
    }
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    // Three bindings are pushed on either path: 0 and 2, plus 3 for the image or 1 for the linear
    // copy.
    s.pushDescriptors(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.pipelines->Layout(), 0, 3, writes);

    // Only the slices the image holds are stored: layers of an array, every depth slice of a volume.
    const u64 slices = t.volume ? d : t.layers;
    // The level's size covers t.slices slices, which can be more than the image has. With 8 slices
    // in 524288 bytes and 6 layers, 6 * 65536 = 393216 bytes are stored, or 98304 elements of 32
    // bits.
    const u64 levelBytes = t.slices > slices ? slices * (m.size / t.slices) : m.size;
    const u64 texels = levelBytes / bytesPerElement;
    DispatchTiling(s, cmd, level, texels);
    return true;
}

} // namespace Gpu
