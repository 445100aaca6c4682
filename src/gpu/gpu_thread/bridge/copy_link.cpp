/*
 * Replaces a compute dispatch that is recognised as a linear copy with a copy made directly.
 * TryDispatch describes the prepared stage to the recogniser, refuses where a video picture, a
 * render target or a lazy GPU write is involved, then gathers the facts from which a copy path is
 * chosen. The executor does its work through callbacks built here, which tie it to the hazards,
 * the mirror, the staging memory and the texture cache. Guest writes it puts off collect in
 * deferred_ until ApplyDeferred performs them.
 */
#include "gpu/gpu_thread/bridge/copy_link.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "gpu/gpu_thread/submit.h"
#include "diagnostics/video_pictures.h"
#include "diagnostics/video_trace.h"
#include "gpu/guest_memory/gpu_access.h"
#include "gpu/vulkan/frame/dispatch.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/hazards/hazards.h"
#include "gpu/vulkan/stages/gather.h"
#include "gpu/vulkan/stages/read_noting.h"
#include "gpu/vulkan/stages/stage_keys.h"
#include "gpu/vulkan/textures/gpu_writes.h"

namespace Zeph::GpuThread {

namespace {

// Both ranges are half-open, so [0, 16) and [16, 32) do not overlap.
bool Overlaps(u64 b0, u64 e0, u64 b1, u64 e1) { return b0 < e1 && b1 < e0; }

// Whether a record of `list` that `take` accepts overlaps [begin, end).
template <typename Take>
bool AnyWrite(const std::vector<Gpu::GpuWrite>& list, u64 begin, u64 end, Take take) {
    return std::any_of(list.begin(), list.end(),
                       [&](const Gpu::GpuWrite& w) { return take(w) && Overlaps(w.begin, w.end, begin, end); });
}

const void* Host(u64 guest) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(guest)); }

} // namespace

CopyLink::CopyLink(Gpu::Renderer::Impl& r, Gpu::StageGathering& gathering, Gpu::GpuWriteState& writes,
                   TextureLink& textures)
    : gameData(ReadGameData), r_(r), gathering_(gathering), writes_(writes), textures_(textures) {}

void CopyLink::WriteGuest(u64 destination, const void* source, u64 length) {
    // The mirror gets the same bytes from the copy; what the renderer kept of the old ones goes.
    r_.hashes.Forget({destination, destination + length});
    GuestMemory::WriteBacking(destination, source, length, false);
}

// The source is read here and not when the write was queued, so its bytes are those of this
// moment, and both ranges are checked again before they are touched. Writes run in queue order,
// which lets the later of two overlapping ones win.
void CopyLink::ApplyDeferred() {
    for (const Gpu::DeferredGuestWrite& w : deferred_) {
        if (GuestMemory::RangeReadable(w.source, w.length) &&
            GuestMemory::RangeBacked(w.destination, w.destination + w.length)) {
            WriteGuest(w.destination, Host(w.source), w.length);
        } else {
            // Nothing reaches the guest: the next read stages its memory again.
            r_.hashes.Forget({w.destination, w.destination + w.length});
        }
    }
    deferred_.clear();
}

// The refusals stand before ExecuteLinearCopy, so a false result means that no part of the copy
// was recorded and the compute program can do the whole of it. A new condition that returns false
// belongs before that call too, or the copy would be done twice.
bool CopyLink::TryDispatch(Gpu::RecordingThread& t, const Gpu::StageRequest& request, std::span<const u32> persistent,
                           const u32* body, const Gpu::CpuRead& read) {
    {
        // Per-draw dump lines want every dispatch as it is.
        std::lock_guard lock(r_.reports.issueMutex);
        if (r_.reports.collectDrawLines) return false;
    }
    if ((request.recognised & Gpu::kLinearCopyKernel) == 0 || request.scan == nullptr) return false;
    const Gpu::ProgramLoadScan& scan = *request.scan;

    Gpu::CopyKernel k;
    for (u32 i = 0; i < 3; ++i) k.threads[i] = persistent[Gpu::kComputeNumThreadX + i];
    std::vector<u8> kinds;
    for (const Gcn::ResourceRecord& slot : scan.slots) kinds.push_back(slot.kind);
    k.slotKinds = kinds;
    k.slotDescriptors = request.slotDescriptors;
    k.typedBuffers = request.typedBuffers.size();
    k.storeMask = scan.storageWrites;
    // The constant buffer is the first range loaded through a buffer descriptor; the others are
    // the loads of the descriptors themselves.
    const auto constants = std::find_if(scan.constants.begin(), scan.constants.end(),
                                        [](const Gcn::ConstantRange& c) { return c.viaBufferDescriptor != 0; });
    if (constants != scan.constants.end()) {
        const Gcn::ConstantRange& c = *constants;
        k.hasConstants = true;
        k.constantsViaBuffer = c.viaBufferDescriptor != 0;
        k.constants.userData = c.path.root;
        k.constants.depth = c.path.depth;
        // At most three offsets are taken, whatever the path's depth, while depth itself is passed
        // on unclamped.
        k.constants.levelOffsets.assign(c.path.offsets, c.path.offsets + std::min<u32>(c.path.depth, 3));
        k.constantsBegin = c.begin;
        k.constantsEnd = c.end;
    }
    const u32 groups[3] = {body[0], body[1], body[2]};
    const char* why = nullptr;
    const std::optional<Gpu::RecognisedCopy> copy =
        Gpu::RecogniseLinearCopy(k, &persistent[Gpu::kComputeUserData], read, std::span<const u32, 3>(groups),
                                 r_.mirror.mirrorBase, r_.mirror.mirrorSize, &why);
    // Without a reason the dispatch is simply not this copy. With one, the reason is noted, yet
    // the program still runs unless the text is the one for a copy beyond the mirror.
    if (!copy) {
        if (why != nullptr) r_.reports.NoteIssue(why);
        // A copy whose rows lie beyond the mirror is dropped, not run: the program's images there
        // would bind nothing either. Copies of the reason's text may differ in address between
        // libraries.
        return why != nullptr && std::string_view(why) == Gpu::kCopyBeyondMirror;
    }
    const Gpu::CopyRanges& range = copy->ranges;
    // A decoded video picture is staged by its serial, not by its pages: the program copies it.
    const VideoPictureTable& pictures = VideoPictures();
    // A serial of zero means that the address belongs to no picture.
    const bool fromPicture = VideoPictureSerial(pictures, copy->src.address) != 0;
    const bool intoPicture = VideoPictureSerial(pictures, copy->dst.address) != 0;
    // When both sides are pictures the trace entry describes the source, because fromPicture is
    // asked first. The code 11 marks a picture read from, 12 a picture written into.
    if (fromPicture || intoPicture) {
        const u64 address = fromPicture ? copy->src.address : copy->dst.address;
        const u64 length = fromPicture ? range.srcEnd - range.srcStart : range.dstEnd - range.dstStart;
        VideoTrace::AddPicture(VideoTrace::CommandWalk,
                               {0, address, length, r_.frame.frameNumber, fromPicture ? 11u : 12u, 0, 0, 0});
        return false;
    }

    // What the GPU side holds of either image must not be bypassed.
    Gpu::FlushThreadStores(gathering_);
    {
        Gpu::TextureState& ts = r_.textureState;
        std::lock_guard lock(ts.textureLock);
        for (const u64 a : {copy->src.address, copy->dst.address}) {
            if (ts.targetAddresses.contains(a) || ts.depthTargets.contains(a)) return false;
        }
        // The loop above matches only the images' own addresses. This one also finds a target that
        // starts inside a range: one at srcStart + 0x1000 refuses the copy, one exactly at srcEnd
        // does not.
        for (const u64 a : ts.targetAddresses) {
            if ((a >= range.srcStart && a < range.srcEnd) || (a >= range.dstStart && a < range.dstEnd)) return false;
        }
        // Only writes marked lazy refuse the dispatch here. The others are left to the barriers
        // and to the facts gathered below.
        const auto lazy = [](const Gpu::GpuWrite& w) { return w.lazy != 0; };
        for (const auto* list : {&writes_.outstanding, &writes_.current}) {
            if (AnyWrite(*list, range.srcStart, range.srcEnd, lazy) || AnyWrite(*list, range.dstStart, range.dstEnd, lazy))
                return false;
        }
    }

    Gpu::FrameRecord& f = Gpu::FrameOf(r_);
    const u64 bytes = Gpu::CopyBytes(*copy);
    Gpu::CopyFacts facts;
    const bool boom = r_.switches.boom;
    // The CPU may copy only contiguous ranges inside the game's own region, and only when the
    // frame's gpuThread is the one recording. gameData is tested before InGameRegion uses it. If
    // this comes out false, the facts below keep their defaults and the scans of the write lists
    // are spared.
    facts.cpuEligible = range.contiguous && !boom && &t == &f.gpuThread && gameData &&
                        Gpu::InGameRegion(gameData, range.srcStart, range.srcEnd) &&
                        Gpu::InGameRegion(gameData, range.dstStart, range.dstEnd);
    if (facts.cpuEligible) {
        // Whether GPU work may have touched a range: the frame's arenas, the write-back ranges of
        // set 1 while a frame is in flight, or a recorded write of this or the previous frame.
        // Writes made by linear copies are left out, so one copy does not by itself make the next
        // count as seen; dstWritten below does include them.
        const auto seen = [&](u64 begin, u64 end) {
            if (f.arenas.count > 0 && Overlaps(begin, end, f.arenas.lowest, f.arenas.highest)) return true;
            if (r_.frame.frameInFlight && Gpu::FindRange(f.sets[1].writeBackRanges, begin, end)) return true;
            const auto onGpu = [](const Gpu::GpuWrite& w) { return w.linearCopy == 0; };
            return AnyWrite(f.currentWrites, begin, end, onGpu) || AnyWrite(f.previousWrites, begin, end, onGpu);
        };
        facts.gpuUnseen = !seen(range.srcStart, range.srcEnd) && !seen(range.dstStart, range.dstEnd);
        facts.guestAccessible = GuestMemory::RangeReadable(range.srcStart, bytes) &&
                                GuestMemory::RangeBacked(range.dstStart, range.dstEnd);
        // A deferred write has not reached the guest yet, so a source that overlaps its
        // destination still holds the old bytes.
        facts.deferredOverlap = std::any_of(deferred_.begin(), deferred_.end(), [&](const Gpu::DeferredGuestWrite& w) {
            return Overlaps(w.destination, w.destination + w.length, range.srcStart, range.srcEnd);
        });
        // A plan with no blocks counts as serial, as all_of is true for an empty list.
        facts.serialFrame = std::all_of(f.plan.blocks.begin(), f.plan.blocks.end(),
                                        [](const Gpu::Block& b) { return b.serial; });
        facts.srcUntracked = GuestMemory::PagesUntracked(range.srcStart, range.srcEnd);
        facts.dstUntracked = GuestMemory::PagesUntracked(range.dstStart, range.dstEnd);
        facts.dstTransient = Gpu::FindRange(writes_.transientRanges, range.dstStart, range.dstEnd);
        const auto any = [](const Gpu::GpuWrite&) { return true; };
        facts.dstWritten = AnyWrite(f.currentWrites, range.dstStart, range.dstEnd, any) ||
                           AnyWrite(f.previousWrites, range.dstStart, range.dstEnd, any);
    }
    const Gpu::CopyPath planned = Gpu::ChooseCopyPath(facts);

    // The callbacks hold t by reference and this by pointer, so they are meant for the call below
    // and must not be kept beyond it.
    Gpu::CopyExecServices s;
    s.noteRead = [this, boom](u64 begin, u64 end) {
        Gpu::GatherThread& thread = Gpu::ThisThread();
        Gpu::NoteGpuRead(gathering_.reads, thread.reads, begin, end);
        if (boom) Gpu::NoteBoomRead(gathering_.reads, thread.reads, begin, end);
    };
    s.endRendering = [&t](bool barrier) { Gpu::EndRendering(t, barrier); };
    s.ensureResident = [this](u64 begin, u64 end) { r_.mirror.EnsureMirrorResident(begin, end); };
    s.completeBarrier = [&t] { Gpu::Barrier(t, t.cmd, false); };
    s.noteWrite = [this](const Gpu::GpuWrite& w) { Gpu::NoteGpuWrite(writes_, nullptr, w); };
    // The counter is raised before it is handed out: from 7 the next write gets 8.
    s.nextSequence = [this] { return ++writes_.writeSequence; };
    // Unlike writeGuest, this also reports the pages to the texture side.
    s.copyUntracked = [this](u64 destination, u64 source, u64 length) {
        GuestMemory::WriteBacking(destination, Host(source), length, false);
        // Nothing staged of the old bytes may reach the mirror later, and a texture over them
        // that no frame checked since learns of the write from the pages' stamps.
        r_.hashes.Forget({destination, destination + length});
        textures_.PagesWritten(destination, destination + length);
    };
    s.writeGuest = [this](u64 destination, u64 source, u64 length) { WriteGuest(destination, Host(source), length); };
    s.deferWrite = [this](const Gpu::DeferredGuestWrite& w) { deferred_.push_back(w); };
    // An empty result tells the executor that no mapped staging memory was to be had. The lock is
    // held until the bytes are in the block, as the block is reached through the shared
    // stagingBlocks list.
    s.stage = [this](u64 source, u64 length) -> std::optional<Gpu::StagingSlice> {
        Gpu::Staging& st = r_.staging;
        std::lock_guard lock(st.stagingMutex);
        const Gpu::Staging::StagedCopy slice = st.AllocateStaging(length);
        if (slice.block == Gpu::kNoBlock || slice.block >= st.stagingBlocks.size() ||
            st.stagingBlocks[slice.block].mapped == nullptr) {
            return std::nullopt;
        }
        // The host block is the copy's source: the copy sits in the frame's stream, after the
        // frame's own staging transfer has run.
        const Gpu::Buffer& block = st.stagingBlocks[slice.block];
        std::memcpy(static_cast<u8*>(block.mapped) + slice.stagingOffset, Host(source), length);
        return Gpu::StagingSlice{block.buffer, slice.stagingOffset};
    };
    Gpu::CopyExecDevice dev;
    dev.mirror = r_.mirror.mirrorBuffer;
    dev.mirrorBase = r_.mirror.mirrorBase;
    // The executor returns the path it took, and the counter follows that one rather than the
    // planned one. The count orders no other memory, so a relaxed add is enough.
    const Gpu::CopyPath done = Gpu::ExecuteLinearCopy(dev, s, t.cmd, *copy, planned, facts.serialFrame);
    f.linearCopies[static_cast<size_t>(done)].fetch_add(1, std::memory_order_relaxed);
    return true;
}

} // namespace Zeph::GpuThread
