// Frame submission: the frame's start, the walk, the arena capture and the captured signal, then
// the read-back of the frame's GPU writes, the transfer work, one submission and the exchange of
// the two frame sets.
#include <algorithm>
#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "diagnostics/gpu_profiler.h"
#include "gpu/vulkan/frame/draw_state_path.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/frame/draw_probes.h"
#include "gpu/vulkan/textures/bindless.h"
#include "gpu/vulkan/textures/targets.h"
#include "gpu/vulkan/vk_gpu/debug_messages.h"
#include "host/clock.h"
#include "orbis/common/debug.h"

namespace Gpu {

namespace {

constexpr u32 kIdleFrames = 32;
constexpr u32 kBarrierSiteFrames = 60;

// Frames in a row before a resource larger than they need is given back; fewer under memory
// pressure, and one after an allocation failed.
u32 IdleThreshold(const Renderer::Impl& s) {
    return s.memory.allocationFailed.load() ? 1 : s.frame.memoryPressure ? 4 : kIdleFrames;
}

// Raises the captured signal once, on whatever way the frame leaves Submit.
class CapturedOnce {
public:
    explicit CapturedOnce(const std::function<void()>& captured) : captured_(captured) {}
    ~CapturedOnce() { Call(); }
    CapturedOnce(const CapturedOnce&) = delete;
    CapturedOnce& operator=(const CapturedOnce&) = delete;
    void Call() noexcept {
        if (done_) {
            return;
        }
        done_ = true;
        if (captured_) {
            try {
                captured_();
            } catch (...) {
                // The game's side of the signal has nothing to tell the frame.
            }
        }
    }

private:
    const std::function<void()>& captured_;
    bool done_ = false;
};

// Every stage a frame's work reaches the mirror from.
constexpr VkPipelineStageFlags2 kFrameWork =
    VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;

void MemoryBarrier(VkCommandBuffer cmd, VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess,
                   VkPipelineStageFlags2 dstStage, VkAccessFlags2 dstAccess) {
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = srcStage;
    barrier.srcAccessMask = srcAccess;
    barrier.dstStageMask = dstStage;
    barrier.dstAccessMask = dstAccess;
    VkDependencyInfo info{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    info.memoryBarrierCount = 1;
    info.pMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cmd, &info);
}

bool Begin(VkCommandBuffer cmd) {
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    return vkResetCommandBuffer(cmd, 0) == VK_SUCCESS && vkBeginCommandBuffer(cmd, &begin) == VK_SUCCESS;
}

// Copies the frame's GPU writes from the mirror into the set's read-back buffer, for the CPU side
// after the fence.
void RecordReadback(Renderer::Impl& s, FrameRecord& f, VkCommandBuffer main) {
    FrameSetExtras& set = f.sets[0];
    set.readbacks.clear();
    set.writeBackRanges.clear();
    ReadbackPlan plan;
    if (!f.replay && s.occlusion.queryCallback && !f.currentWrites.empty()) {
        plan = PlanReadback(f.currentWrites, s.mirror.mirrorBase, s.mirror.mirrorSize);
    }
    // A large buffer that frames keep leaving mostly unused goes back to the device.
    if (set.readback.size > f.readbackMinimum && plan.total < set.readback.size) {
        if (++set.readbackIdle >= IdleThreshold(s)) {
            s.buffers.DestroyBuffer(set.readback);
            set.readbackIdle = 0;
        }
    } else {
        set.readbackIdle = 0;
    }
    if (plan.total == 0) {
        return;
    }
    if (set.readback.size < plan.total) {
        s.buffers.DestroyBuffer(set.readback);
        s.buffers.CreateBuffer(set.readback, std::max(plan.total, f.readbackMinimum), VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                               true, "rb", false);
        if (set.readback.buffer == VK_NULL_HANDLE && plan.total < f.readbackMinimum) {
            s.buffers.CreateBuffer(set.readback, plan.total, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, "rb", false);
        }
    }
    if (set.readback.buffer == VK_NULL_HANDLE || set.readback.mapped == nullptr) {
        s.reports.NoteIssue("readback buffer allocation failed");
        return;
    }
    std::vector<VkBufferCopy> regions;
    regions.reserve(plan.regions.size());
    for (const Occlusion::Readback& r : plan.regions) {
        regions.push_back({r.guest - s.mirror.mirrorBase, r.offset, r.size});
    }
    vkCmdCopyBuffer(main, s.mirror.mirrorBuffer, set.readback.buffer, static_cast<u32>(regions.size()),
                    regions.data());
    // The copy's reads of the mirror also come before the next frame's writes to it: that frame's
    // transfer work needs no barrier of its own for them.
    MemoryBarrier(main, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_HOST_BIT | kFrameWork, VK_ACCESS_2_HOST_READ_BIT);
    set.readbacks = std::move(plan.regions);
    set.writeBackRanges = std::move(plan.ranges);
}

// Images made since the last submission start in GENERAL, where recorded work uses them, and
// cleared, so that a target's first draw never blends over whatever the memory held. The transfer
// work runs ahead of the frame's draws on the queue.
void RecordFirstClears(VkCommandBuffer cmd, const std::vector<NewImage>& images) {
    if (images.empty()) {
        return;
    }
    std::vector<VkImageMemoryBarrier2> barriers;
    barriers.reserve(images.size());
    for (const NewImage& n : images) {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
        b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = n.image;
        b.subresourceRange = {n.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
        barriers.push_back(b);
    }
    VkDependencyInfo info{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    info.imageMemoryBarrierCount = static_cast<u32>(barriers.size());
    info.pImageMemoryBarriers = barriers.data();
    vkCmdPipelineBarrier2(cmd, &info);
    for (const NewImage& n : images) {
        const VkImageSubresourceRange first{n.aspect, 0, 1, 0, 1};
        if ((n.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0) {
            const VkClearDepthStencilValue value{1.0f, 0};
            vkCmdClearDepthStencilImage(cmd, n.image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &first);
        } else {
            const VkClearColorValue value{};
            vkCmdClearColorImage(cmd, n.image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &first);
        }
    }
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT |
                      VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                  VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// The frame's transfer work ahead of its draws: staged guest writes into the mirror and, when the
// tables are written through a host twin, the draw tables.
void RecordTransfer(Renderer::Impl& s, FrameRecord& f, VkCommandBuffer cmd, std::vector<GuestRange>& sent,
                    const std::vector<NewImage>& fresh) {
    Staging& st = s.staging;
    GuestMirror& m = s.mirror;
    // The draw tables' copy is ordered before the draws by the staged copies' barrier, or by its
    // own when nothing was staged. The last frame's work on the mirror was ordered before this
    // frame's by that frame's last barrier.
    const u64 used = std::min(f.drawTables.cursor.load(std::memory_order_relaxed), f.drawTables.capacity);
    const FrameSlotObjects& slot = s.slots[0];
    const bool tables = !s.directDrawTables && used > 0 && slot.drawTableStaging.buffer != VK_NULL_HANDLE &&
                        slot.drawTable.buffer != VK_NULL_HANDLE;
    if (tables) {
        const VkBufferCopy table{0, 0, std::min(used, slot.drawTableStaging.size)};
        vkCmdCopyBuffer(cmd, slot.drawTableStaging.buffer, slot.drawTable.buffer, 1, &table);
    }
    bool staged = false;
    {
        std::lock_guard lock(st.stagingMutex);
        if (!st.stagedCopies.empty()) {
            staged = true;
            const bool twins = std::any_of(st.stagingDeviceBlocks.begin(), st.stagingDeviceBlocks.end(),
                                           [](const Buffer& b) { return b.buffer != VK_NULL_HANDLE; });
            if (twins && st.stagedCopiesSent < st.stagedCopies.size()) {
                st.RecordStagedCopies(cmd, st.stagedCopies.data() + st.stagedCopiesSent,
                                      st.stagedCopies.size() - st.stagedCopiesSent);
                // The twin-to-mirror copies read what the host-to-twin copies wrote.
                MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT,
                              VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_COPY_BIT,
                              VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
            }
            std::vector<VkBufferCopy> run;
            u32 runBlock = kNoBlock;
            auto flush = [&] {
                if (run.empty()) {
                    return;
                }
                const bool twin = runBlock < st.stagingDeviceBlocks.size() &&
                                  st.stagingDeviceBlocks[runBlock].buffer != VK_NULL_HANDLE;
                const VkBuffer from =
                    twin ? st.stagingDeviceBlocks[runBlock].buffer : st.stagingBlocks[runBlock].buffer;
                vkCmdCopyBuffer(cmd, from, m.mirrorBuffer, static_cast<u32>(run.size()), run.data());
                run.clear();
            };
            for (const Staging::StagedCopy& c : st.stagedCopies) {
                if (c.block == kNoBlock || c.block >= st.stagingBlocks.size() || c.guest < m.mirrorBase ||
                    c.guest - m.mirrorBase > m.mirrorSize || c.size > m.mirrorSize - (c.guest - m.mirrorBase)) {
                    continue;
                }
                if (c.block != runBlock) {
                    flush();
                    runBlock = c.block;
                }
                m.EnsureMirrorResident(c.guest, c.guest + c.size);
                run.push_back({c.stagingOffset, c.guest - m.mirrorBase, c.size});
                sent.push_back({c.guest, c.guest + c.size});
            }
            flush();
            st.stagedCopies.clear();
            st.stagedCopiesSent = 0;
        }
    }
    if (staged || tables) {
        MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, kFrameWork,
                      VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    }
    RecordFirstClears(cmd, fresh);
    if (f.hooks.uploads) {
        f.hooks.uploads(cmd);
    }
}

// The frame's one submission: the sparse binds of the mirror, then transfer and main work with the
// frame fence and the next timeline value. False when nothing reached the queue. The draw-table
// copy and the read-back ride in this batch rather than on queues of their own: where the device
// has one queue, a second batch under another lock would meet the presenter on the same VkQueue.
bool SubmitWork(Renderer::Impl& s, FrameRecord& f, u64& timelineValue) {
    FrameSlotObjects& slot = s.slots[0];
    GuestMirror& m = s.mirror;
    const bool timeline = s.retire.timelineSemaphore != VK_NULL_HANDLE;
    const u64 value = timeline ? s.retire.timelineValue + 1 : 0;
    VkResult bindResult = VK_SUCCESS;
    VkResult submitResult = VK_SUCCESS;
    bool bound = false;
    // Taken out first, so that the queue lock is never held together with the residency lock.
    std::vector<VkSparseMemoryBind> binds;
    {
        std::lock_guard residency(m.mirrorMutex);
        binds.swap(m.pendingBinds);
    }
    {
        std::lock_guard queue(*s.queues.queueMutex);
        if (!binds.empty()) {
            VkSparseBufferMemoryBindInfo buffer{m.mirrorBuffer, static_cast<u32>(binds.size()), binds.data()};
            VkBindSparseInfo bind{VK_STRUCTURE_TYPE_BIND_SPARSE_INFO};
            bind.bufferBindCount = 1;
            bind.pBufferBinds = &buffer;
            bind.signalSemaphoreCount = 1;
            bind.pSignalSemaphores = &slot.semaphores[1];
            bindResult = f.calls.bindSparse(s.queues.queue, bind);
            bound = bindResult == VK_SUCCESS;
        }
        const VkCommandBuffer commands[2] = {slot.renderCommands[1], slot.renderCommands[0]};
        const VkPipelineStageFlags sparseStage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
        values.signalSemaphoreValueCount = 1;
        values.pSignalSemaphoreValues = &value;
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        if (bound) {
            submit.waitSemaphoreCount = 1;
            submit.pWaitSemaphores = &slot.semaphores[1];
            submit.pWaitDstStageMask = &sparseStage;
        }
        submit.commandBufferCount = 2;
        submit.pCommandBuffers = commands;
        if (timeline) {
            submit.pNext = &values;
            submit.signalSemaphoreCount = 1;
            submit.pSignalSemaphores = &s.retire.timelineSemaphore;
        }
        submitResult = f.calls.submit(s.queues.queue, submit, slot.fence);
    }
    s.CheckDeviceLost("bind sparse", bindResult);
    if (bindResult != VK_SUCCESS && bindResult != VK_ERROR_DEVICE_LOST) {
        s.reports.NoteIssue(fmt::format("mirror sparse bind failed ({})", static_cast<s32>(bindResult)));
    }
    s.CheckDeviceLost("submit", submitResult);
    if (submitResult != VK_SUCCESS) {
        if (submitResult != VK_ERROR_DEVICE_LOST) {
            s.reports.NoteIssue(fmt::format("frame submission failed ({})", static_cast<s32>(submitResult)));
        }
        return false;
    }
    if (timeline) {
        s.retire.timelineValue = value;
    }
    timelineValue = value;
    return true;
}

// Counts the frames in a row that took fewer blocks than either set's pool holds; from the
// threshold on, each frame cuts the pool coming back from the finished frame to its first block
// (with its device twins), so both sets' pools are cut within two frames.
void TrimIdlePool(Renderer::Impl& s, u32& idle, const BlockCursor& used, size_t held,
                  std::vector<Buffer>& returning, std::vector<Buffer>* twins) {
    const size_t taken = held == 0 ? 0 : std::min<size_t>(held, size_t{used.index} + 1);
    if (std::max(held, returning.size()) <= std::max<size_t>(taken, 1)) {
        idle = 0;
        return;
    }
    const u32 threshold = IdleThreshold(s);
    if (++idle < threshold) {
        return;
    }
    idle = threshold - 1;
    for (std::vector<Buffer>* pool : {&returning, twins}) {
        if (pool == nullptr) {
            continue;
        }
        for (size_t i = 1; i < pool->size(); ++i) {
            s.buffers.DestroyBuffer((*pool)[i]);
        }
        if (pool->size() > 1) {
            pool->resize(1);
        }
    }
}

// The submitted frame becomes the frame in flight, in the set the next frame does not record into.
// The finished frame's pools, which the next frame takes, are no longer read by the GPU.
void SwapSets(Renderer::Impl& s, FrameRecord& f, u64 timelineValue) {
    {
        std::lock_guard lock(s.staging.stagingMutex);
        // Copies staged after the transfer work was recorded still name the current blocks.
        if (s.staging.stagedCopies.empty()) {
            TrimIdlePool(s, f.stagingIdle, s.staging.cursor, s.staging.stagingBlocks.size(), f.sets[1].stagingBlocks,
                         &f.sets[1].stagingDeviceBlocks);
            f.sets[0].stagingBlocks = std::move(s.staging.stagingBlocks);
            f.sets[0].stagingDeviceBlocks = std::move(s.staging.stagingDeviceBlocks);
            s.staging.stagingBlocks = std::move(f.sets[1].stagingBlocks);
            s.staging.stagingDeviceBlocks = std::move(f.sets[1].stagingDeviceBlocks);
            f.sets[1].stagingBlocks.clear();
            f.sets[1].stagingDeviceBlocks.clear();
            s.staging.cursor.Restart(0);
        }
    }
    // The frame in flight keeps the temporary blocks it copies through; the next frame takes
    // those of the frame that just finished, so that the space is reused instead of allocated
    // afresh (and first touched) every frame.
    TrimIdlePool(s, f.tempIdle, s.temp.cursor, s.temp.tempBlocks.size(), f.sets[1].tempBlocks, nullptr);
    f.sets[0].tempBlocks = std::move(s.temp.tempBlocks);
    s.temp.tempBlocks = std::move(f.sets[1].tempBlocks);
    f.sets[1].tempBlocks.clear();
    s.temp.cursor.Restart(0);
    std::swap(s.slots[0], s.slots[1]);
    std::swap(s.drawTableSets[0], s.drawTableSets[1]);
    std::swap(f.sets[0], f.sets[1]);
    const FrameSetExtras& flight = f.sets[1];
    {
        std::lock_guard lock(s.retirement.frameDoneMutex);
        Retirement::PendingFrame& p = s.retirement.pendingFrame;
        p.pending = true;
        p.readBack = false;
        p.noGuestWrites = f.replay;
        p.frameNumber = s.frame.frameNumber;
        p.timelineValue = timelineValue;
        p.frameDone = nullptr;
        s.frame.slotIndex = flight.slotIndex;
        s.frame.frameInFlight = true;
        s.occlusion.readbacks = flight.readbacks;
        s.occlusion.readbackMapping = static_cast<const u8*>(flight.readback.mapped);
        s.occlusion.queryAddresses = flight.queryAddresses;
        s.occlusion.occlusionQueryCount = static_cast<u32>(flight.queryAddresses.size());
        f.abandoned = false;
    }
    if (timelineValue != 0) {
        {
            std::lock_guard lock(s.retire.retireMutex);
            s.retire.retireTarget = timelineValue;
        }
        s.retire.retireCondition.notify_all();
    }
}

// Each frame set has its own range of the time-stamp pool: three frame time stamps, then pairs.
constexpr u32 kTimestampsPerFrame = 16384;

// The frame slot's six phase stamps, in the order the GPU runs them: the draw-table copy (none of
// its own here: both stamps open the uploads), the uploads, then the main commands.
constexpr u32 kPhaseStamps = 6;
constexpr u32 kPhaseTablesBegin = 0;
constexpr u32 kPhaseUploadsBegin = 2;
constexpr u32 kPhaseUploadsEnd = 3;
constexpr u32 kPhaseDrawsBegin = 4;
constexpr u32 kPhaseDrawsEnd = 5;

void WritePhaseStamp(Renderer::Impl& s, const FrameSetExtras& set, VkCommandBuffer cmd, u32 stamp) {
    if (s.frameTimestampPool != VK_NULL_HANDLE) {
        vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, s.frameTimestampPool,
                             kPhaseStamps * set.slotIndex + stamp);
    }
}

// The profiler mode is latched when the frame starts: a change reaches the frames after it.
void StartTiming(Renderer::Impl& s, FrameRecord& f, FrameSetExtras& set, VkCommandBuffer main) {
    FrameSetExtras::Timing& timing = set.timing;
    timing = {};
    timing.mode = s.timestampPool != VK_NULL_HANDLE ? static_cast<u32>(Zeph::GpuProfiler::Mode()) : 0;
    timing.base = set.slotIndex * kTimestampsPerFrame;
    f.timingPairs.pool = s.timestampPool;
    f.timingPairs.base = timing.base;
    f.timingPairs.Reset();
    f.barrierEnv.timingPool = s.timestampPool;
    f.barrierEnv.timingBase = timing.base;
    f.barrierEnv.profilingMode = timing.mode;
    if (timing.mode != 0) {
        // The draws follow the uploads, which run first from the transfer commands.
        vkCmdWriteTimestamp2(main, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, s.timestampPool, timing.base + 1);
    }
    WritePhaseStamp(s, set, main, kPhaseDrawsBegin);
}

// The frame's first time stamp, before its uploads, after the reset of its range. The transfer
// commands run first and are recorded last, when the frame's pairs are known: only the queries the
// frame writes are reset.
void TimeUploads(Renderer::Impl& s, const FrameSetExtras& set, VkCommandBuffer transfer) {
    if (s.frameTimestampPool != VK_NULL_HANDLE) {
        vkCmdResetQueryPool(transfer, s.frameTimestampPool, kPhaseStamps * set.slotIndex, kPhaseStamps);
        for (u32 stamp = kPhaseTablesBegin; stamp <= kPhaseUploadsBegin; ++stamp) {
            WritePhaseStamp(s, set, transfer, stamp);
        }
    }
    if (set.timing.mode == 0) {
        return;
    }
    vkCmdResetQueryPool(transfer, s.timestampPool, set.timing.base, 3 + set.timing.pairs);
    vkCmdWriteTimestamp2(transfer, VK_PIPELINE_STAGE_2_NONE, s.timestampPool, set.timing.base);
}

void EndTiming(Renderer::Impl& s, FrameRecord& f, FrameSetExtras& set, VkCommandBuffer main) {
    FrameSetExtras::Timing& timing = set.timing;
    f.barrierEnv.profilingMode = 0;
    WritePhaseStamp(s, set, main, kPhaseDrawsEnd);
    if (timing.mode == 0) {
        return;
    }
    vkCmdWriteTimestamp2(main, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, s.timestampPool, timing.base + 2);
    timing.pairs = std::min(f.timingPairs.cursor.load(std::memory_order_relaxed), TimingPairs::kLastPair + 2);
    timing.records.assign(f.timingPairs.records.begin(), f.timingPairs.records.begin() + timing.pairs / 2);
}

// The options menu switches the effects while frames run: each submission takes them as they are
// at its start, and the skip test starts it without a latch left by the last frame's draws.
void ReadEffectSwitches(Renderer::Impl& s) {
    const u8* live = s.frontEnd.liveSwitches;
    const auto off = [live](u32 index) {
        return live != nullptr && std::atomic_ref<const u8>(live[index]).load(std::memory_order_relaxed) == 0;
    };
    s.footerCheck = off(kLiveMotionBlur);
    s.depthOfFieldOff = off(kLiveDepthOfField);
    s.footerLatch = false;
}

// The phase times of one Submit at a debug level, added to the renderer's figures when it ends,
// whichever way it ends.
class PhaseClock {
public:
    explicit PhaseClock(Renderer::Impl& s) : s_(s), on_(s.switches.debugLevel > 0) {
        if (on_) {
            start_ = last_ = Host::SteadyNanos();
        }
    }
    ~PhaseClock() {
        if (!on_) {
            return;
        }
        ms_[FrameFigures::Submit] = static_cast<double>(Host::SteadyNanos() - start_) / 1e6;
        s_.stats.Add([this](FrameFigures& f) {
            for (u32 p = 0; p < FrameFigures::kPhases; ++p) {
                f.phaseMs[p] += ms_[p];
            }
            f.stagedBytes += staged_;
        });
    }
    PhaseClock(const PhaseClock&) = delete;
    PhaseClock& operator=(const PhaseClock&) = delete;
    // The phase that ends now.
    void End(FrameFigures::Phase phase) {
        if (on_) {
            const s64 now = Host::SteadyNanos();
            ms_[phase] += static_cast<double>(now - last_) / 1e6;
            last_ = now;
        }
    }
    // The bytes the frame's transfer work copies into the mirror.
    void CountStaged() {
        if (on_) {
            std::lock_guard lock(s_.staging.stagingMutex);
            for (const Staging::StagedCopy& c : s_.staging.stagedCopies) {
                staged_ += c.size;
            }
        }
    }

private:
    Renderer::Impl& s_;
    bool on_;
    s64 start_ = 0;
    s64 last_ = 0;
    std::array<double, FrameFigures::kPhases> ms_{};
    u64 staged_ = 0;
};

void SubmitFrame(Renderer::Impl& s, std::span<const Segment> segments, const CpuRead& read,
                 std::span<const GuestRange> arenas, CapturedOnce& captured) {
    PhaseClock clock(s);
    FrameRecord& f = FrameOf(s);
    // Until a walk finished, the list does not describe the frame: the GPU thread walks the
    // buffers itself.
    f.setAside.clear();
    f.setAsideComplete = false;
    if (s.deviceLostReported.load()) {
        WaitFrame(s);
        return;
    }
    f.skippedLastFrame = f.skippedDraws.exchange(0);
    ReadEffectSwitches(s);
    // The capture copies from the arenas' host view: memory the guest may not read is left out.
    std::function<bool(u64, u64)> readable;
    if (read.read != nullptr) {
        readable = [&read](u64 begin, u64 end) {
            return read(reinterpret_cast<const void*>(begin), end - begin) != nullptr;
        };
    }
    f.arenas = PlanArenaSlots(arenas, readable);
    for (const GuestRange& a : f.arenas.unreadable) {
        s.reports.NoteIssue(fmt::format("frame arena {:#x}-{:#x} is not readable guest memory; not captured", a.begin,
                                        a.end));
    }
    f.arenaCopies.clear();
    if (s.switches.boom && read.read != nullptr) {
        f.arenaCopies = CopyArenas(f.arenas.pages, read, f.arenaCopyBytes);
    }

    // The frame's start.
    FrameSlotObjects& slot = s.slots[0];
    FrameSetExtras& set = f.sets[0];
    const VkCommandBuffer main = slot.renderCommands[0];
    const VkCommandBuffer transfer = slot.renderCommands[1];
    if (main == VK_NULL_HANDLE || transfer == VK_NULL_HANDLE || slot.fence == VK_NULL_HANDLE || !Begin(main)) {
        s.reports.NoteIssue("frame command buffers unavailable");
        return;
    }
    Registers& regs = ThreadRegisters();
    regs.ResetFrameCounters();
    f.gpuThread.env = &f.barrierEnv;
    f.gpuThread.cmd = main;
    f.gpuThread.block = nullptr;
    f.gpuThread.pass = {};
    f.gpuThread.hazards.Reset();
    StartTiming(s, f, set, main);
    ++s.frame.frameNumber;
    // A device-lost report names the frame in which each address binding arrived.
    if (s.switches.debugLevel > 0) {
        BindingHistory.SetCurrentFrame(static_cast<u32>(s.frame.frameNumber));
    }
    u8* tables = static_cast<u8*>(s.directDrawTables ? slot.drawTable.mapped : slot.drawTableStaging.mapped);
    f.drawTables.StartFrame(s.frame.frameNumber, tables);
    if (!f.replay && f.hooks.maintenance) {
        f.hooks.maintenance(s.frame.frameNumber);
    }
    f.barrierEnv.occlusionPool = s.occlusion.occlusionPools[set.slotIndex];
    set.queryAddresses.clear();
    set.boomProbes.clear(); // its records were read when the slot's last frame retired
    // The queries the slot's last frame used start this frame unavailable again.
    const VkQueryPool occlusionPool = f.barrierEnv.occlusionPool;
    if (occlusionPool != VK_NULL_HANDLE) {
        if (set.occlusionQueriesUsed > 0) {
            vkCmdResetQueryPool(main, occlusionPool, 0, set.occlusionQueriesUsed);
        }
        if (set.predicationQueriesEnd > kFirstPredicationQuery) {
            vkCmdResetQueryPool(main, occlusionPool, kFirstPredicationQuery,
                                set.predicationQueriesEnd - kFirstPredicationQuery);
        }
    }
    set.occlusionQueriesUsed = 0;
    set.predicationQueriesEnd = kFirstPredicationQuery;
    if (f.frameDump) {
        ProbesOf(s).StartFrame(main);
    }
    f.previousWrites = std::move(f.currentWrites);
    f.currentWrites.clear();
    if (f.hooks.frameStarts) {
        f.hooks.frameStarts();
    }
    if (s.bindlessSet != VK_NULL_HANDLE && s.pipelineLayout != VK_NULL_HANDLE) {
        for (VkPipelineBindPoint point : {VK_PIPELINE_BIND_POINT_GRAPHICS, VK_PIPELINE_BIND_POINT_COMPUTE}) {
            vkCmdBindDescriptorSets(main, point, s.pipelineLayout, 0, 1, &s.bindlessSet, 0, nullptr);
        }
    }

    clock.End(FrameFigures::Setup);

    // The walk.
    f.segments = segments;
    const bool predication = Common::Switches().predication;
    PacketRouter router(regs, *f.drawPath, s.reports, read, predication, f.skippedDraws);
    router.countOpcodes = f.frameDump;
    RegisterSnapshot snapshot;
    if (f.replay) {
        TakeSnapshot(regs, snapshot);
    }
    // Seats record the frame when there are recorder threads and the path can use them; a
    // frame dump keeps the serial walk for its per-draw lines.
    ParallelRecorder* parallel = f.drawPath->Parallel();
    if (parallel != nullptr && !s.recorders.recorderThreads.empty() && !f.frameDump && !f.replay &&
        !s.reports.collectDrawLines) {
        ParallelFrame frame{regs, segments, read, predication, s.reports, f.skippedDraws, s.recorders, f.plan,
                            f.costs, s.switches.debugLevel > 0 ? &f.seatStatistics : nullptr, &f.recordingBlocks};
        ParallelResult result = PlanAndRecord(frame, *parallel);
        f.setAside = std::move(result.setAside);
        f.setAsideComplete = result.setAsideComplete;
        clock.End(FrameFigures::Blocks);
    } else {
        // The blocks are this frame's: a serial walk has none.
        f.plan.Clear();
        f.drawPath->WalkBegins();
        WalkStream(regs, segments, {}, {segments.size(), 0}, predication, router);
        f.drawPath->WalkEnds();
        if (f.replay) {
            RestoreDrawState(snapshot, regs);
        }
        f.setAside = std::move(router.setAside);
        f.setAsideComplete = router.setAsideComplete;
        clock.End(FrameFigures::Walk);
    }
    f.segments = {};
    // The complete barrier orders all that ending the pass with a barrier would.
    EndRendering(f.gpuThread, false);
    Barrier(f.gpuThread, main, false);
    if (f.hooks.afterWalk) {
        f.hooks.afterWalk();
    }
    if (f.frameDump) {
        SummarizeOpcodes(router.opStatistics, s.reports);
    }

    // The arena capture: the pieces of the arenas the frame read, into the mirror.
    if (!f.arenas.pages.empty()) {
        CaptureBitmaps::Gather(f.captureBitmap);
        std::vector<Renderer::WriteRange> ranges = CaptureRanges(f.arenas, f.captureBitmap.data());
        s.upload.Write(ranges);
        f.captureBitmap.fill(0);
    }
    captured.Call();
    clock.End(FrameFigures::Tail);

    // The frame's command buffers and its submission.
    RecordReadback(s, f, main);
    EndTiming(s, f, set, main);
    if (vkEndCommandBuffer(main) != VK_SUCCESS || !Begin(transfer)) {
        s.reports.NoteIssue("frame command buffers could not be recorded");
        return;
    }
    TimeUploads(s, set, transfer);
    // Staged bytes of a frame that never reaches the queue are forgotten, so that their next read
    // stages them again.
    // Likewise the first clears of new images go to the next frame that reaches the queue.
    struct ForgetUnsent {
        Renderer::Impl& s;
        std::vector<GuestRange> sent;
        std::vector<NewImage> fresh;
        bool submitted = false;
        ~ForgetUnsent() {
            if (!submitted) {
                for (const GuestRange& r : sent) {
                    s.hashes.Forget(r);
                }
                ReturnNewImages(s, std::move(fresh));
            }
        }
    } unsent{s, {}, TakeNewImages(s)};
    clock.CountStaged();
    RecordTransfer(s, f, transfer, unsent.sent, unsent.fresh);
    WritePhaseStamp(s, set, transfer, kPhaseUploadsEnd);
    u64 timelineValue = 0;
    if (vkEndCommandBuffer(transfer) != VK_SUCCESS) {
        s.reports.NoteIssue("frame command buffers could not be recorded");
        return;
    }
    if (!SubmitWork(s, f, timelineValue)) {
        if (s.deviceLostReported.load()) {
            WaitFrame(s);
        }
        return;
    }
    unsent.submitted = true;
    clock.End(FrameFigures::TransferSubmit);
    WaitFrame(s);
    clock.End(FrameFigures::Fence);
    if (f.hooks.reap) {
        f.hooks.reap();
    }
    if (f.barrierEnv.countSites && s.frame.frameNumber % kBarrierSiteFrames == 0) {
        ReportBarrierSites(kBarrierSiteFrames);
    }
    SwapSets(s, f, timelineValue);
    if (f.frameDump) {
        WaitFrame(s);
        ProbesOf(s).Report(s.reports.drawLines);
    }
}

} // namespace

FrameCalls DriverFrameCalls() {
    FrameCalls c;
    c.submit = [](VkQueue queue, const VkSubmitInfo& info, VkFence fence) {
        return vkQueueSubmit(queue, 1, &info, fence);
    };
    c.bindSparse = [](VkQueue queue, const VkBindSparseInfo& info) {
        return vkQueueBindSparse(queue, 1, &info, VK_NULL_HANDLE);
    };
    c.waitFence = [](VkDevice device, VkFence fence, u64 timeoutNs) {
        return vkWaitForFences(device, 1, &fence, VK_TRUE, timeoutNs);
    };
    c.fenceStatus = [](VkDevice device, VkFence fence) { return vkGetFenceStatus(device, fence); };
    c.resetFence = [](VkDevice device, VkFence fence) { vkResetFences(device, 1, &fence); };
    return c;
}

FrameRecord::~FrameRecord() {
    for (FrameSetExtras& set : sets) {
        buffers.DestroyBuffer(set.readback);
        for (std::vector<Buffer>* list : {&set.stagingBlocks, &set.stagingDeviceBlocks, &set.tempBlocks}) {
            for (Buffer& b : *list) {
                buffers.DestroyBuffer(b);
            }
        }
    }
}

FrameRecord& FrameOf(Renderer::Impl& impl) {
    if (!impl.framePath) {
        auto record = std::make_shared<FrameRecord>(impl.buffers);
        record->barrierEnv.debugLevel = impl.switches.debugLevel;
        record->barrierEnv.countSites = Common::Switches().bar_sites;
        record->barrierEnv.endLabel = impl.vk.vkCmdEndDebugUtilsLabelEXT;
        record->drawTables.alignment = std::max<u64>(16, impl.uniformOffsetAlignment);
        record->gpuThread.env = &record->barrierEnv;
        // The texture side's slot releases wait for the frame that may still read them.
        record->hooks.recycleBindless = [&impl] { RecycleBindless(impl); };
        FrameLink& link = impl.textureState.frameLink;
        link.frameInFlight = [&impl] {
            std::lock_guard lock(impl.retirement.frameDoneMutex);
            return impl.retirement.pendingFrame.pending;
        };
        link.waitFrame = [&impl] { WaitFrame(impl); };
        // While seats record, the texture side must not wait for the frame in flight.
        link.recordingBlocks = [&impl] { return impl.framePath && impl.framePath->recordingBlocks.load(); };
        impl.framePath = std::move(record);
        // Draws go through the draw-state path once there is a device to record for.
        if (impl.queues.device != VK_NULL_HANDLE) {
            impl.framePath->ownedPath = std::make_unique<DrawStatePath>(impl);
            impl.framePath->drawPath = impl.framePath->ownedPath.get();
        }
    }
    return *impl.framePath;
}

SetAsidePackets SetAside(Renderer::Impl& impl) {
    const FrameRecord& f = FrameOf(impl);
    return {f.setAside, f.setAsideComplete};
}

// Every recorded write comes back, the video surface's pictures included: their bytes are what
// the GPU made of them, so guest memory only gets the right bytes once more.
ReadbackPlan PlanReadback(std::span<const GpuWrite> writes, u64 mirrorBase, u64 mirrorSize) {
    ReadbackPlan plan;
    for (const GpuWrite& w : writes) {
        if (w.lazy != 0 || w.linearCopy != 0 || w.end <= w.begin) {
            continue;
        }
        // Beyond the mirror the GPU never held the bytes.
        if (w.begin < mirrorBase || w.end - mirrorBase > mirrorSize) {
            continue;
        }
        plan.ranges.push_back({w.begin, w.end});
    }
    std::sort(plan.ranges.begin(), plan.ranges.end(), [](const GuestRange& a, const GuestRange& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    std::vector<GuestRange> merged;
    for (const GuestRange& r : plan.ranges) {
        if (!merged.empty() && r.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    plan.ranges = std::move(merged);
    // The mirror holds the frame's last bytes of each range: a range written by several draws (a
    // clear and the draws over it) is read back and written to guest memory once.
    for (const GuestRange& r : plan.ranges) {
        plan.regions.push_back({r.begin, plan.total, r.end - r.begin});
        plan.total += r.end - r.begin;
    }
    return plan;
}

void Renderer::Submit(std::span<const Segment> segments, const CpuRead& read, std::span<const GuestRange> arenas,
                      const std::function<void()>& captured) {
    CapturedOnce once(captured);
    try {
        SubmitFrame(*impl_, segments, read, arenas, once);
    } catch (const std::exception& e) {
        impl_->reports.NoteIssue(fmt::format("frame dropped: {}", e.what()));
    } catch (...) {
        impl_->reports.NoteIssue("frame dropped: unknown exception");
    }
}

bool Renderer::PollFrame() {
    try {
        return Gpu::PollFrame(*impl_);
    } catch (const std::exception& e) {
        impl_->reports.NoteIssue(fmt::format("frame poll failed: {}", e.what()));
        return false;
    }
}

} // namespace Gpu
