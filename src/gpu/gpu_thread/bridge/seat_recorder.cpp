/*
 * Records a frame's blocks of draws into secondary command buffers and runs them from the frame's
 * main command buffer in stream order. The calls go FrameBegins, PlanningHooks, Seats, Join. While
 * the plan is walked, its hooks record serial blocks at once on the GPU thread's state and only
 * plan the parallel ones; the seat hooks then record those, each seat with its own thread state
 * and draw path. Join places the barriers, the texture work the seats deferred, and the batches. A
 * block's index in the plan ties together its write list, its query copies and its marker.
 */
#include "gpu/gpu_thread/bridge/seat_recorder.h"

#include <string>

#include <fmt/format.h>

#include "gpu/vulkan/frame/draw_state_path.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/frame/registers.h"

namespace Zeph::GpuThread {

namespace {

// The join's memory barrier between blocks whose attachment writes meet: a write after read also
// waits for the shaders that read.
void AttachmentBarrier(const Gpu::BarrierEnv& env, VkCommandBuffer cmd, const Gpu::JoinStep& step) {
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
                           VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    if (step.barrier == Gpu::JoinBarrier::WriteAfterRead) {
        barrier.srcStageMask |= VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    }
    // Earlier shader reads leave nothing to make available, so no read access is named here: for
    // them the stage mask alone, an execution dependency, is enough.
    barrier.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
                           VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    VkDependencyInfo info{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    // By region, the framebuffer stages on both sides need ordering just for the same area of the
    // framebuffer, not for the whole of it.
    info.dependencyFlags = step.byRegion ? VK_DEPENDENCY_BY_REGION_BIT : 0;
    info.memoryBarrierCount = 1;
    info.pMemoryBarriers = &barrier;
    env.calls.pipelineBarrier(cmd, info);
}

// The marker of a block's device checkpoint: its kind (2 parallel, 3 serial), the frame and the
// block's index.
u64 BlockMarker(bool serial, u64 frame, u64 index) {
    // The kind sits in bits 56 and up, the frame in bits 32 to 55, the index below. Serial block 5
    // of frame 2 gives 0x0300000200000005. The frame part wraps after 2^24 frames.
    return u64{serial ? 3u : 2u} << 56 | (frame & 0xFFFFFF) << 32 | (index & 0xFFFFFFFF);
}

} // namespace

// The state one seat records with. The path is built on the thread beside it and is declared after
// it, so it is destroyed first.
struct SeatRecorder::Seat {
    Gpu::RecordingThread thread;
    std::unique_ptr<Gpu::DrawStatePath> path;
};

SeatRecorder::SeatRecorder(Gpu::Renderer::Impl& r, Gpu::DrawStatePath& primary,
                           std::function<void(const Gpu::CpuRead&)> frameBegins)
    : r_(r), f_(Gpu::FrameOf(r)), primary_(primary), frameBegins_(std::move(frameBegins)) {}

// Defined here because destroying the seats needs the complete Seat type, which this file alone
// defines.
SeatRecorder::~SeatRecorder() = default;

// Keeps the address of `read`, not a copy: the planning hooks read guest memory through it, so it
// must stay alive until the walk is over.
void SeatRecorder::FrameBegins(const Gpu::CpuRead& read) {
    read_ = &read;
    // The work WalkBegins does for a serial walk: queries, patch tables and secondaries of the slot.
    primary_.WalkBegins();
    // Serial blocks swap the GPU thread's command buffer for a secondary; this is the one
    // EndSerial and Join put back.
    main_ = f_.gpuThread.cmd;
    slot_ = f_.sets[0].slotIndex;
    // At least one seat exists even when the renderer has none, so the "last seat" arithmetic
    // cannot wrap below zero. Seats are kept from frame to frame, and each has its own allocation,
    // so a thread stays at its address when the vector grows.
    const size_t count = std::max<size_t>(r_.recordingSeats.size(), 1);
    while (seats_.size() < count) {
        auto seat = std::make_unique<Seat>();
        seat->path = std::make_unique<Gpu::DrawStatePath>(primary_, seat->thread);
        seat->path->seat = static_cast<u32>(seats_.size());
        seats_.push_back(std::move(seat));
    }
    // Serial blocks are recorded on the GPU thread's seat, the last.
    primary_.seat = static_cast<u32>(count - 1);
    // The thread is cleared in place because its path was built on this very object. Clearing also
    // drops the barrier environment, which is why it is set again before the path starts its
    // frame.
    for (auto& seat : seats_) {
        seat->thread = {};
        seat->thread.env = &f_.barrierEnv;
        seat->path->StartSeatFrame(primary_);
    }
    if (frameBegins_) {
        frameBegins_(read);
    }
}

// A null secondary is reported and still returned; the code that marks and ends blocks tests for a
// null command buffer before it records.
VkCommandBuffer SeatRecorder::Take(u32 seat) {
    const VkCommandBuffer cmd = primary_.secondaries.Take(seat, slot_);
    if (cmd == VK_NULL_HANDLE) {
        r_.reports.NoteIssue(kNoSeatSecondary);
    }
    return cmd;
}

bool SeatRecorder::KeepsOrder() const {
    // A query is begun and ended inside one command buffer: while one is open on the GPU thread's
    // (a CPU-region query, or a predication query a serial draw began) draws stay there.
    return primary_.queries.CpuQueryOpen() || f_.gpuThread.pass.activeQuery >= 0;
}

// The index is the distance from the plan's first block, so `b` must be an element of that vector
// itself. A copy of a block would give a meaningless index.
u32 SeatRecorder::IndexOf(const Gpu::Block& b) const { return static_cast<u32>(&b - f_.plan.blocks.data()); }

void SeatRecorder::MarkBlock(VkCommandBuffer cmd, const Gpu::Block& b) {
    if (cmd == VK_NULL_HANDLE) {
        return;
    }
    const u32 index = IndexOf(b);
    if (r_.vk.vkCmdBeginDebugUtilsLabelEXT != nullptr) {
        const std::string text = b.serial ? std::string("serial") : fmt::format("block {} draws {}", index, b.draws);
        VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
        label.pLabelName = text.c_str();
        r_.vk.vkCmdBeginDebugUtilsLabelEXT(cmd, &label);
    }
    if (r_.vk.vkCmdSetCheckpointNV != nullptr) {
        // The driver does not follow the checkpoint's pointer; the marker's number travels in it
        // as it is.
        const u64 marker = BlockMarker(b.serial, r_.frame.frameNumber, index);
        r_.vk.vkCmdSetCheckpointNV(cmd, reinterpret_cast<const void*>(marker));
    }
}

// Tests the begin function as well, so a label is closed just where MarkBlock could have opened
// one.
void SeatRecorder::EndBlockLabel(VkCommandBuffer cmd) {
    if (r_.vk.vkCmdBeginDebugUtilsLabelEXT != nullptr && f_.barrierEnv.endLabel != nullptr) {
        f_.barrierEnv.endLabel(cmd);
    }
}

void SeatRecorder::BeginSerial(Gpu::Block& b) {
    Gpu::RecordingThread& t = f_.gpuThread;
    const u32 seat = static_cast<u32>(seats_.size() - 1);
    Gpu::BeginBlockCommands(t, &b.hazards, [this, seat] { return Take(seat); });
    // A new secondary inherits no bound state from the command buffer before it, so what the path
    // remembers of its pass must go.
    primary_.ForgetPass();
    primary_.block = &b;
    primary_.queries.copyBlock = IndexOf(b);
    MarkBlock(t.cmd, b);
}

void SeatRecorder::EndSerial(Gpu::Block& b) {
    Gpu::RecordingThread& t = f_.gpuThread;
    if (t.cmd != VK_NULL_HANDLE) {
        if (primary_.stages.flushStores) {
            primary_.stages.flushStores();
        }
        // The last serial block may end with a CPU-region query still open: it ends here, in the
        // command buffer it began in.
        if (primary_.queries.CpuQueryOpen()) {
            primary_.queries.EndWalk(t);
        }
        // Rendering has to close before the command buffer may end. The hazards are saved to the
        // block here because the reset further down wipes the thread's copy.
        Gpu::EndRendering(t, false);
        Gpu::SaveBlockHazards(t.hazards, b.hazards);
        EndBlockLabel(t.cmd);
        if (vkEndCommandBuffer(t.cmd) == VK_SUCCESS) {
            b.commandBuffer = t.cmd;
        }
    }
    // Reached without a secondary too, so the GPU thread is back on the main command buffer
    // whatever happened to the block.
    t.cmd = main_;
    t.block = nullptr;
    t.pass = {};
    t.hazards.Reset();
    primary_.ForgetPass();
    primary_.block = nullptr;
}

void SeatRecorder::BeginSeatBlock(u32 seat, Gpu::Block& b) {
    Seat& s = *seats_[seat];
    Gpu::BeginBlockCommands(s.thread, &b.hazards, [this, seat] { return Take(seat); });
    s.path->ForgetPass();
    s.path->block = &b;
    s.path->queries.StartBlock(&primary_.queries, IndexOf(b));
    // From here to EndSeatBlock the seat's writes go to this block's own list. Seats() must have
    // sized the lists first, and they must not be resized while seats hold pointers into them.
    if (blockWrites) {
        blockWrites(&blockWrites_[IndexOf(b)]);
    }
    MarkBlock(s.thread.cmd, b);
}

void SeatRecorder::CopySeatPredicates(u32 seat, Gpu::Block& b) {
    Gpu::RecordingThread& t = seats_[seat]->thread;
    if (t.cmd == VK_NULL_HANDLE) {
        return;
    }
    // Copies may not be recorded inside a render pass, so the open one ends first and the block is
    // flagged as having work outside its pass.
    Gpu::EndRendering(t, false);
    if (t.block != nullptr) {
        t.block->outOfPassWork = true;
    }
    primary_.queries.RecordBlockCopies(
        t, {static_cast<u32>(b.predicateFirst), static_cast<u32>(b.predicateEnd)}, IndexOf(b));
}

void SeatRecorder::EndSeatBlock(u32 seat, Gpu::Block& b) {
    Seat& s = *seats_[seat];
    Gpu::RecordingThread& t = s.thread;
    if (t.cmd != VK_NULL_HANDLE) {
        if (s.path->stages.flushStores) {
            s.path->stages.flushStores();
        }
        // Whether the pending query ends here was settled during planning, by the endParallel
        // hook.
        s.path->queries.EndPending(t, Gpu::ThreadRegisters(), b.endPendingQuery);
        // Taken before EndRendering closes the pass; afterwards neither the open state nor its
        // attachments could be told.
        b.endedInPass = t.pass.open;
        if (b.endedInPass) {
            b.openPass = Gpu::PassAttachments(s.path->Pass());
        }
        Gpu::EndRendering(t, false);
        Gpu::SaveBlockHazards(t.hazards, b.hazards);
        EndBlockLabel(t.cmd);
        if (vkEndCommandBuffer(t.cmd) == VK_SUCCESS) {
            b.commandBuffer = t.cmd;
        }
    }
    // Done even without a command buffer, since BeginSeatBlock set the list regardless; otherwise
    // later writes would still land in this block's list.
    if (blockWrites) {
        blockWrites(nullptr);
    }
    t.cmd = VK_NULL_HANDLE;
    t.block = nullptr;
    s.path->ForgetPass();
    s.path->block = nullptr;
}

// The hooks hold this recorder and the primary path by reference, so they must not outlive either.
// They run on the GPU thread's state, in stream order.
Gpu::PlanHooks SeatRecorder::PlanningHooks() {
    Gpu::PlanHooks h;
    Gpu::DrawStatePath& p = primary_;
    h.skipDraw = [this, &p] { return p.SkipDraw(*read_); };
    h.occlusionOpen = [this] { return KeepsOrder(); };
    h.writesBack = writesBack;
    h.pendingWrites = [this] { return static_cast<u64>(f_.currentWrites.size()); };
    h.beginSerial = [this](Gpu::Block& b) { BeginSerial(b); };
    h.endSerial = [this](Gpu::Block& b) { EndSerial(b); };
    // Every draw of the plan, serial or not, before it is placed.
    h.prepareDraw = [&p](Gpu::Registers& regs) { p.PrepareDepthStencil(regs); };
    h.serialDraw = [this, &p](u32 opcode, const u32* body, u64 available) -> const char* {
        // Opcode 0x15 goes to Dispatch; the others are draws, which first get the copy their
        // predicate needs recorded.
        if (opcode == 0x15) {
            return p.Dispatch(body, available, *read_);
        }
        p.queries.CopyForPredicate(p.Thread(), Gpu::ThreadRegisters());
        return p.Draw(opcode, body, available, *read_);
    };
    h.inOcclusionRegion = [&p](u64 address) { return p.InOcclusionRegion(address); };
    h.occlusionEvent = [this, &p](u64 address) {
        if (f_.gpuThread.cmd != VK_NULL_HANDLE) {
            p.OcclusionEvent(address);
        }
    };
    // In a serial block the event is recorded now, if there is a command buffer; otherwise it is
    // just planned, for a seat to carry out later.
    h.predicationEvent = [this, &p](u32 low, u32 high, bool serial) {
        if (serial) {
            p.queries.PredicationEvent(f_.gpuThread, Gpu::ThreadRegisters(), low, high,
                                       f_.gpuThread.cmd != VK_NULL_HANDLE);
        } else {
            p.queries.PlanEvent(f_.gpuThread, Gpu::ThreadRegisters(), low, high);
        }
    };
    h.predicateRange = [this, &p](const Gpu::Registers& regs) {
        // The present block count is the index the next block appended to the plan will take: with
        // 4 blocks planned, the copy is booked for block 4.
        const Gpu::QueryRange copies =
            p.queries.PlanCopy(f_.gpuThread, regs, static_cast<u32>(f_.plan.blocks.size()));
        return Gpu::PredicateRange{static_cast<s32>(copies.first), static_cast<s32>(copies.end)};
    };
    h.parallelDraw = [this, &p](Gpu::Registers& regs) {
        p.FindTargets(regs);
        p.queries.PlanSeatDraw(f_.gpuThread, regs);
    };
    h.endParallel = [this, &p](Gpu::Block& b) { b.endPendingQuery = p.queries.PlanBlockEnd(f_.gpuThread); };
    return h;
}

// Call once planning is complete, as the write lists are sized from the number of blocks. If the
// frame's list holds 12 writes now, each block's visible count is 12.
Gpu::SeatHooks SeatRecorder::Seats() {
    // Every seat sees the writes the frame made before the seats start, and its block's own:
    // nothing grows the frame's list until the join.
    blockWrites_.assign(f_.plan.blocks.size(), {});
    for (Gpu::ThreadWrites& w : blockWrites_) {
        w.recordingBlock = true;
        w.visibleWriteCount = f_.currentWrites.size();
    }
    if (seatsBegin) {
        seatsBegin();
    }
    Gpu::SeatHooks h;
    h.path = [this](u32 seat) -> Gpu::DrawPath& { return *seats_[seat]->path; };
    h.beginBlock = [this](u32 seat, Gpu::Block& b) { BeginSeatBlock(seat, b); };
    h.endBlock = [this](u32 seat, Gpu::Block& b) { EndSeatBlock(seat, b); };
    h.copyPredicate = [this](u32 seat, Gpu::Block& b) { CopySeatPredicates(seat, b); };
    return h;
}

// Picks out the work no earlier block in this join has already asked for, and notes it as done.
// Calling it twice for one block therefore gives nothing the second time.
TextureLink::JoinTextures SeatRecorder::DeferredTextureWork(size_t index) {
    TextureLink::JoinTextures work;
    if (index >= blockWrites_.size()) {
        return work;
    }
    const Gpu::ThreadWrites& w = blockWrites_[index];
    for (const Gpu::MaterializeRequest& m : w.materializations) {
        if (madeVisible_.insert(m.write.sequence).second) {
            work.writes.push_back(m);
        }
    }
    for (const auto& [texture, stamp] : w.resyncRequests) {
        // A texture is synced again just for a newer stamp. If blocks 0, 1 and 2 ask with stamps
        // 5, 5 and 8, blocks 0 and 2 get the work and block 1 gets none.
        auto [it, made] = synced_.try_emplace(texture, stamp);
        if (made || stamp > it->second) {
            it->second = stamp;
            work.textures.emplace_back(texture, stamp);
            // One texture from that set clears the flag for the block's whole work.
            work.pixelAndComputeOnly = work.pixelAndComputeOnly && !readOutsidePixel_.contains(texture);
        }
    }
    return work;
}

// Blocks with no barrier between them gather in a batch and run in one call. Whatever is recorded
// directly into the main command buffer must flush the batch first, or it would come before blocks
// it has to follow.
void SeatRecorder::Join(std::span<Gpu::Block> blocks) {
    Gpu::RecordingThread& t = f_.gpuThread;
    t.cmd = main_;
    madeVisible_.clear();
    synced_.clear();
    readOutsidePixel_.clear();
    // Gathered from all blocks before the first is joined: a sync recorded for an early block also
    // has to serve a later block that reads the same texture at another stage.
    for (const Gpu::ThreadWrites& w : blockWrites_) {
        readOutsidePixel_.insert(w.resyncTextures.begin(), w.resyncTextures.end());
    }
    Gpu::JoinHazards hazards;
    std::vector<VkCommandBuffer> batch;
    auto execute = [&] {
        if (!batch.empty()) {
            vkCmdExecuteCommands(main_, static_cast<u32>(batch.size()), batch.data());
            batch.clear();
        }
    };
    for (const Gpu::Block& b : blocks) {
        // What the block's seat could not record: resyncs to writes made before the seats started
        // and the lazy writes its reads need in the mirror.
        const TextureLink::JoinTextures work = DeferredTextureWork(IndexOf(b));
        if ((!work.writes.empty() || !work.textures.empty()) && textureWork) {
            execute();
            // Tells the hazard tracker of the barrier recorded next, so that it can count it when
            // it judges the following blocks.
            hazards.PixelAndComputeRecorded();
            Gpu::Barrier(t, main_, true);
            if (r_.vk.vkCmdBeginDebugUtilsLabelEXT != nullptr) {
                VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
                label.pLabelName = "resync";
                r_.vk.vkCmdBeginDebugUtilsLabelEXT(main_, &label);
            }
            textureWork(main_, work);
            EndBlockLabel(main_);
        }
        // Tested after the texture work, not before: that work is already noted as done, so a
        // later block would not ask for it again.
        if (b.commandBuffer == VK_NULL_HANDLE && b.earlierCommandBuffers.empty()) {
            continue;
        }
        const Gpu::JoinStep step = hazards.Next(b);
        // Puts the barrier between the earlier blocks and this one. If block 2 of 0, 1 and 2 needs
        // one, the order is 0 and 1, the barrier, then 2.
        if (step.barrier != Gpu::JoinBarrier::None) {
            execute();
        }
        switch (step.barrier) {
        case Gpu::JoinBarrier::None:
            break;
        case Gpu::JoinBarrier::PixelAndCompute:
        case Gpu::JoinBarrier::Complete:
            Gpu::Barrier(t, main_, step.barrier == Gpu::JoinBarrier::PixelAndCompute);
            break;
        case Gpu::JoinBarrier::WriteAfterRead:
        case Gpu::JoinBarrier::WriteAfterWrite:
            AttachmentBarrier(*t.env, main_, step);
            break;
        }
        // The block's earlier command buffers go in ahead of its final one, which keeps its
        // commands in recorded order.
        batch.insert(batch.end(), b.earlierCommandBuffers.begin(), b.earlierCommandBuffers.end());
        if (b.commandBuffer != VK_NULL_HANDLE) {
            batch.push_back(b.commandBuffer);
        }
    }
    execute();
    // The blocks' writes join the frame's list in stream order, for the read-back and the next
    // frame.
    if (appendWrites) {
        for (const Gpu::ThreadWrites& w : blockWrites_) {
            appendWrites(w);
        }
    }
    blockWrites_.clear();
    // Counts the seats kept go to the path the renderer's statistics read.
    for (auto& seat : seats_) {
        // Moved rather than copied: the seats live on into the next frame, and a count left behind
        // would be added twice.
        primary_.recordedDraws += seat->path->recordedDraws;
        seat->path->recordedDraws = 0;
    }
    // Closes the walk that FrameBegins opened, once the seats' counts are in.
    primary_.WalkEnds();
}

} // namespace Zeph::GpuThread
