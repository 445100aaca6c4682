#pragma once
// The planning walk of a frame recorded on several seats: it keeps the register state as the
// serial walk does, records on the GPU thread the draws that must stay in stream order (serial
// blocks), and cuts the remaining draws into blocks of about equal measured cost, preferably
// where the render target changes, each with a snapshot of the registers at its first packet.
#include <atomic>
#include <functional>
#include <span>
#include <vector>

#include <vulkan/vulkan.h>

#include "gpu/vulkan/frame/registers.h"
#include "gpu/vulkan/hazards/hazards.h"

namespace Gpu {

struct Reports;

// The part of the register state a block starts from; the rest of `sh` and `uconfig` is not
// read by draws recorded out of order.
struct BlockRegisters {
    std::array<u32, kRegisterFileSize> context{};
    std::array<u32, 8> colourTags{};
    u32 depthTag = 0;
    u32 indexSize = 2;
    u32 numInstances = 0;
    s32 queryCounter = kFirstPredicationQuery;
    s32 pendingQuery = -1;
    u64 indexBase = 0;
    u64 predicateAddress = 0;
    std::array<u32, 20> pixelSh{};  // SH 0x08-0x1B: pixel program and its user data
    std::array<u32, 20> vertexSh{}; // SH 0x48-0x5B: vertex program and its user data
    u32 primitiveType = 0;          // uconfig 0x242
};
void CaptureBlockRegisters(const Registers& r, BlockRegisters& out);
void RestoreBlockRegisters(const BlockRegisters& in, Registers& r);

struct Block {
    StreamPosition start;
    StreamPosition end; // the next block's start; the stream's end for the last one
    u32 ordinal = 0;    // among the parallel blocks: selects the snapshot
    u64 pendingWritesAtStart = 0;
    u64 draws = 0;
    bool serial = false;
    u64 firstDraw = 0; // parallel-draw counter at the block's first draw
    s32 predicateFirst = 0;
    s32 predicateEnd = 0; // queries to copy before the first draw; empty when equal
    // The predication query the seat begins and ends at the block's end when it still holds it
    // pending (the draws that were to begin it were dropped); -1: none.
    s32 endPendingQuery = -1;
    double recordMicros = 0;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> earlierCommandBuffers;
    BlockHazards hazards;
    bool endedInPass = false;
    // The attachments (depth, then eight colour views) of the first pass begun in the block and
    // of the pass open at its end.
    bool firstPassBegun = false;
    std::array<u64, 9> firstPass{};
    std::array<u64, 9> openPass{};
};

// Measured recording cost per draw, by the index of the first parallel draw it applies from.
struct CostEntry {
    u64 firstDraw = 0;
    double microsPerDraw = 0;
};
struct FrameCosts {
    std::vector<CostEntry> table;
    double previousFrameCost = 0; // microseconds
};
// The cost a block aims at: four blocks per seat of the last parallel frame but never under half
// a millisecond of recording, else 64 draws.
double BlockTarget(const FrameCosts& costs, u32 seats);
// The next frame's costs from this frame's recorded blocks.
void UpdateCosts(FrameCosts& costs, std::span<const Block> blocks);

// A draw to a linear colour target must be recorded in stream order.
bool DrawsToLinearTarget(const Registers& r);
// The key of the current vertex and pixel program pair.
u64 ProgramPairKey(const Registers& r);
// Colour target 0 and the depth target of the current state.
u64 DrawTargetKey(const Registers& r);

struct PredicateRange {
    s32 first = 0;
    s32 end = 0;
    bool Empty() const { return first == end; }
};

// What the planning walk asks of the frame's recording; empty functions do the least.
struct PlanHooks {
    std::function<bool()> skipDraw;                    // the skip test
    std::function<void(Registers&)> prepareDraw;       // depth and stencil preparation
    // For a parallel draw: the predication results the block it starts copies first.
    std::function<PredicateRange(const Registers&)> predicateRange;
    std::function<void(Registers&)> parallelDraw; // a draw a seat records (it begins the pending query)
    std::function<void(Block&)> endParallel;      // a parallel block ends
    std::function<bool()> occlusionOpen;
    std::function<bool(u64 key)> writesBack;           // the program pair wrote buffers on a seat before
    std::function<u64()> pendingWrites;
    std::function<void(Block&)> beginSerial;           // a serial block's command buffer begins
    std::function<void(Block&)> endSerial;             // ... and ends
    std::function<void(Registers&)> copyPredicate;     // a serial draw's predication copy
    // A draw (or dispatch, opcode 0x15) recorded on the GPU thread; null when recorded.
    std::function<const char*(u32 opcode, const u32* body, u64 available)> serialDraw;
    std::function<bool(u64 address)> inOcclusionRegion;
    std::function<void(u64 address)> occlusionEvent;
    std::function<void(u32 low, u32 high, bool record)> predicationEvent;
};

struct ParallelPlan {
    std::vector<Block> blocks;
    std::vector<BlockRegisters> snapshots; // by ordinal
    std::vector<StreamPosition> skippedDraws; // in stream order
    u64 parallelDraws = 0;
    void Clear();
};

class PlanningWalk final : public PacketSink {
public:
    PlanningWalk(Registers& regs, ParallelPlan& plan, const PlanHooks& hooks, Reports& reports, double target,
                 const FrameCosts& costs, StreamPosition streamEnd, bool predication, std::atomic<u64>& skipped);

    void ExecutePacket(u32 opcode, const u32* body, u64 available, u64 segment, u64 dword) override;
    // After the walk: the last serial block is finished.
    void Finish();

    std::vector<const u32*> setAside; // as the serial walk sets them aside
    bool setAsideComplete = true;

private:
    void BeginBlock(StreamPosition at, bool serial);
    void EnsureSerial(StreamPosition at);
    void RunSerial(u32 opcode, const u32* body, u64 available, StreamPosition at, bool predicate);
    void PlanDraw(u32 opcode, const u32* body, u64 available, StreamPosition at);
    void Skip(const char* reason);

    Registers& regs_;
    ParallelPlan& plan_;
    const PlanHooks& hooks_;
    Reports& reports_;
    const FrameCosts& costs_;
    double target_;
    StreamPosition streamEnd_;
    bool predication_;
    std::atomic<u64>& skipped_;
    double accumulated_ = 0;
    size_t costIndex_ = 0;
    u64 previousKey_ = ~0ull;
    u32 nextOrdinal_ = 0;
    bool serialOpen_ = false;
};

} // namespace Gpu
