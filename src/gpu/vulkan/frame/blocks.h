#pragma once
// Recording of a parallel frame's blocks on the seats: each seat takes the next block from a
// shared cursor, starts from the block's register snapshot and replays its packets, acting only
// on the state packets and the draws (everything else was handled by the planning walk).
#include <atomic>
#include <functional>
#include <span>
#include <vector>

#include "gpu/vulkan/frame/packets.h"
#include "gpu/vulkan/frame/parallel_walk.h"

namespace Gpu {

// What one seat recorded in a frame, for the statistics of debug mode.
struct SeatStatistics {
    u64 blocks = 0;
    u64 nanoseconds = 0;
    u64 processors = 0; // bit n: the seat ran on processor n (0 to 63)
};

// The replay of one block's packets on a seat.
class BlockReplay final : public PacketSink {
public:
    BlockReplay(Registers& regs, DrawPath& path, Reports& reports, const CpuRead& read, bool predication,
                std::span<const StreamPosition> skippedDraws)
        : regs_(regs), path_(path), reports_(reports), read_(read), predication_(predication),
          skippedDraws_(skippedDraws) {}

    void ExecutePacket(u32 opcode, const u32* body, u64 available, u64 segment, u64 dword) override;

    u64 skipped = 0; // draws dropped while replaying, added to the frame's total at the end

private:
    Registers& regs_;
    DrawPath& path_;
    Reports& reports_;
    const CpuRead& read_;
    bool predication_;
    std::span<const StreamPosition> skippedDraws_;
};

// What each seat does around its blocks; empty functions do the least.
struct SeatHooks {
    std::function<DrawPath&(u32 seat)> path;            // required
    std::function<void(u32 seat, Block&)> beginBlock;   // the seat's secondary begins
    std::function<void(u32 seat, Block&)> endBlock;     // ... ends, hazards saved
    std::function<void(u32 seat, Block&)> copyPredicate; // the block's predication copy
};

struct BlockJob {
    ParallelPlan& plan;
    std::span<const Segment> segments;
    const SeatHooks& hooks;
    Reports& reports;
    const CpuRead& read;
    bool predication = false;
    std::atomic<u64>& skippedDraws;
    std::atomic<u64> cursor{0};
    std::vector<SeatStatistics>* statistics = nullptr; // one per seat, debug mode only
};

// One seat's share of the job: takes blocks until none is left. The calling thread's registers
// are what the last block left; the caller restores them.
void RecordBlocks(BlockJob& job, u32 seat);

// The barrier the join records on the main command buffer ahead of a block.
enum class JoinBarrier : u8 { None, PixelAndCompute, Complete, WriteAfterRead, WriteAfterWrite };
struct JoinStep {
    JoinBarrier barrier = JoinBarrier::None;
    bool byRegion = false; // only for a write after write into the pass the last block left open
};

// The join's view of the hazards between blocks executed since its last barrier.
class JoinHazards {
public:
    // The barrier needed ahead of `b`; the tracked state then includes `b`.
    JoinStep Next(const Block& b);
    // A barrier of the pixel-and-compute kind recorded between blocks (the deferred texture work).
    void PixelAndComputeRecorded();

private:
    void Covered(bool complete);

    HandleList writes_;       // written by the batch, no barrier covered
    HandleList vertexUnsafe_; // covered only by pixel-and-compute barriers so far
    HandleList touched_;      // used by the batch
    const Block* openPassBlock_ = nullptr; // the last block that ended inside a pass
};

// What a draw path provides to be recorded on several seats. A parallel frame calls none of the
// path's WalkBegins and WalkEnds: the hooks and the join do that work.
class ParallelRecorder {
public:
    virtual ~ParallelRecorder() = default;
    // Before the planning walk, with what the frame's packets are read through.
    virtual void FrameBegins(const CpuRead& /*read*/) {}
    virtual PlanHooks PlanningHooks() = 0;
    virtual SeatHooks Seats() = 0;
    // Executes the recorded blocks in stream order on the frame's main command buffer, with the
    // barriers their hazards need.
    virtual void Join(std::span<Block> blocks) = 0;
};

struct RecorderPool;

struct ParallelFrame {
    Registers& regs; // the calling (GPU) thread's
    std::span<const Segment> segments;
    const CpuRead& read;
    bool predication = false;
    Reports& reports;
    std::atomic<u64>& skippedDraws;
    RecorderPool& pool;
    ParallelPlan& plan;
    FrameCosts& costs;
    std::vector<SeatStatistics>* statistics = nullptr;
    std::atomic<bool>* recording = nullptr; // true while the seats record
};

struct ParallelResult {
    std::vector<const u32*> setAside;
    bool setAsideComplete = true;
};

// The planning walk, the blocks recorded on every seat and their join. The calling thread's
// registers end as a serial walk of the stream leaves them; the costs are the next frame's.
ParallelResult PlanAndRecord(ParallelFrame& frame, ParallelRecorder& recorder);

} // namespace Gpu
