#pragma once
// Occlusion queries of a frame: CPU-region queries (indices 0 to 31) whose counts the CPU reads
// back into the game's result blocks, and predication queries (32 to 4,095) whose results later
// draws are predicated on. A predication query is allotted at its begin event and begun by the
// next draw, so that it counts only that draw's samples and those after it. Its result is copied
// for conditional rendering only once it was begun and ended: copying a query that is still open
// or was never begun would wait on the GPU for ever.
#include <array>
#include <functional>
#include <unordered_map>
#include <vector>

#include <vulkan/vulkan.h>

#include "gpu/vulkan/frame/registers.h"
#include "gpu/vulkan/hazards/hazards.h"

namespace Gpu {

inline constexpr u32 kCpuRegionQueries = 32;
inline constexpr u32 kOcclusionQueries = 4096;
inline constexpr u64 kOcclusionRegionSize = 8192;
inline constexpr const char* kUnendedPredicate = "predicated draw on a query not yet ended drawn unconditionally";

// The query calls; tests replace them to see what was recorded.
struct QueryCalls {
    std::function<void(VkCommandBuffer, VkQueryPool, u32 query, VkQueryControlFlags)> beginQuery;
    std::function<void(VkCommandBuffer, VkQueryPool, u32 first, u32 count, VkBuffer, u64 offset)> copyResults;
};
QueryCalls DriverQueryCalls();

// Where a predicated draw reads its result; `predicated` false: drawn unconditionally.
struct Predicate {
    bool predicated = false;
    u64 offset = 0; // into the predication buffer
};

// Predication query indices [first, end).
struct QueryRange {
    u32 first = 0;
    u32 end = 0;
};

class FrameQueries {
public:
    // The frame's start: no query open, nothing allotted. `addresses` receives the guest address
    // of each CPU-region query in index order.
    void StartFrame(std::vector<u64>* addresses, u32 slotIndex);
    // The end of the walk: an open CPU-region query is ended.
    void EndWalk(RecordingThread& t);

    bool InRegion(u64 address) const {
        return regionStart != 0 && address >= regionStart && address - regionStart < kOcclusionRegionSize;
    }
    // Begin (bit 3 clear) or end of a CPU-region query; the open pass is ended first.
    void OcclusionEvent(RecordingThread& t, u64 address);
    // Begin or end of a predication query; `record` false on a thread that only allots.
    void PredicationEvent(RecordingThread& t, Registers& r, u32 low, u32 high, bool record);
    // Ends the active predication query.
    void EndActiveQuery(RecordingThread& t);
    // Begins the pending predication query, if any, for the draw being recorded.
    void BeginPendingQuery(RecordingThread& t, Registers& r);
    // Before a draw: copies the results of the ended queries not yet copied when the draw's
    // predicate is one of them.
    void CopyForPredicate(RecordingThread& t, Registers& r);
    // The draw's predicate; a query that has not ended is noted once through `note`.
    Predicate PredicateOf(RecordingThread& t, const Registers& r);

    // The planning walk of a frame recorded on seats (GPU thread): it keeps, in stream order, what
    // the seats will do with the predication queries of parallel blocks, so that only queries
    // certain to have ended by a block's start are copied there.
    // A begin or end event that a seat replays.
    void PlanEvent(RecordingThread& t, Registers& r, u32 low, u32 high);
    // A draw a seat records: it begins the pending query.
    void PlanSeatDraw(RecordingThread& t, Registers& r);
    // A parallel block ends: the query it holds open ends with it. Answers the query the seat must
    // begin and end at the block's end should it still hold it pending (its draws were dropped),
    // else -1.
    s32 PlanBlockEnd(RecordingThread& t);
    // The copies that parallel block `block`, which the draw starts, makes for the draw's
    // predicate; empty when it needs none.
    QueryRange PlanCopy(RecordingThread& t, const Registers& r, u32 block);
    // The block whose command buffer the GPU thread's copies are recorded in.
    u32 copyBlock = 0;

    // A seat's side. At a block's start: predicates are read from `frame` as its planning left
    // them for block `block`.
    void StartBlock(const FrameQueries* frame, u32 block);
    // The copies of `range` the planning walk gave block `block`, recorded on `t`.
    void RecordBlockCopies(RecordingThread& t, QueryRange range, u32 block) const;
    // At a block's end: query `q`, still pending, is begun and ended.
    void EndPending(RecordingThread& t, Registers& r, s32 q);

    // The end of the predication indices used this frame, for their reset.
    u32 PredicationEnd() const { return usedEnd_; }
    u32 CpuQueries() const { return addresses_ != nullptr ? static_cast<u32>(addresses_->size()) : 0; }
    bool CpuQueryOpen() const { return cpuOpen_; }

    u64 regionStart = 0; // the frame's occlusion-result region; 0: none
    VkQueryPool pool = VK_NULL_HANDLE;
    VkBuffer predicationBuffer = VK_NULL_HANDLE;
    QueryCalls calls = DriverQueryCalls();
    std::function<void(const char*)> note;

private:
    enum State : u8 { Free, Allotted, Begun, Ended, Copied };
    void Sync(const RecordingThread& t);
    bool Begin(RecordingThread& t, s32 query);
    void Allot(Registers& r, u32 low, u32 high, bool map);
    // Marks the ended queries below `end` not yet copied as copied in `block`; calls `run` for
    // each run of them.
    template <typename Run>
    void MarkCopies(u32 end, u32 block, Run run);
    void EndSeatOpen();
    // The predicate of `r` from the planning's record: the query its address was given last
    // before the draw, when it was copied by block `block`.
    Predicate PlannedPredicate(const Registers& r, u32 block) const;

    std::vector<u64>* addresses_ = nullptr;
    bool cpuOpen_ = false;
    u32 slot_ = 0;
    std::unordered_map<u64, s32> predicates_;
    std::vector<std::pair<u64, s32>> assignments_; // (key, query) in the order queries were given
    std::array<u8, kOcclusionQueries> state_{};
    std::array<u32, kOcclusionQueries> copiedIn_{}; // block + 1 whose start (or draw) copied it; 0: none
    s32 seatOpen_ = -1; // begun by a seat's draw in the current parallel block
    const FrameQueries* frame_ = nullptr; // a seat's: the planning's record
    u32 block_ = 0;
    s32 active_ = -1;
    u32 copiedMark_ = kCpuRegionQueries;
    u32 usedEnd_ = kCpuRegionQueries;
};

} // namespace Gpu
