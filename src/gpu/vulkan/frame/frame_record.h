#pragma once
// The frame path's share of the renderer's state: the two frame sets' read-back parts, the GPU
// writes of the frame, the walk's outputs, the GPU thread's recording context, the draw tables,
// the driver calls the frame makes, and the retirement's bounds.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "gpu/vulkan/frame/arena.h"
#include "gpu/vulkan/frame/blocks.h"
#include "gpu/vulkan/frame/boom_draw.h"
#include "gpu/vulkan/frame/draw_tables.h"
#include "gpu/vulkan/frame/emission.h"
#include "gpu/vulkan/frame/exploded.h"
#include "gpu/vulkan/frame/packets.h"
#include "gpu/vulkan/hazards/hazards.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

// A guest range the GPU wrote this frame.
struct GpuWrite {
    u64 begin;
    u64 end;
    u64 sequence;
    void* writer;  // the texture whose image holds the bytes; null for buffers and copies
    u8 lazy;       // the bytes are still only in the writer's image
    u8 linearCopy; // the CPU writes them into guest memory itself
};

// The queue and fence calls of a frame; tests replace them to watch or fake the driver.
struct FrameCalls {
    std::function<VkResult(VkQueue, const VkSubmitInfo&, VkFence)> submit;
    std::function<VkResult(VkQueue, const VkBindSparseInfo&)> bindSparse;
    std::function<VkResult(VkDevice, VkFence, u64 timeoutNs)> waitFence;
    std::function<VkResult(VkDevice, VkFence)> fenceStatus;
    std::function<void(VkDevice, VkFence)> resetFence;
};
FrameCalls DriverFrameCalls();

// What the frame calls of the texture side's upkeep, each where the frame reaches it; empty until
// that side is built.
struct FrameHooks {
    std::function<void()> recycleBindless; // slots released by a retired frame become free
    std::function<void()> reap;            // objects retired two frames ago are destroyed
    std::function<void(u32 frameNumber)> maintenance; // eviction and compaction at the frame's start
    std::function<void()> afterWalk; // guest writes held back while blocks were recorded
    // The frame's GPU-write lists set up for its walk, once the last frame's writes are the previous
    // ones; on the GPU thread, before any packet is recorded.
    std::function<void()> frameStarts;
    // The frame's texture uploads, recorded in its transfer work once the staged guest bytes are
    // in the mirror.
    std::function<void(VkCommandBuffer)> uploads;
};

// What a frame set holds beside the renderer's slot objects; swapped with them.
struct FrameSetExtras {
    u32 slotIndex = 0; // selects the slot's query pools and seat pools
    Buffer readback;   // "rb": host-visible
    u32 readbackIdle = 0; // frames in a row that needed less than the buffer holds
    std::vector<Occlusion::Readback> readbacks;
    std::vector<GuestRange> writeBackRanges; // sorted and merged
    std::vector<u64> queryAddresses;
    // Queries of the slot's occlusion pool the frame used: occlusion queries from 0, predication
    // queries from 32; reset when the slot is next recorded.
    u32 occlusionQueriesUsed = 0;
    u32 predicationQueriesEnd = kFirstPredicationQuery;
    // The staging and temporary blocks of this set while another set is being recorded.
    std::vector<Buffer> stagingBlocks;
    std::vector<Buffer> stagingDeviceBlocks;
    std::vector<Buffer> tempBlocks;
    // GPU profiling of the frame: its mode (0: nothing was timed), the first query of its timing
    // range, the pair indices handed out and a record per pair.
    struct Timing {
        u32 mode = 0;
        u32 base = 0;
        u32 pairs = 0;
        std::vector<TimingRecord> records;
    } timing;
    // The glitch capture's draw probe entries, one per capture record of the slot.
    std::vector<u8> boomProbes;
};

class DrawProbes;

struct FrameRecord {
    explicit FrameRecord(BufferMaker& buffers) : buffers(buffers) { sets[1].slotIndex = 1; }
    ~FrameRecord();
    FrameRecord(const FrameRecord&) = delete;
    FrameRecord& operator=(const FrameRecord&) = delete;

    BufferMaker& buffers;
    FrameCalls calls = DriverFrameCalls();
    // A fence that has not signalled after this long is a GPU hang; waits look in slices.
    u64 fenceBoundNs = 20'000'000'000;
    u64 fenceSliceNs = 100'000'000;
    std::array<FrameSetExtras, 2> sets; // current, in flight

    bool replay = false;    // a stored frame replayed by the diagnostics
    bool frameDump = false; // serial walk, opcode counts, completion before Submit returns
    bool abandoned = false; // the frame in flight was dropped with the device
    // The submission being walked, for the look-ahead over what its walk has not reached yet;
    // empty outside the walk.
    std::span<const Segment> segments;
    std::vector<GpuWrite> currentWrites;
    std::vector<GpuWrite> previousWrites;
    std::atomic<u64> skippedDraws{0};
    u64 skippedLastFrame = 0;
    // Linear copies done in place of their dispatch, by path (Cpu, Staging, Mirror, PerRow).
    std::array<std::atomic<u64>, 4> linearCopies{};

    DrawPath defaultPath;
    std::unique_ptr<DrawPath> ownedPath; // the draw-state path, on a renderer with a device
    DrawPath* drawPath = &defaultPath;
    FrameHooks hooks;
    std::vector<const u32*> setAside;
    bool setAsideComplete = true;

    // Parallel frames: this frame's blocks, the costs carried to the next parallel frame, and
    // whether seats are recording right now.
    ParallelPlan plan;
    FrameCosts costs;
    std::vector<SeatStatistics> seatStatistics;
    std::atomic<bool> recordingBlocks{false};

    BarrierEnv barrierEnv;
    // The GPU profiler's time stamps of the frame being recorded, while its latched mode is above 0.
    TimingPairs timingPairs;
    RecordingThread gpuThread; // the GPU thread's recording context on the serial walk
    DrawTables drawTables;
    CaptureBitmaps::Bitmap captureBitmap{};
    ArenaPlan arenas;
    // While the glitch switch is on: the arenas' bytes as the frame found them, before its draws.
    std::vector<ArenaCopy> arenaCopies;
    std::vector<u8> arenaCopyBytes;
    u64 readbackMinimum = 16 * kMiB;
    // Frames in a row whose staging and temporary pools held more blocks than they took.
    u32 stagingIdle = 0;
    u32 tempIdle = 0;
    // The last retired frame's phase times (milliseconds) and the glitch findings of retired
    // frames, for the statistics and the glitch report.
    std::array<double, 4> phaseTimes{};
    std::vector<GlitchFinding> glitchFindings;
    // The per-draw probes of dumped and captured frames, made at their first use.
    std::shared_ptr<DrawProbes> probes;
};

// The renderer's frame record, made at its first use.
FrameRecord& FrameOf(Renderer::Impl& impl);

// The CPU-visible packets the last Submit set aside, in stream order, valid until the next Submit;
// `complete` false when they do not describe the frame (an INDIRECT_BUFFER, a walk that did not
// finish) and the buffers must be walked on the CPU side instead.
struct SetAsidePackets {
    std::span<const u32* const> packets;
    bool complete;
};
SetAsidePackets SetAside(Renderer::Impl& impl);

// Retires the frame in flight, if any: waits for its fence (bounded), delivers its results and
// runs its retirement work.
void WaitFrame(Renderer::Impl& impl);
// Retires the frame in flight when its fence has signalled; true when none is in flight after.
bool PollFrame(Renderer::Impl& impl);

// The guest ranges of the frame's GPU writes inside the mirror's window, merged, and their
// read-back regions packed from 0 in address order.
struct ReadbackPlan {
    std::vector<Occlusion::Readback> regions;
    std::vector<GuestRange> ranges;
    u64 total = 0;
};
ReadbackPlan PlanReadback(std::span<const GpuWrite> writes, u64 mirrorBase, u64 mirrorSize);

} // namespace Gpu
