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

    std::vector<u64>* addresses_ = nullptr;
    bool cpuOpen_ = false;
    u32 slot_ = 0;
    std::unordered_map<u64, s32> predicates_;
    std::array<u8, kOcclusionQueries> state_{};
    s32 active_ = -1;
    u32 copiedMark_ = kCpuRegionQueries;
    u32 usedEnd_ = kCpuRegionQueries;
};

} // namespace Gpu
