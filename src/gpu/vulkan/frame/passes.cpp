// Rendering passes of draws and the depth clears.
#include "gpu/vulkan/frame/passes.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "gpu/vulkan/frame/emission.h"

namespace Gpu {

namespace {

// Begins the rendering passes of draws and records their depth and stencil clears. BeginDrawPass
// keeps the open pass when it can; otherwise it ends it, records the barrier needed, begins a new
// pass and notes the draw's resources in the hazard state. RecordDepthClears sends a clear either
// to a short pass of its own or through BeginDrawPass, where a clear of the full target becomes a
// load operation. The context carries the command buffer, the hazard sets and the open pass's
// attachments from draw to draw, while the pending clears in DrawTargets are reset as they are
// consumed.
u64 Handle(const Target* t) { return reinterpret_cast<u64>(t->image.image); }

// Depth is compared by target and colour by view, so another view of the same image starts a new
// pass. The colour slots beyond the draw's count are compared too.
bool SameAttachments(const OpenPass& p, const DrawTargets& d) {
    return p.depth == d.depth && std::equal(p.colourViews.begin(), p.colourViews.end(), d.colourView.begin());
}

// Attachments that were written or used since the last barrier are made visible to the pass by
// an attachment-only barrier, lighter than a complete one. It waits for every stage that may have
// written or read since (a dispatch, a copy back into a target, a draw's stores), so that all the
// pending writes are then ordered before later attachment use and the next pass on a target
// written before it needs no barrier of its own.
void AttachmentBarrier(PassContext& c, const DrawTargets& d) {
    HazardState& h = c.thread.hazards;
    bool pending = false;
    bool touched = false;
    auto look = [&](const Target* t) {
        if (t != nullptr) {
            pending = pending || h.pendingWrites.Contains(Handle(t));
            touched = touched || h.touched.Contains(Handle(t));
        }
    };
    for (u32 n = 0; n < d.colourCount; ++n) {
        look(d.colour[n]);
    }
    look(d.depth);
    // Neither set names an attachment of this draw, so the pass can begin without a barrier.
    if (!pending && !touched) {
        return;
    }
    constexpr VkPipelineStageFlags2 kAttachmentStages = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                                        VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
                                                        VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = kAttachmentStages | VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT |
                           VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT |
                           VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                            VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // Only attachment use is covered: a shader that later reads one of the written images still
    // needs another barrier.
    barrier.dstStageMask = kAttachmentStages;
    barrier.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    VkDependencyInfo info{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    info.memoryBarrierCount = 1;
    info.pMemoryBarriers = &barrier;
    c.thread.env->calls.pipelineBarrier(c.thread.cmd, info);
    AttachmentBarrierRecorded(h);
    // The barrier orders earlier accesses before attachment use only, so just this pass's
    // attachments lose their mark: with A, B and C touched and A attached, B and C are added back.
    // The items are copied out because the set is cleared before it is refilled; the thread-local
    // vector keeps its capacity between calls and is not shared by recording threads.
    if (touched) {
        static thread_local std::vector<u64> kept;
        kept = h.touched.Items();
        h.touched.Clear();
        for (u64 handle : kept) {
            bool attachment = d.depth != nullptr && Handle(d.depth) == handle;
            for (u32 n = 0; n < d.colourCount; ++n) {
                attachment = attachment || (d.colour[n] != nullptr && Handle(d.colour[n]) == handle);
            }
            if (!attachment) {
                h.touched.Add(handle);
            }
        }
    }
}

// The pass makes no layout transition, so the image must already be in the general layout. Without
// a clear the old contents are loaded, and they are always stored, so a target keeps its contents
// when its pass is ended and another begins on it.
VkRenderingAttachmentInfo Attachment(VkImageView view, bool clear, VkClearValue value) {
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = view;
    a.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    a.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.clearValue = value;
    return a;
}

VkClearValue DepthValue(const DrawTargets& d) {
    VkClearValue v{};
    v.depthStencil.depth = std::clamp(d.depthClear, 0.0f, 1.0f);
    v.depthStencil.stencil = d.stencilClear;
    return v;
}

} // namespace

PassCalls DriverPassCalls() {
    PassCalls c;
    c.beginRendering = [](VkCommandBuffer cmd, const VkRenderingInfo& info) { vkCmdBeginRendering(cmd, &info); };
    c.endRendering = [](VkCommandBuffer cmd) { vkCmdEndRendering(cmd); };
    c.clearAttachments = [](VkCommandBuffer cmd, const VkClearAttachment& a, const VkClearRect& r) {
        vkCmdClearAttachments(cmd, 1, &a, 1, &r);
    };
    return c;
}

// Entry 0 is the address of the depth target object, not a view handle like entries 1 to 8, so
// compare the result only with arrays built here.
std::array<u64, 9> PassAttachments(const OpenPass& p) {
    std::array<u64, 9> a{};
    a[0] = reinterpret_cast<u64>(p.depth);
    for (u32 n = 0; n < 8; ++n) {
        a[n + 1] = reinterpret_cast<u64>(p.colourViews[n]);
    }
    return a;
}

void BeginDrawPass(PassContext& c, DrawTargets& d, std::span<const ResourceUse> uses, u64 vertexUses) {
    RecordingThread& t = c.thread;
    HazardState& h = t.hazards;
    const bool hazard = NeedsBarrier(h, uses, vertexUses);
    // A needed barrier rules out reuse, as it has to be recorded outside the pass. On reuse no
    // load operation runs, so `clearAspects` stays set and RecordDepthClears clears inside the
    // open pass.
    if (t.pass.open && SameAttachments(c.pass, d) && !hazard) {
        NoteDrawResources(h, uses, vertexUses);
        return;
    }
    EndRendering(t, false);
    // Splits only between a pass with depth and a following one without. Resetting the flag keeps
    // further passes without depth from splitting again until another depth pass has begun.
    if (c.splitAfterDepthPass && d.depth == nullptr && c.pass.depthPassInSecondary && !c.cpuQueryOpen && c.split) {
        c.split();
        c.pass.depthPassInSecondary = false;
    }
    if (hazard) {
        Barrier(t, t.cmd, PixelAndComputeSuffices(h, uses, vertexUses));
    } else {
        AttachmentBarrier(c, d);
    }

    std::array<VkRenderingAttachmentInfo, 8> colour{};
    for (u32 n = 0; n < d.colourCount; ++n) {
        VkClearValue value{};
        // Only slot 0 can be cleared; the others load, so their clear value is ignored. The value
        // is copied as raw words, which suits float and integer formats alike. A missing target
        // keeps its slot with a null view, so the later slots keep their numbers.
        const bool clear = n == 0 && d.colourClear;
        std::memcpy(value.color.uint32, d.clearColour.data(), sizeof(value.color.uint32));
        colour[n] = Attachment(d.colour[n] != nullptr ? d.colourView[n] : VK_NULL_HANDLE, clear, value);
    }
    // A load-operation clear covers the whole render area, hence the full-cover condition. The
    // aspects are independent: with only the depth bit set, depth is cleared and stencil is
    // loaded.
    const bool foldDepth = d.fullCover && (d.clearAspects & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
    const bool foldStencil = d.fullCover && (d.clearAspects & VK_IMAGE_ASPECT_STENCIL_BIT) != 0;
    // Declared outside the branch below because `info` points at them until beginRendering has
    // been called.
    VkRenderingAttachmentInfo depth{};
    VkRenderingAttachmentInfo stencil{};
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = {{0, 0}, {d.minWidth, d.minHeight}};
    info.layerCount = 1;
    info.colorAttachmentCount = d.colourCount;
    info.pColorAttachments = d.colourCount != 0 ? colour.data() : nullptr;
    if (d.depth != nullptr) {
        depth = Attachment(d.depth->image.view, foldDepth, DepthValue(d));
        info.pDepthAttachment = &depth;
        if (d.depth->stencil != 0) {
            stencil = Attachment(d.depth->image.view, foldStencil, DepthValue(d));
            info.pStencilAttachment = &stencil;
        }
    }
    // These addresses only name the pass in the label, the checkpoint and the timing zone; 0 means
    // there is no such target.
    const u64 colour0 = d.colourCount != 0 && d.colour[0] != nullptr ? d.colour[0]->address : 0;
    const u64 depthAddress = d.depth != nullptr ? d.depth->address : 0;
    if (c.beginLabel != nullptr) {
        char text[96];
        // At most 95 characters are written and end.out points just past the last one, so the
        // terminator always fits.
        const auto end = fmt::format_to_n(text, sizeof(text) - 1, "pass c0 {:x} {}x{} z {:x}", colour0, d.minWidth,
                                          d.minHeight, depthAddress);
        *end.out = '\0';
        VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
        label.pLabelName = text;
        c.beginLabel(t.cmd, &label);
    }
    if (c.checkpoint != nullptr) {
        const u64 named = colour0 != 0 ? colour0 : depthAddress;
        // Bit 56 is set, the low 24 bits of the frame number follow from bit 32, and address bits
        // 8 to 39 fill the low word: frame 5 and address 0x12345600 give 0x0100000500123456. It is
        // a number carried in a pointer and must not be dereferenced.
        const u64 marker = u64{1} << 56 | u64{c.frameNumber & 0xFFFFFF} << 32 | ((named >> 8) & 0xFFFFFFFF);
        c.checkpoint(t.cmd, reinterpret_cast<const void*>(marker));
    }
    if (c.timing != nullptr && c.emit != nullptr && c.emit->writeTimestamp != nullptr && t.env != nullptr &&
        t.env->profilingMode >= 1) {
        const TimingRecord zone{colour0, depthAddress, d.minWidth, d.minHeight, 0, 0, kZonePass, 0};
        // Taken before the pass begins, so that the zone includes the load operations; -1 notes
        // that no pair was available.
        const u32 pair = c.timing->Take(*c.emit, t.cmd, zone, std::nullopt, nullptr);
        t.pass.timestampPair = pair == TimingPairs::kNone ? -1 : static_cast<s32>(pair);
    }
    c.calls.beginRendering(t.cmd, info);
    if (d.depth != nullptr) {
        c.pass.depthPassInSecondary = true;
        // The load operations have done the clear, so the ClearDepthRect call that follows in
        // RecordDepthClears finds no aspects and records nothing.
        if (d.fullCover) {
            d.clearAspects = 0;
        }
    }
    d.colourClear = false;
    c.pass.colourViews = d.colourView;
    c.pass.depth = d.depth;
    t.pass.open = true;
    h.passWrites.Clear();
    for (u32 n = 0; n < d.colourCount; ++n) {
        if (d.colour[n] != nullptr) {
            h.passWrites.Add(Handle(d.colour[n]));
        }
    }
    if (d.depth != nullptr) {
        h.passWrites.Add(Handle(d.depth));
    }
    NoteDrawResources(h, uses, vertexUses);
}

// Needs an open pass with `target` as its depth attachment. Both callers pass d.clearAspects as
// `aspects`, so the final reset changes the draw's own state although `d` is const here. An empty
// rectangle records nothing but still consumes the clear.
void ClearDepthRect(PassContext& c, const DrawTargets& d, const Target& target, u32& aspects) {
    const u32 x = static_cast<u32>(std::max(d.scissor.offset.x, 0));
    const u32 y = static_cast<u32>(std::max(d.scissor.offset.y, 0));
    // Clips to the image: at x = 100 a scissor 2000 wide on a 1920 wide image gives 1820. The
    // comparison with x keeps the unsigned subtraction from wrapping when the scissor starts
    // beyond the edge.
    const u32 width = std::min(d.scissor.extent.width, target.imageWidth > x ? target.imageWidth - x : 0);
    const u32 height = std::min(d.scissor.extent.height, target.imageHeight > y ? target.imageHeight - y : 0);
    if (aspects != 0 && width != 0 && height != 0) {
        VkClearAttachment a{};
        a.aspectMask = aspects;
        a.clearValue = DepthValue(d);
        const VkClearRect rect{{{static_cast<s32>(x), static_cast<s32>(y)}, {width, height}}, 0, 1};
        c.calls.clearAttachments(c.thread.cmd, a, rect);
    }
    aspects = 0;
}

// The caller has checked that `asideDepth` is not null. The pass holds no colour and is ended
// here, so the remembered attachments in c.pass are left alone.
void ClearAsideDepth(PassContext& c, DrawTargets& d) {
    const Target& z = *d.asideDepth;
    RecordingThread& t = c.thread;
    EndRendering(t, true);
    VkRenderingAttachmentInfo depth = Attachment(
        z.image.view, d.fullCover && (d.clearAspects & VK_IMAGE_ASPECT_DEPTH_BIT) != 0, DepthValue(d));
    VkRenderingAttachmentInfo stencil = Attachment(
        z.image.view, d.fullCover && (d.clearAspects & VK_IMAGE_ASPECT_STENCIL_BIT) != 0, DepthValue(d));
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = {{0, 0}, {z.imageWidth, z.imageHeight}};
    info.layerCount = 1;
    info.pDepthAttachment = &depth;
    info.pStencilAttachment = z.stencil != 0 ? &stencil : nullptr;
    c.calls.beginRendering(t.cmd, info);
    // With a partial clear the attachments were loaded, which preserves what lies outside the
    // scissor.
    if (!d.fullCover) {
        ClearDepthRect(c, d, z, d.clearAspects);
    }
    c.calls.endRendering(t.cmd);
    // Lets AttachmentBarrier see the write when this image is later attached.
    t.hazards.pendingWrites.Add(Handle(&z));
    d.clearAspects = 0;
}

// An aside target takes precedence over the draw's depth target. In the second case the pass stays
// open, so a draw with the same attachments and no hazard can continue in it. With neither target
// the aspects remain set.
void RecordDepthClears(PassContext& c, DrawTargets& d, std::span<const ResourceUse> uses, u64 vertexUses) {
    if (d.clearAspects == 0) {
        return;
    }
    if (d.asideDepth != nullptr) {
        ClearAsideDepth(c, d);
        return;
    }
    if (d.depth != nullptr) {
        BeginDrawPass(c, d, uses, vertexUses);
        ClearDepthRect(c, d, *d.depth, d.clearAspects);
    }
}

} // namespace Gpu
