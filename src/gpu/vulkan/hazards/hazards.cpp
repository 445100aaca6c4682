// The barrier, the pass end and the hazard tests of the recording threads.
#include "gpu/vulkan/hazards/hazards.h"

#include <cstdio>

namespace Gpu {

namespace {
constexpr u32 kPixelSiteOffset = 100000;
// The end timestamp goes into query timingBase + pair + 4, so base 16 and pair 1 give query 21.
constexpr u32 kTimestampEndOffset = 4;

void AddAll(HandleList& to, const HandleList& from) {
    for (u64 h : from.Items()) {
        to.Add(h);
    }
}
} // namespace

std::atomic<u64> BarrierCount{0};

BarrierCalls DriverBarrierCalls() {
    BarrierCalls c;
    c.pipelineBarrier = [](VkCommandBuffer cmd, const VkDependencyInfo& info) { vkCmdPipelineBarrier2(cmd, &info); };
    c.endRendering = [](VkCommandBuffer cmd) { vkCmdEndRendering(cmd); };
    c.endQuery = [](VkCommandBuffer cmd, VkQueryPool pool, u32 query) { vkCmdEndQuery(cmd, pool, query); };
    c.writeTimestamp = [](VkCommandBuffer cmd, VkQueryPool pool, u32 query) {
        // The all-commands stage makes the timestamp wait for the work recorded before it, so it
        // marks when that work ends.
        vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool, query);
    };
    return c;
}

void HazardState::Reset() {
    for (HandleList* l : {&passWrites, &pendingWrites, &attachmentOrderedWrites, &touched, &writesBeforeFirstBarrier,
                          &usesBeforeFirstBarrier, &vertexUnsafeWrites, &vertexUsesBeforeCompleteBarrier}) {
        l->Clear();
    }
    barrierSeen = false;
    wantsLeadingBarrier = false;
    completeBarrierSeen = false;
}

BarrierSites& BarrierSites::Instance() {
    static BarrierSites sites;
    return sites;
}

void BarrierSites::Count(u32 key) {
    std::lock_guard lock(mutex_);
    ++counts_[key];
}

std::map<u32, u64> BarrierSites::Take() {
    std::lock_guard lock(mutex_);
    std::map<u32, u64> out;
    // Swapping under the lock takes the counts and empties the table in one step, so a concurrent
    // Count lands in this result or the next, never in both.
    out.swap(counts_);
    return out;
}

void ReportBarrierSites(u32 frames) {
    for (const auto& [key, count] : BarrierSites::Instance().Take()) {
        std::fprintf(stderr, "BARSITE line %u: %.1f/frame\n", key, static_cast<double>(count) / frames);
    }
}

void Barrier(RecordingThread& t, VkCommandBuffer cmd, bool pixelAndComputeOnly, u32 siteLine) {
    const BarrierEnv& env = *t.env;
    if (env.debugLevel > 0) {
        // Relaxed order is enough because the counter guards no other data.
        BarrierCount.fetch_add(1, std::memory_order_relaxed);
    }
    if (env.countSites) {
        BarrierSites::Instance().Count(siteLine + (pixelAndComputeOnly ? kPixelSiteOffset : 0));
    }
    if (t.block != nullptr) {
        t.block->outOfPassWork = true;
    }
    if (cmd == t.cmd) {
        HazardState& h = t.hazards;
        // Writes set aside by an attachment barrier are folded back first, so that the steps below
        // treat them like the other pending writes.
        AddAll(h.pendingWrites, h.attachmentOrderedWrites);
        h.attachmentOrderedWrites.Clear();
        if (!h.barrierSeen) {
            h.barrierSeen = true;
            // Copied before the lists are cleared, and for the first barrier alone: these are the
            // writes that no barrier of this block precedes.
            h.writesBeforeFirstBarrier = h.pendingWrites;
        }
        if (pixelAndComputeOnly) {
            // This kind leaves the vertex stages uncovered, so the writes stay on record for them.
            // If a dispatch writes handle 7 and this barrier follows, a pixel read of 7 passes
            // NeedsBarrier, but a vertex read of 7 still asks for a complete barrier.
            AddAll(h.vertexUnsafeWrites, h.pendingWrites);
        } else {
            h.completeBarrierSeen = true;
            h.vertexUnsafeWrites.Clear();
        }
        h.pendingWrites.Clear();
        h.touched.Clear();
    }
    const BarrierMasks& m = pixelAndComputeOnly ? kPixelAndComputeBarrier : kCompleteBarrier;
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = m.srcStage;
    barrier.srcAccessMask = m.srcAccess;
    barrier.dstStageMask = m.dstStage;
    barrier.dstAccessMask = m.dstAccess;
    VkDependencyInfo info{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    info.memoryBarrierCount = 1;
    info.pMemoryBarriers = &barrier;
    env.calls.pipelineBarrier(cmd, info);
}

void EndRendering(RecordingThread& t, bool barrier) {
    HazardState& h = t.hazards;
    if (t.pass.open) {
        const BarrierEnv& env = *t.env;
        // Vulkan requires a query begun inside a rendering pass to end inside it, so this comes
        // before endRendering.
        if (t.pass.activeQuery >= 0) {
            env.calls.endQuery(t.cmd, env.occlusionPool, static_cast<u32>(t.pass.activeQuery));
            t.pass.activeQuery = -1;
        }
        env.calls.endRendering(t.cmd);
        if (env.endLabel != nullptr) {
            env.endLabel(t.cmd);
        }
        if (env.profilingMode >= 1 && t.pass.timestampPair >= 0) {
            const u32 pair = static_cast<u32>(t.pass.timestampPair);
            t.pass.timestampPair = -1;
            env.calls.writeTimestamp(t.cmd, env.timingPool, env.timingBase + pair + kTimestampEndOffset);
        }
        t.pass.open = false;
        // The pass's writes must be pending before Barrier runs, because Barrier does not look at
        // passWrites and would leave them out of its bookkeeping.
        AddAll(h.pendingWrites, h.passWrites);
        h.passWrites.Clear();
        if (barrier) {
            Barrier(t, t.cmd, true);
        }
        return;
    }
    if (!barrier) {
        return;
    }
    if (!h.pendingWrites.Empty() || !h.attachmentOrderedWrites.Empty() || !h.touched.Empty()) {
        Barrier(t, t.cmd, true);
    } else if (!h.barrierSeen) {
        // Nothing was used since the block began, so there is nothing here to guard against. The
        // request is kept for the join, as work recorded in earlier blocks is unknown to this
        // thread. Once a barrier has been seen and nothing followed it, no request is needed.
        h.wantsLeadingBarrier = true;
    }
}

bool WrittenSinceBarrier(const HazardState& h, u64 handle) {
    return h.pendingWrites.Contains(handle) || h.attachmentOrderedWrites.Contains(handle);
}

// Moves the writes without touching barrierSeen or touched: WrittenSinceBarrier still finds them,
// so a shader use still conflicts, and the next Barrier takes them back.
void AttachmentBarrierRecorded(HazardState& h) {
    AddAll(h.attachmentOrderedWrites, h.pendingWrites);
    h.pendingWrites.Clear();
}

bool NeedsBarrier(const HazardState& h, std::span<const ResourceUse> uses, u64 vertexUses) {
    for (u64 i = 0; i < vertexUses && i < uses.size(); ++i) {
        if (h.vertexUnsafeWrites.Contains(uses[i].handle)) {
            return true;
        }
    }
    for (const ResourceUse& u : uses) {
        if (WrittenSinceBarrier(h, u.handle)) {
            return true;
        }
    }
    // A write conflicts with an earlier use since the barrier, unless the open pass already writes
    // the handle. Two draws of one pass may therefore both write handle 7 without a barrier
    // between them.
    for (const ResourceUse& u : uses) {
        if (u.written != 0 && !h.passWrites.Contains(u.handle) && h.touched.Contains(u.handle)) {
            return true;
        }
    }
    // Reading what the open pass has written does conflict: after a draw writes 7, a later draw of
    // that pass that reads 7 gets true.
    for (const ResourceUse& u : uses) {
        if (u.written == 0 && h.passWrites.Contains(u.handle)) {
            return true;
        }
    }
    return false;
}

// Looks at the vertex uses alone, so with vertexUses at 0 the answer is true. A vertex-stage
// write, or a vertex use of a write not yet covered for that stage, needs the complete kind.
bool PixelAndComputeSuffices(const HazardState& h, std::span<const ResourceUse> uses, u64 vertexUses) {
    for (u64 i = 0; i < vertexUses && i < uses.size(); ++i) {
        const ResourceUse& u = uses[i];
        if (u.written != 0 || h.vertexUnsafeWrites.Contains(u.handle) || WrittenSinceBarrier(h, u.handle)) {
            return false;
        }
    }
    return true;
}

// Call it after the draw's own barrier, if there is one: Barrier clears `touched`, and a use noted
// earlier would be forgotten although the draw runs after the barrier.
void NoteDrawResources(HazardState& h, std::span<const ResourceUse> uses, u64 vertexUses) {
    for (u64 i = 0; i < uses.size(); ++i) {
        const ResourceUse& u = uses[i];
        h.touched.Add(u.handle);
        if (u.written != 0) {
            h.passWrites.Add(u.handle);
        }
        if (!h.barrierSeen) {
            h.usesBeforeFirstBarrier.Add(u.handle);
        }
        if (i < vertexUses && !h.completeBarrierSeen) {
            h.vertexUsesBeforeCompleteBarrier.Add(u.handle);
        }
    }
}

// Does not consult passWrites. Dispatches are recorded outside a pass, so EndRendering must have
// moved those writes to the pending list first.
bool DispatchConflicts(const HazardState& h, std::span<const ResourceUse> uses) {
    for (const ResourceUse& u : uses) {
        if (WrittenSinceBarrier(h, u.handle) || (u.written != 0 && h.touched.Contains(u.handle))) {
            return true;
        }
    }
    return false;
}

void NoteDispatchResources(HazardState& h, std::span<const ResourceUse> uses) {
    for (const ResourceUse& u : uses) {
        if (u.written != 0) {
            // Goes straight to the pending list, since no pass is open to hold it. It need not be
            // touched as well, because WrittenSinceBarrier catches later reads and writes alike.
            h.pendingWrites.Add(u.handle);
        } else {
            h.touched.Add(u.handle);
        }
    }
}

// Leaves t.env as it was; it must be set before Barrier or an open pass's EndRendering uses it.
void BeginBlockCommands(RecordingThread& t, BlockHazards* block, const std::function<VkCommandBuffer()>& allocate) {
    t.hazards.Reset();
    t.pass = {};
    t.block = block;
    t.cmd = allocate ? allocate() : VK_NULL_HANDLE;
}

// Writes of a pass still open are not carried over, so close the pass with EndRendering before
// saving.
void SaveBlockHazards(const HazardState& h, BlockHazards& out) {
    // The join orders a block's writes by its own barriers: an attachment barrier inside the block
    // leaves them pending.
    static thread_local HandleList pending;
    pending = h.pendingWrites;
    AddAll(pending, h.attachmentOrderedWrites);
    out.barrierSeen = h.barrierSeen;
    out.wantsLeadingBarrier = h.wantsLeadingBarrier;
    out.completeBarrierSeen = h.completeBarrierSeen;
    // Without a barrier the whole block lies before the first one, so its pending writes, say 7
    // and 9, are reported in both lists.
    out.writesBeforeFirstBarrier = h.barrierSeen ? h.writesBeforeFirstBarrier.Items() : pending.Items();
    out.usesBeforeFirstBarrier = h.usesBeforeFirstBarrier.Items();
    out.pendingWrites = pending.Items();
    out.touched = h.touched.Items();
    out.vertexUnsafeWrites = h.vertexUnsafeWrites.Items();
    out.vertexUsesBeforeCompleteBarrier = h.vertexUsesBeforeCompleteBarrier.Items();
}

} // namespace Gpu
