/*
 * Moves pixels between render-target images and the mirror, the Vulkan buffer that stands for
 * guest memory, by recording copies on the thread's command buffer. WriteBackTarget first replays
 * the copies that failed earlier, then its own; both pass through CopyTarget, which clips the
 * rectangle with SpanOf, copies with CopyImageToMirror and lists the written bytes as GPU writes.
 * SeedLinearTarget goes the other way, from mirror to image. StencilTexture stays on the GPU and
 * carries a depth target's stencil plane through a temporary buffer into a separate texture. Each
 * path that records a copy ends the current rendering first, because Vulkan forbids these copies
 * inside it.
 */
#include "gpu/vulkan/textures/write_back.h"

#include <algorithm>

#include <fmt/format.h>

#include "gpu/vulkan/textures/formats.h"
#include "gpu/vulkan/textures/images.h"
#include "gpu/vulkan/textures/target_views.h"

namespace Gpu {

namespace {

TempSpace::TempSlice Temp(Renderer::Impl& r, MirrorCopyContext& c, u64 size) {
    return c.allocateTempForTest ? c.allocateTempForTest(size) : r.temp.AllocateTempBuffer(size);
}

// Makes the bytes written by one copy visible to the next copy on the same command buffer. Both
// staged paths need it between filling the temporary buffer and reading it; without it the second
// copy could read old contents.
void TransferBarrier(VkCommandBuffer cmd) {
    VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    b.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
}

u64 MirrorEnd(const Renderer::Impl& r) { return r.mirror.mirrorBase + r.mirror.mirrorSize; }

// The bytes [first, last) of a linear target's rectangle, or false when there is nothing to copy.
// Columns at or past the pitch have no bytes of their own at that pitch (they would land on the
// next row's), so the rectangle ends at the pitch: a T# narrower than the target it views writes
// back its own rows.
struct TargetSpan {
    // Guest addresses, last exclusive.
    u64 first, last;
    // Clipped rectangle in texels, and b, the bytes of one texel.
    u32 x, y, w, h, b;
};
bool SpanOf(const Renderer::Impl& r, const Target& t, u32 pitch, VkRect2D rect, TargetSpan& out) {
    // A negative offset becomes a huge unsigned value here, lies past the image edge and makes the
    // rectangle count as empty. The 64-bit sums below cannot wrap.
    const u64 x = static_cast<u32>(rect.offset.x);
    const u64 y = static_cast<u32>(rect.offset.y);
    const u64 ex = std::min<u64>({x + rect.extent.width, t.imageWidth, pitch});
    const u64 ey = std::min<u64>(y + rect.extent.height, t.imageHeight);
    if (ex <= x || ey <= y || t.samples >= 2 || t.image.image == VK_NULL_HANDLE) {
        return false;
    }
    const u64 b = TexelSize(t.format);
    if (b == 0) {
        return false;
    }
    // The end is that of the last row's last texel, not of a full pitch. With 4-byte texels, pitch
    // 100, columns 10 to 20 and rows 2 to 5, first is address + 840 and last is address + 4 * (400
    // + 20) = address + 1680.
    const u64 last = t.address + b * (pitch * (ey - 1) + ex);
    const u64 first = t.address + b * (pitch * y + x);
    if (first < r.mirror.mirrorBase || last > MirrorEnd(r)) {
        return false;
    }
    out = {first, last, static_cast<u32>(x), static_cast<u32>(y), static_cast<u32>(ex - x), static_cast<u32>(ey - y),
           static_cast<u32>(b)};
    return true;
}

bool CopyTarget(Renderer::Impl& r, MirrorCopyContext& c, const PendingTargetWriteBack& p) {
    TargetSpan s;
    // Nothing to copy counts as success, so such a rectangle never enters the retry list.
    if (!SpanOf(r, *p.target, p.pitch, p.rect, s)) {
        return true;
    }
    const Target& t = *p.target;
    EndRendering(c.thread, true);
    r.mirror.EnsureMirrorResident(s.first, s.last);
    VkBufferImageCopy region{};
    // Vulkan takes the row length in texels, whereas rowPitch below is in bytes.
    region.bufferRowLength = p.pitch;
    region.bufferImageHeight = s.h;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {static_cast<s32>(s.x), static_cast<s32>(s.y), 0};
    region.imageExtent = {s.w, s.h, 1};
    const u64 rowPitch = static_cast<u64>(s.b) * p.pitch;
    // A failure returns before the write is listed, so the lists never name bytes that no copy
    // produced.
    if (!CopyImageToMirror(r, c, c.thread.cmd, t.image.image, region, s.first, static_cast<u64>(s.b) * s.w, rowPitch,
                           1)) {
        return false;
    }
    if (c.copyLog) {
        c.copyLog(fmt::format("COPY WBT {:x} {}x{} rect {}x{}\n", t.address, t.imageWidth, t.imageHeight, s.w, s.h));
    }
    Barrier(c.thread, c.thread.cmd, true);
    const u64 sequence = ++c.lists.writeSequence;
    // The clipped width equals the pitch only when x is 0, and then the rows touch and one range
    // covers them. Otherwise each row gets its own range, so the bytes between rows are not marked
    // as written by the GPU. All rows of one copy share a sequence number.
    if (s.h == 1 || s.w == p.pitch) {
        NoteGpuWrite(c.lists, c.threadWrites, {s.first, s.last, sequence, nullptr, 0, 0});
    } else {
        for (u64 row = s.y; row < static_cast<u64>(s.y) + s.h; ++row) {
            const u64 begin = t.address + s.b * (p.pitch * row + s.x);
            NoteGpuWrite(c.lists, c.threadWrites, {begin, begin + static_cast<u64>(s.b) * s.w, sequence, nullptr, 0, 0});
        }
    }
    return true;
}

} // namespace

bool CopyImageToMirror(Renderer::Impl& r, MirrorCopyContext& c, VkCommandBuffer cmd, VkImage image,
                       VkBufferImageCopy& region, u64 guestAddress, u64 rowBytes, u64 rowPitch, u32 layers,
                       u32 texelRows) {
    // Zero layers count as one, which also keeps layers - 1 below from wrapping.
    layers = std::max(layers, 1u);
    if (guestAddress < r.mirror.mirrorBase) {
        r.reports.NoteIssue("image-to-mirror copy below the mirror");
        return false;
    }
    const u64 mirrorOffset = guestAddress - r.mirror.mirrorBase;
    // The direct path lets Vulkan place the rows in the mirror itself, from the row length and
    // image height the caller set in region.
    if (!c.stageLinearTextures) {
        region.bufferOffset = mirrorOffset;
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_GENERAL, r.mirror.mirrorBuffer, 1, &region);
        return true;
    }
    std::lock_guard lock(r.textureState.textureLock);
    texelRows = std::max(texelRows, 1u);
    // Rounds up to whole block rows: a height of 10 texels with 4 texel rows per block gives (10 +
    // 3) / 4 = 3.
    const u64 rows = (region.imageExtent.height + texelRows - 1) / texelRows;
    const u64 sliceRows = (static_cast<u64>(region.bufferImageHeight) + texelRows - 1) / texelRows;
    // The last row needs only its own bytes, not a whole pitch: 3 rows of 400 bytes at pitch 512
    // in one layer take 400 + 512 * 2 = 1424.
    const u64 size = rowBytes + rowPitch * (sliceRows * (layers - 1) + rows - 1);
    const TempSpace::TempSlice temp = Temp(r, c, size);
    if (temp.buffer == VK_NULL_HANDLE) {
        r.reports.NoteIssue("image-to-mirror temp buffer allocation failed");
        return false;
    }
    region.bufferOffset = temp.offset;
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_GENERAL, temp.buffer, 1, &region);
    TransferBarrier(cmd);
    std::vector<VkBufferCopy> copies;
    for (u64 i = 0; i < layers; ++i) {
        const u64 l = i * sliceRows * rowPitch;
        // The temporary buffer has the same layout as the mirror, so one relative offset serves
        // both. Unpadded rows go as one block per layer. Padded rows go one by one, because the
        // image copy leaves the padding in the temporary buffer unwritten and a block copy would
        // put stale bytes over guest data.
        if (rowBytes == rowPitch) {
            copies.push_back({temp.offset + l, mirrorOffset + l, rowBytes + rowPitch * (rows - 1)});
        } else {
            for (u64 j = 0; j < rows; ++j) {
                copies.push_back({temp.offset + l + j * rowPitch, mirrorOffset + l + j * rowPitch, rowBytes});
            }
        }
    }
    vkCmdCopyBuffer(cmd, temp.buffer, r.mirror.mirrorBuffer, static_cast<u32>(copies.size()), copies.data());
    return true;
}

bool WriteBackTarget(Renderer::Impl& r, MirrorCopyContext& c, const Target& target, u32 pitch, VkRect2D rect) {
    // Earlier copies that failed go first, so that the newer bytes land last.
    const u64 generation = r.textureState.textureGeneration.load();
    std::vector<PendingTargetWriteBack> retries;
    // Emptying the member first lets entries that fail again be appended while the old list is
    // walked, in their old order.
    retries.swap(c.retries);
    for (const PendingTargetWriteBack& p : retries) {
        // The generation is compared before CopyTarget follows the target pointer, which may
        // dangle once the generation has moved. Such entries are dropped.
        if (p.generation == generation && !CopyTarget(r, c, p)) {
            c.retries.push_back(p);
        }
    }
    const PendingTargetWriteBack now{&target, pitch, rect, generation};
    if (!CopyTarget(r, c, now)) {
        c.retries.push_back(now);
        return false;
    }
    return true;
}

bool SeedLinearTarget(Renderer::Impl& r, MirrorCopyContext& c, const Target& target, u32 pitch) {
    TargetSpan s;
    // The whole image is asked for, but SpanOf cuts the width to the pitch, so columns beyond it
    // are not seeded. The cut also keeps the row length at least as large as the extent, as Vulkan
    // requires.
    if (!SpanOf(r, target, pitch, {{0, 0}, {target.imageWidth, target.imageHeight}}, s)) {
        return false;
    }
    EndRendering(c.thread, true);
    r.mirror.EnsureMirrorResident(s.first, s.last);
    VkBufferImageCopy region{};
    region.bufferOffset = s.first - r.mirror.mirrorBase;
    region.bufferRowLength = pitch;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {s.w, s.h, 1};
    // The mirror offset of a buffer-image copy must be a multiple of the texel size.
    if (region.bufferOffset % s.b != 0) {
        r.reports.NoteIssue("linear target not aligned to its texel size");
        return false;
    }
    vkCmdCopyBufferToImage(c.thread.cmd, r.mirror.mirrorBuffer, target.image.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                           &region);
    // Lists the image as written, so that the hazard tracking knows of this copy.
    c.thread.hazards.pendingWrites.Add(reinterpret_cast<u64>(target.image.image));
    return true;
}

u32 StencilTexture(Renderer::Impl& r, MirrorCopyContext& c, Target& target, const u32* tsharp, u32 binding,
                   std::vector<ResourceUse>* resourceUses) {
    std::lock_guard lock(r.textureState.textureLock);
    if (target.image.image == VK_NULL_HANDLE || target.format != VK_FORMAT_D32_SFLOAT_S8_UINT) {
        return 0;
    }
    Tex& st = target.stencilTexture;
    // The texture is created once per target and kept in it; later calls reuse the image and only
    // refresh its contents.
    if (st.image == VK_NULL_HANDLE) {
        CreateImage(r, st, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8_UNORM, target.imageWidth,
                    target.imageHeight, 1, 1, VK_SAMPLE_COUNT_1_BIT,
                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, true);
        if (st.image == VK_NULL_HANDLE) {
            r.reports.NoteIssue("stencil texture creation failed");
            return 0;
        }
        r.textureState.newImages.push_back({st.image, VK_IMAGE_ASPECT_COLOR_BIT});
    }
    VkComponentMapping components{};
    ComponentMapping(components, tsharp[1], tsharp[3]);
    // Bit 63 is set, the binding's low 19 bits fill bits 44 to 62 and the low 12 bits of tsharp[3]
    // fill bits 32 to 43. Binding 2 with 0xFAC gives 0x80002FAC00000000.
    const u64 key = 1ull << 63 | static_cast<u64>(binding & 0x7FFFF) << 44 | static_cast<u64>(tsharp[3] & 0xFFF) << 32;
    const u32 slot = TextureSlot(r, target, key, binding, st.image, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8_UNORM,
                                 VK_IMAGE_ASPECT_COLOR_BIT, components, st.usage, "stencil texture view creation failed");
    if (slot == 0) {
        return 0;
    }
    EndRendering(c.thread, false);
    const u64 depth = reinterpret_cast<u64>(target.image.image);
    // The copy below reads the depth image, so its use is noted before the barrier is recorded,
    // and also as an early use if this thread has seen no barrier yet.
    c.thread.hazards.touched.Add(depth);
    if (!c.thread.hazards.barrierSeen) {
        c.thread.hazards.usesBeforeFirstBarrier.Add(depth);
    }
    Barrier(c.thread, c.thread.cmd, true);
    // A stencil copy yields one byte per texel, so 1920x1080 needs 2073600 bytes.
    const TempSpace::TempSlice temp = Temp(r, c, static_cast<u64>(target.imageWidth) * target.imageHeight);
    if (temp.buffer == VK_NULL_HANDLE) {
        r.reports.NoteIssue("stencil temp buffer allocation failed");
        return 0;
    }
    VkBufferImageCopy region{};
    region.bufferOffset = temp.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 1};
    region.imageExtent = {target.imageWidth, target.imageHeight, 1};
    vkCmdCopyImageToBuffer(c.thread.cmd, target.image.image, VK_IMAGE_LAYOUT_GENERAL, temp.buffer, 1, &region);
    TransferBarrier(c.thread.cmd);
    // Only the aspect changes: the tightly packed stencil bytes are exactly the layout an R8 image
    // of the same size expects.
    region.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    vkCmdCopyBufferToImage(c.thread.cmd, temp.buffer, st.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    c.thread.hazards.pendingWrites.Add(reinterpret_cast<u64>(st.image));
    if (resourceUses != nullptr) {
        resourceUses->push_back({reinterpret_cast<u64>(st.image), 0});
    }
    {
        // issueMutex is taken while textureLock is held; code needing both must keep this order.
        std::lock_guard issues(r.reports.issueMutex);
        if (r.reports.collectDrawLines && !r.reports.drawLines.empty()) {
            r.reports.drawLines.back() +=
                fmt::format(" | stencil {:x} from {:x}", static_cast<u64>(tsharp[0]) << 8, target.address);
        }
    }
    return slot;
}

} // namespace Gpu
