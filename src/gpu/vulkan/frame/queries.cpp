// Occlusion and predication queries of a frame.
#include "gpu/vulkan/frame/queries.h"

namespace Gpu {

namespace {

// Joins the low 16 bits of `high` to `low` without its lowest three bits: high 0x50001 and low
// 0x2003 give 0x100002000. Lookups mask predicateAddress in the same way, or they would miss the
// entry.
u64 PredicateKey(u32 low, u32 high) { return u64{high & 0xFFFF} << 32 | (low & ~7u); }

// Results reach conditional rendering only through this barrier.
void PredicationBarrier(RecordingThread& t) {
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_CONDITIONAL_RENDERING_BIT_EXT;
    barrier.dstAccessMask = VK_ACCESS_2_CONDITIONAL_RENDERING_READ_BIT_EXT;
    VkDependencyInfo info{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    info.memoryBarrierCount = 1;
    info.pMemoryBarriers = &barrier;
    t.env->calls.pipelineBarrier(t.cmd, info);
}

} // namespace

QueryCalls DriverQueryCalls() {
    QueryCalls c;
    c.beginQuery = [](VkCommandBuffer cmd, VkQueryPool pool, u32 query, VkQueryControlFlags flags) {
        vkCmdBeginQuery(cmd, pool, query, flags);
    };
    c.copyResults = [](VkCommandBuffer cmd, VkQueryPool pool, u32 first, u32 count, VkBuffer buffer, u64 offset) {
        // The wait flag makes the copy wait for each result, so a query that was never begun and
        // ended must stay out of the range. Results are 32-bit, hence the factor 4 in the buffer
        // offsets.
        vkCmdCopyQueryPoolResults(cmd, pool, first, count, buffer, offset, sizeof(u32), VK_QUERY_RESULT_WAIT_BIT);
    };
    return c;
}

void FrameQueries::StartFrame(std::vector<u64>* addresses, u32 slotIndex) {
    addresses_ = addresses;
    if (addresses_ != nullptr) {
        addresses_->clear();
    }
    // The predication buffer is used in two halves, one per slot, each with an entry for every
    // query index.
    slot_ = slotIndex & 1;
    cpuOpen_ = false;
    predicates_.clear();
    assignments_.clear();
    state_.fill(Free);
    copiedIn_.fill(0);
    seatOpen_ = -1;
    copyBlock = 0;
    frame_ = nullptr;
    block_ = 0;
    active_ = -1;
    // Indices below kCpuRegionQueries belong to the CPU-region queries, so the search for queries
    // to copy starts after them.
    copiedMark_ = kCpuRegionQueries;
    usedEnd_ = kCpuRegionQueries;
}

// A region query still open is ended here, as Vulkan wants a query ended in the command buffer
// that began it. It is the last address pushed, so its index is the list's size less one.
void FrameQueries::EndWalk(RecordingThread& t) {
    EndRendering(t, false);
    Sync(t);
    if (cpuOpen_ && addresses_ != nullptr && !addresses_->empty()) {
        t.env->calls.endQuery(t.cmd, pool, static_cast<u32>(addresses_->size() - 1));
    }
    cpuOpen_ = false;
}

// Needed before state_ is trusted: a pass end shows only as a changed t.pass.activeQuery, and
// without this the query would still count as Begun.
void FrameQueries::Sync(const RecordingThread& t) {
    // The pass's end ends the active query with it.
    if (active_ >= 0 && t.pass.activeQuery != active_) {
        state_[static_cast<u32>(active_)] = Ended;
        active_ = -1;
    }
}

// Returns false with nothing begun while a CPU-region query is open; a predication query active
// before is ended in either case.
bool FrameQueries::Begin(RecordingThread& t, s32 query) {
    // One occlusion query may be active at a time: inside a CPU-region query a predication query
    // stays allotted, and its predicated draws are drawn unconditionally.
    EndActiveQuery(t);
    if (cpuOpen_) {
        return false;
    }
    calls.beginQuery(t.cmd, pool, static_cast<u32>(query), 0);
    state_[static_cast<u32>(query)] = Begun;
    active_ = query;
    t.pass.activeQuery = query;
    return true;
}

void FrameQueries::OcclusionEvent(RecordingThread& t, u64 address) {
    if (addresses_ == nullptr || pool == VK_NULL_HANDLE) {
        return;
    }
    EndRendering(t, false);
    Sync(t);
    // Bit 3 of the address marks the end event. An end without an open query does nothing, which
    // also covers a begin that was dropped because the region was full.
    if ((address & 8) != 0) {
        if (cpuOpen_) {
            t.env->calls.endQuery(t.cmd, pool, static_cast<u32>(addresses_->size() - 1));
            cpuOpen_ = false;
        }
        return;
    }
    if (cpuOpen_ || addresses_->size() >= kCpuRegionQueries) {
        return;
    }
    // The pool index is the list's size before the push, so queries and addresses stay paired. The
    // precise flag asks for an exact sample count; predication needs only zero or nonzero and
    // begins without it.
    calls.beginQuery(t.cmd, pool, static_cast<u32>(addresses_->size()), VK_QUERY_CONTROL_PRECISE_BIT);
    addresses_->push_back(address);
    cpuOpen_ = true;
}

// A begin event only allots an index and leaves it pending; BeginPendingQuery starts it on the
// device later. With `record` false the registers still advance, but no command is recorded and no
// address is mapped.
void FrameQueries::PredicationEvent(RecordingThread& t, Registers& r, u32 low, u32 high, bool record) {
    if (pool == VK_NULL_HANDLE) {
        return;
    }
    Sync(t);
    if ((low & 8) == 0) {
        // A pending query that the next begin replaces is never drawn into: it is begun and ended
        // empty now, so that a later copy of its index finds it available.
        if (r.pendingQuery >= 0 && record && Begin(t, r.pendingQuery)) {
            EndActiveQuery(t);
        }
        Allot(r, low, high, record);
        return;
    }
    // An end event that finds its query still pending begins it first, so that it ends empty but
    // available, unless an open CPU-region query prevents it.
    if (record) {
        if (r.pendingQuery >= 0) {
            Begin(t, r.pendingQuery);
        }
        EndActiveQuery(t);
    }
    r.pendingQuery = -1;
}

// Indices are handed out in rising order. Once they run out nothing is pending, and the address
// keeps the query it was mapped to before.
void FrameQueries::Allot(Registers& r, u32 low, u32 high, bool map) {
    if (r.queryCounter >= static_cast<s32>(kOcclusionQueries)) {
        r.pendingQuery = -1;
        return;
    }
    r.pendingQuery = r.queryCounter++;
    state_[static_cast<u32>(r.pendingQuery)] = Allotted;
    usedEnd_ = std::max(usedEnd_, static_cast<u32>(r.queryCounter));
    if (map) {
        const u64 key = PredicateKey(low, high);
        // predicates_ holds the newest query of an address, assignments_ all of them in order, so
        // that PlannedPredicate can find the one that was current at an earlier point.
        predicates_[key] = r.pendingQuery;
        assignments_.emplace_back(key, r.pendingQuery);
    }
}

// seatOpen_ is the planned counterpart of active_: closing it changes the state only and records
// no command.
void FrameQueries::EndSeatOpen() {
    if (seatOpen_ >= 0) {
        state_[static_cast<u32>(seatOpen_)] = Ended;
        seatOpen_ = -1;
    }
}

// Makes the state changes of a recorded PredicationEvent without its commands, so that PlanCopy
// knows which queries will have ended by then.
void FrameQueries::PlanEvent(RecordingThread& t, Registers& r, u32 low, u32 high) {
    if (pool == VK_NULL_HANDLE) {
        return;
    }
    Sync(t);
    // The seat begins a pending query here (ending the one open first) and ends it at once.
    if (r.pendingQuery >= 0) {
        EndSeatOpen();
        state_[static_cast<u32>(r.pendingQuery)] = Ended;
        r.pendingQuery = -1;
    }
    if ((low & 8) == 0) {
        Allot(r, low, high, true);
        return;
    }
    EndSeatOpen();
}

// The draw turns the pending query into the open one. The one open before is ended first, since
// only one occlusion query may be active.
void FrameQueries::PlanSeatDraw(RecordingThread& t, Registers& r) {
    if (r.pendingQuery < 0 || pool == VK_NULL_HANDLE) {
        return;
    }
    Sync(t);
    EndSeatOpen();
    seatOpen_ = r.pendingQuery;
    state_[static_cast<u32>(seatOpen_)] = Begun;
    r.pendingQuery = -1;
}

// Returns the query that was open at the block's end, or -1. It counts as ended from here, so a
// later block can copy it.
s32 FrameQueries::PlanBlockEnd(RecordingThread& t) {
    Sync(t);
    const s32 open = seatOpen_;
    EndSeatOpen();
    return open;
}

// Passes each run of neighbouring Ended queries from copiedMark_ to `end` to `run` and marks it
// Copied. The mark then moves only past the unbroken copied part, so open queries are met again:
// from 10, the states Ended, Ended, Begun, Ended give the runs [10, 12) and [13, 14), and the mark
// stops at 12.
template <typename Run>
void FrameQueries::MarkCopies(u32 end, u32 block, Run run) {
    for (u32 q = copiedMark_; q < end;) {
        if (state_[q] != Ended) {
            ++q;
            continue;
        }
        u32 last = q;
        while (last < end && state_[last] == Ended) {
            // Stored plus one, so that 0 can mean not copied.
            copiedIn_[last] = block + 1;
            state_[last++] = Copied;
        }
        run(q, last);
        q = last;
    }
    while (copiedMark_ < end && state_[copiedMark_] == Copied) {
        ++copiedMark_;
    }
}

QueryRange FrameQueries::PlanCopy(RecordingThread& t, const Registers& r, u32 block) {
    if (r.predicateAddress == 0 || predicationBuffer == VK_NULL_HANDLE) {
        return {};
    }
    const auto found = predicates_.find(r.predicateAddress & ~u64{7});
    Sync(t);
    // Only an Ended query calls for a copy: a Copied one is in the buffer already, and an open one
    // has no result yet.
    if (found == predicates_.end() || state_[static_cast<u32>(found->second)] != Ended) {
        return {};
    }
    // Taken before MarkCopies moves the mark. The range may enclose queries that were not ended,
    // which RecordBlockCopies tells apart by copiedIn_.
    QueryRange range{copiedMark_, copiedMark_};
    MarkCopies(static_cast<u32>(std::min<s32>(r.queryCounter, kOcclusionQueries)), block,
               [&range](u32, u32 last) { range.end = last; });
    return range;
}

// With a `frame` set, PredicateOf answers from that object's plan for this block and not from its
// own state.
void FrameQueries::StartBlock(const FrameQueries* frame, u32 block) {
    frame_ = frame;
    block_ = block;
    active_ = -1;
}

void FrameQueries::RecordBlockCopies(RecordingThread& t, QueryRange range, u32 block) const {
    bool copied = false;
    for (u32 q = range.first; q < range.end && q < kOcclusionQueries;) {
        // Skips queries in the range that were still open when the copy was planned, or that
        // another block copies.
        if (copiedIn_[q] != block + 1) {
            ++q;
            continue;
        }
        u32 last = q;
        while (last < range.end && copiedIn_[last] == block + 1) {
            ++last;
        }
        calls.copyResults(t.cmd, pool, q, last - q, predicationBuffer, (u64{slot_} * kOcclusionQueries + q) * 4);
        copied = true;
        q = last;
    }
    if (copied) {
        PredicationBarrier(t);
    }
}

// Does nothing when the registers have moved on from `q`. Otherwise the query is begun and ended
// empty, and it is no longer pending even if Begin refused.
void FrameQueries::EndPending(RecordingThread& t, Registers& r, s32 q) {
    if (q < 0 || r.pendingQuery != q || pool == VK_NULL_HANDLE) {
        return;
    }
    if (Begin(t, q)) {
        EndActiveQuery(t);
    }
    r.pendingQuery = -1;
}

Predicate FrameQueries::PlannedPredicate(const Registers& r, u32 block) const {
    const u64 key = r.predicateAddress & ~u64{7};
    for (auto it = assignments_.rbegin(); it != assignments_.rend(); ++it) {
        // An index at or above queryCounter was allotted after this register state. With queries
        // 10 and 14 on one address and the counter at 14, the search passes 14 and takes 10.
        if (it->first != key || it->second >= r.queryCounter) {
            continue;
        }
        const u32 q = static_cast<u32>(it->second);
        // 0 is a query never copied, and a value above block + 1 one copied by a later block; in
        // both cases the draw goes unpredicated.
        if (copiedIn_[q] == 0 || copiedIn_[q] > block + 1) {
            if (note) {
                note(kUnendedPredicate);
            }
            return {};
        }
        return {.predicated = true, .offset = (u64{slot_} * kOcclusionQueries + q) * 4};
    }
    return {};
}

void FrameQueries::EndActiveQuery(RecordingThread& t) {
    // Without this a query that the pass end had already ended would be ended twice.
    Sync(t);
    if (active_ >= 0) {
        t.env->calls.endQuery(t.cmd, pool, static_cast<u32>(active_));
        state_[static_cast<u32>(active_)] = Ended;
        active_ = -1;
        t.pass.activeQuery = -1;
    }
}

void FrameQueries::BeginPendingQuery(RecordingThread& t, Registers& r) {
    if (r.pendingQuery < 0 || pool == VK_NULL_HANDLE) {
        return;
    }
    // A refused query stays pending, so a later call can begin it once the CPU-region query is
    // closed.
    if (Begin(t, r.pendingQuery)) {
        r.pendingQuery = -1;
    }
}

void FrameQueries::CopyForPredicate(RecordingThread& t, Registers& r) {
    if (r.predicateAddress == 0 || predicationBuffer == VK_NULL_HANDLE) {
        return;
    }
    const auto found = predicates_.find(r.predicateAddress & ~u64{7});
    Sync(t);
    if (found == predicates_.end() || state_[static_cast<u32>(found->second)] != Ended) {
        return;
    }
    // Every ended query not yet copied, in runs; open ones wait for a later copy.
    EndRendering(t, false);
    // Query results cannot be copied inside a rendering. Ending it may also have ended the active
    // query, which this second call makes ready for the same copy.
    Sync(t);
    bool copied = false;
    MarkCopies(static_cast<u32>(std::min<s32>(r.queryCounter, kOcclusionQueries)), copyBlock,
               [&](u32 first, u32 last) {
                   calls.copyResults(t.cmd, pool, first, last - first, predicationBuffer,
                                     (u64{slot_} * kOcclusionQueries + first) * 4);
                   copied = true;
               });
    if (copied) {
        PredicationBarrier(t);
    }
}

Predicate FrameQueries::PredicateOf(RecordingThread& t, const Registers& r) {
    if (r.predicateAddress == 0) {
        return {};
    }
    if (frame_ != nullptr) {
        return frame_->PlannedPredicate(r, block_);
    }
    const auto found = predicates_.find(r.predicateAddress & ~u64{7});
    if (found == predicates_.end()) {
        return {};
    }
    Sync(t);
    const u32 q = static_cast<u32>(found->second);
    // Ended is not enough: until the copy is recorded the buffer holds no result of this query.
    if (state_[q] != Copied) {
        if (note) {
            note(kUnendedPredicate);
        }
        return {};
    }
    return {.predicated = true, .offset = (u64{slot_} * kOcclusionQueries + q) * 4};
}

} // namespace Gpu
