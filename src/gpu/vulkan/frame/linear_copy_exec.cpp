/*
 * Carries out a recognised copy on the chosen path, through services of which any may be empty.
 * The Cpu path only copies guest memory; the others end rendering, make the ranges they use
 * resident in the mirror and record a buffer copy between two barriers. Staging and Mirror then
 * note the GPU write and bring the guest's bytes up to date, at once or deferred, while PerRow
 * notes the write alone. A staging copy that finds no room goes on as a Mirror copy.
 */
#include "gpu/vulkan/frame/linear_copy_exec.h"

namespace Gpu {

namespace {

// Arguments are evaluated before the empty test, so Written draws a sequence number even when
// noteWrite is empty.
template <typename F, typename... A>
void Call(const F& f, A&&... a) {
    if (f) f(std::forward<A>(a)...);
}

GpuWrite Written(const CopyExecServices& s, const RecognisedCopy& c, bool linearCopy) {
    return {c.ranges.dstStart, c.ranges.dstEnd, s.nextSequence ? s.nextSequence() : 0, nullptr, 0,
            static_cast<u8>(linearCopy ? 1 : 0)};
}

// The GPU copy's bytes are the guest's too: written now on a serial frame, after the walk else.
void FinishWithGuestWrite(const CopyExecServices& s, const RecognisedCopy& c, bool serialFrame) {
    Call(s.noteWrite, Written(s, c, true));
    const u64 bytes = CopyBytes(c);
    if (serialFrame) {
        Call(s.writeGuest, c.ranges.dstStart, c.ranges.srcStart, bytes);
    } else {
        Call(s.deferWrite, DeferredGuestWrite{c.ranges.dstStart, c.ranges.srcStart, bytes});
    }
}

void CopyInMirror(const CopyExecDevice& dev, const CopyExecServices& s, VkCommandBuffer cmd, const RecognisedCopy& c,
                  bool rows) {
    Call(s.noteRead, c.ranges.srcStart, c.ranges.srcEnd);
    // Rendering must end first, since vkCmdCopyBuffer is not allowed inside a render pass
    // instance.
    Call(s.endRendering, true);
    Call(s.ensureResident, c.ranges.srcStart, c.ranges.srcEnd);
    Call(s.ensureResident, c.ranges.dstStart, c.ranges.dstEnd);
    Call(s.completeBarrier);
    std::vector<VkBufferCopy> regions = MirrorRegions(c, dev.mirrorBase);
    // Without `rows` only the first region is recorded, which is the whole copy only if the ranges
    // are contiguous. Callers must choose PerRow for anything else.
    if (!rows) regions.resize(1);
    dev.copyBuffer(cmd, dev.mirror, dev.mirror, static_cast<u32>(regions.size()), regions.data());
    Call(s.completeBarrier);
}

} // namespace

u64 CopyBytes(const RecognisedCopy& c) {
    // Counts the texels moved, without gaps between rows; the first factor is widened so the
    // product is formed in 64 bits.
    return u64(c.ranges.elementBytes) * c.params.width * c.params.height;
}

std::vector<VkBufferCopy> MirrorRegions(const RecognisedCopy& c, u64 mirrorBase) {
    const u64 src = c.ranges.srcStart - mirrorBase, dst = c.ranges.dstStart - mirrorBase;
    if (c.ranges.contiguous) return {{src, dst, CopyBytes(c)}};
    const u64 b = c.ranges.elementBytes;
    const u64 row = b * c.params.width;
    std::vector<VkBufferCopy> out;
    out.reserve(c.params.height);
    for (u64 i = 0; i < c.params.height; ++i) {
        // Each side steps by its own pitch. With 4 bytes, width 16, source pitch 128 and
        // destination pitch 16, row 1 starts 512 bytes into the source and 64 into the
        // destination, and moves 64.
        out.push_back({src + i * b * c.src.pitch, dst + i * b * c.dst.pitch, row});
    }
    return out;
}

CopyPath ExecuteLinearCopy(const CopyExecDevice& dev, const CopyExecServices& s, VkCommandBuffer cmd,
                           const RecognisedCopy& c, CopyPath path, bool serialFrame) {
    const u64 bytes = CopyBytes(c);
    switch (path) {
    case CopyPath::Cpu:
        Call(s.copyUntracked, c.ranges.dstStart, c.ranges.srcStart, bytes);
        return path;
    case CopyPath::Staging: {
        // Staging is asked for before anything is recorded, so the fall back to the mirror has
        // nothing to undo. On success the source range needs no residency, as its bytes come from
        // the slice.
        const std::optional<StagingSlice> slice = s.stage ? s.stage(c.ranges.srcStart, bytes) : std::nullopt;
        if (!slice) break;
        Call(s.endRendering, true);
        Call(s.ensureResident, c.ranges.dstStart, c.ranges.dstEnd);
        Call(s.completeBarrier);
        const VkBufferCopy region{slice->offset, c.ranges.dstStart - dev.mirrorBase, bytes};
        dev.copyBuffer(cmd, slice->buffer, dev.mirror, 1, &region);
        Call(s.completeBarrier);
        FinishWithGuestWrite(s, c, serialFrame);
        return path;
    }
    case CopyPath::Mirror:
        break;
    case CopyPath::PerRow:
        CopyInMirror(dev, s, cmd, c, true);
        // Only the mirror holds these bytes: the frame's read-back brings them to the guest.
        Call(s.noteWrite, Written(s, c, false));
        return path;
    }
    // Reached by Mirror and by Staging without room; returning Mirror tells the caller what was
    // really done.
    CopyInMirror(dev, s, cmd, c, false);
    FinishWithGuestWrite(s, c, serialFrame);
    return CopyPath::Mirror;
}

} // namespace Gpu
