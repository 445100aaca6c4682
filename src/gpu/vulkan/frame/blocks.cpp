// The seats' recording of a parallel frame's blocks.
#include "gpu/vulkan/frame/blocks.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "diagnostics/profiler.h"
#include "diagnostics/render_probe.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

namespace {


u64 NowNs() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Strict order by segment, then by dword: {1, 90} comes before {2, 5}. The binary search over
// skippedDraws_ uses it, so that list must be sorted the same way.
bool Before(const StreamPosition& a, const StreamPosition& b) {
    return a.segment != b.segment ? a.segment < b.segment : a.dword < b.dword;
}

} // namespace

void BlockReplay::ExecutePacket(u32 opcode, const u32* body, u64 available, u64 segment, u64 dword) {
    switch (opcode) {
    case 0x27: // DRAW_INDEX_2
    case 0x2D: // DRAW_INDEX_AUTO
    case 0x35: { // DRAW_INDEX_OFFSET_2
        const StreamPosition at{segment, dword};
        if (std::binary_search(skippedDraws_.begin(), skippedDraws_.end(), at, Before)) {
            return; // counted by the planning walk
        }
        // Set before the draw call, so the registers handed around during the draw already carry
        // this packet's place in the stream.
        regs_.packetPosition = at;
        const char* reason = nullptr;
        // An exception caught here costs one draw. Let through, it would leave RecordBlocks and
        // end the seat's loop in the middle of a block, before its endBlock hook.
        try {
            reason = path_.Draw(opcode, body, available, read_);
        } catch (const std::exception& e) {
            ++skipped;
            reports_.NoteIssue(fmt::format("draw dropped: {}", e.what()));
            return;
        } catch (...) {
            ++skipped;
            reports_.NoteIssue("draw dropped: unknown exception");
            return;
        }
        if (reason != nullptr) {
            ++skipped;
            reports_.NoteIssue(reason);
        }
        return;
    }
    case 0x3F: // INDIRECT_BUFFER
        reports_.NoteIssue(kIndirectBufferIssue);
        return;
    case 0x46: // EVENT_WRITE
        // Forwarded only for a dump to address zero or to one outside the occlusion region; a dump
        // inside the region is ignored by the replay.
        if (predication_ && IsPipeStatDump(body, available)) {
            const u64 a = PipeStatDumpAddress(body);
            if (a == 0 || !path_.InOcclusionRegion(a)) {
                path_.PredicationEvent(body[1], body[2]);
            }
        }
        return;
    default:
        return; // handled in stream order by the planning walk
    }
}

void RecordBlocks(BlockJob& job, u32 seat) {
    Registers& regs = ThreadRegisters();
    DrawPath& path = job.hooks.path(seat);
    u64 skipped = 0;
    for (;;) {
        // The atomic increment gives each index to exactly one seat, and relaxed order is enough
        // because the plan is complete before the seats start. Each seat that runs dry pushes the
        // cursor one past the end: with 10 blocks and 4 seats it stops at 14.
        const u64 i = job.cursor.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.plan.blocks.size()) {
            break;
        }
        Block& b = job.plan.blocks[i];
        // A serial block uses up its index, but no hook runs for it and its recordMicros is not
        // set here.
        if (b.serial) {
            continue;
        }
        const Zeph::RenderProbe::BlockTimer probeTimer;
        const u64 start = NowNs();
        if (job.hooks.beginBlock) {
            job.hooks.beginBlock(seat, b);
        }
        // The seat's registers still hold what its previous block left, so the snapshot must be in
        // place before the predicate copy and the walk. It is looked up by the block's ordinal,
        // not by the cursor index.
        RestoreBlockRegisters(job.plan.snapshots[b.ordinal], regs);
        if (b.predicateFirst != b.predicateEnd && job.hooks.copyPredicate) {
            job.hooks.copyPredicate(seat, b);
        }
        BlockReplay replay(regs, path, job.reports, job.read, job.predication, job.plan.skippedDraws);
        WalkStream(regs, job.segments, b.start, b.end, job.predication, replay);
        skipped += replay.skipped;
        if (job.hooks.endBlock) {
            job.hooks.endBlock(seat, b);
        }
        // Covers the hooks as well as the replay. Only this seat holds the block, so the write
        // needs no lock; 2,500,000 ns is stored as 2500.0.
        const u64 elapsed = NowNs() - start;
        b.recordMicros = static_cast<double>(elapsed) / 1000.0;
        if (job.statistics != nullptr && seat < job.statistics->size()) {
            SeatStatistics& st = (*job.statistics)[seat];
            ++st.blocks;
            st.nanoseconds += elapsed;
            const int cpu = sched_getcpu();
            // sched_getcpu returns -1 on failure, and a shift of a 64-bit value by 64 or more is
            // undefined.
            if (cpu >= 0 && cpu < 64) {
                st.processors |= u64{1} << cpu;
            }
        }
    }
    if (skipped != 0) {
        job.skippedDraws.fetch_add(skipped, std::memory_order_relaxed);
    }
}

namespace {
bool AnyIn(const std::vector<u64>& handles, const HandleList& list) {
    return std::any_of(handles.begin(), handles.end(), [&list](u64 h) { return list.Contains(h); });
}
void AddAll(HandleList& to, const std::vector<u64>& handles) {
    for (u64 h : handles) {
        to.Add(h);
    }
}
} // namespace

// Updates the state for a barrier just placed. A complete one settles the vertex stage too; a
// lesser one leaves the batch's writes unsafe for vertex use, so they move to vertexUnsafe_ before
// writes_ is emptied.
void JoinHazards::Covered(bool complete) {
    if (complete) {
        vertexUnsafe_.Clear();
    } else {
        AddAll(vertexUnsafe_, writes_.Items());
    }
    writes_.Clear();
    touched_.Clear();
}

void JoinHazards::PixelAndComputeRecorded() {
    Covered(false);
    // With no open pass remembered, the next block's write-after-write barrier cannot be by
    // region.
    openPassBlock_ = nullptr;
}

// Works in three steps whose order matters: choose the barrier from the state before the block,
// apply that barrier and the block's own barriers to the state, then add what the block leaves
// uncovered. Adding earlier would let the block's own barriers erase its later writes.
JoinStep JoinHazards::Next(const Block& b) {
    const BlockHazards& h = b.hazards;
    JoinStep step;
    // Vertex uses are checked against both sets, because a write already covered by a
    // pixel-and-compute barrier is still a hazard for them.
    if (AnyIn(h.vertexUsesBeforeCompleteBarrier, writes_) || AnyIn(h.vertexUsesBeforeCompleteBarrier, vertexUnsafe_)) {
        step.barrier = JoinBarrier::Complete;
    } else if ((h.wantsLeadingBarrier && (!writes_.Empty() || !touched_.Empty())) ||
               AnyIn(h.usesBeforeFirstBarrier, writes_)) {
        step.barrier = JoinBarrier::PixelAndCompute;
    }
    if (step.barrier != JoinBarrier::None) {
        Covered(step.barrier == JoinBarrier::Complete);
    } else if (AnyIn(h.writesBeforeFirstBarrier, touched_)) {
        // Tested first: a block that both reads and writes what the batch touched needs the
        // wider source stages.
        step.barrier = JoinBarrier::WriteAfterRead;
        // Only the handles this block writes are dropped. With {A, B} touched and A written, B
        // stays, so a later block that writes B still gets its barrier.
        const std::vector<u64> kept = touched_.Items();
        touched_.Clear();
        for (u64 t : kept) {
            if (std::find(h.writesBeforeFirstBarrier.begin(), h.writesBeforeFirstBarrier.end(), t) ==
                h.writesBeforeFirstBarrier.end()) {
                touched_.Add(t);
            }
        }
    } else if (AnyIn(h.writesBeforeFirstBarrier, writes_)) {
        step.barrier = JoinBarrier::WriteAfterWrite;
        step.byRegion = openPassBlock_ != nullptr && b.firstPassBegun && b.firstPass == openPassBlock_->openPass;
    }
    // Barriers inside the block also cover what earlier blocks wrote, with the same split between
    // complete and lesser ones as in Covered.
    if (h.completeBarrierSeen) {
        vertexUnsafe_.Clear();
    } else if (h.barrierSeen) {
        AddAll(vertexUnsafe_, writes_.Items());
    }
    if (h.barrierSeen) {
        writes_.Clear();
        touched_.Clear();
    }
    AddAll(vertexUnsafe_, h.vertexUnsafeWrites);
    AddAll(writes_, h.pendingWrites);
    AddAll(touched_, h.touched);
    // Cleared before the test below, so a block that worked outside a pass and then ended inside
    // one still becomes the open-pass block.
    if (b.serial || h.outOfPassWork) {
        openPassBlock_ = nullptr;
    }
    if (b.endedInPass) {
        // Only the address is kept, so the caller's blocks must stay in place while they are being
        // joined.
        openPassBlock_ = &b;
    }
    return step;
}

ParallelResult PlanAndRecord(ParallelFrame& frame, ParallelRecorder& recorder) {
    // The calling thread takes a seat too: three recorder threads make four seats.
    const u32 seats = static_cast<u32>(frame.pool.recorderThreads.size()) + 1;
    const double target = BlockTarget(frame.costs, seats);
    recorder.FrameBegins(frame.read);
    const PlanHooks planHooks = recorder.PlanningHooks();
    frame.plan.Clear();
    // One past the last segment, so the walk covers the whole stream.
    const StreamPosition streamEnd{frame.segments.size(), 0};
    PlanningWalk walk(frame.regs, frame.plan, planHooks, frame.reports, target, frame.costs, streamEnd,
                      frame.predication, frame.skippedDraws);
    WalkStream(frame.regs, frame.segments, {}, streamEnd, frame.predication, walk);
    walk.Finish();

    // The seats' replays move the GPU thread's registers; the frame ends where the walk did.
    const Registers saved = frame.regs;
    const SeatHooks seatHooks = recorder.Seats();
    BlockJob job{frame.plan, frame.segments, seatHooks, frame.reports, frame.read, frame.predication,
                 frame.skippedDraws};
    if (frame.statistics != nullptr) {
        // Done before any seat runs, so each seat can update its own element without a lock.
        // Elements that already exist keep their values, and the seats add to them.
        frame.statistics->resize(seats);
        job.statistics = frame.statistics;
    }
    {
        // Cleared on every way out: the texture side may wait for the frame in flight again.
        struct Recording {
            std::atomic<bool>* flag;
            explicit Recording(std::atomic<bool>* f) : flag(f) {
                if (flag != nullptr) {
                    flag->store(true);
                }
            }
            ~Recording() {
                if (flag != nullptr) {
                    flag->store(false);
                }
            }
        } recording(frame.recording);
        // The profiler's blocks mode samples only inside long parallel recordings.
        struct ProfiledRecording {
            ProfiledRecording() {
                if (Zeph::Profiler::Enabled()) {
                    Zeph::Profiler::RecordingStartNs.store(Zeph::Profiler::NowNs(), std::memory_order_relaxed);
                }
            }
            ~ProfiledRecording() {
                if (Zeph::Profiler::Enabled()) {
                    Zeph::Profiler::RecordingStartNs.store(0, std::memory_order_relaxed);
                }
            }
        } profiled;
        // The job lives on this stack frame and is captured by reference, so RunParallel may
        // return only once every seat has finished.
        frame.pool.RunParallel([&job](u32 seat) {
            // A recorder thread must never leave its job by an exception; its blocks are then lost.
            try {
                RecordBlocks(job, seat);
            } catch (const std::exception& e) {
                job.reports.NoteIssue(fmt::format("block recording failed: {}", e.what()));
            } catch (...) {
                job.reports.NoteIssue("block recording failed: unknown exception");
            }
        });
    }
    frame.regs = saved;
    // Needs the recordMicros the seats stored, so it has to follow the parallel part.
    UpdateCosts(frame.costs, frame.plan.blocks);
    recorder.Join(frame.plan.blocks);
    return {std::move(walk.setAside), walk.setAsideComplete};
}

} // namespace Gpu
