#pragma once
// Synchronisation inside a frame: images stay in the general layout, so the only barrier is one
// global memory barrier of two kinds. Each recording thread tracks which resources were written
// and used since its last barrier, so that a barrier is recorded only where draws, dispatches and
// copies could conflict, and so that blocks recorded in parallel can be joined with the barriers
// they need.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include <vulkan/vulkan.h>

#include "orbis/common/types.h"

namespace Gpu {

// One use of a resource by a draw or dispatch, named by its Vulkan handle.
struct ResourceUse {
    u64 handle;
    u8 written;
};

// Handles in insertion order, never twice.
class HandleList {
public:
    void Add(u64 handle) {
        if (!Contains(handle)) {
            items_.push_back(handle);
        }
    }
    bool Contains(u64 handle) const {
        for (u64 h : items_) {
            if (h == handle) {
                return true;
            }
        }
        return false;
    }
    void Clear() { items_.clear(); } // keeps the capacity
    bool Empty() const { return items_.empty(); }
    const std::vector<u64>& Items() const { return items_; }

private:
    std::vector<u64> items_;
};

struct HazardState {
    HandleList passWrites;   // written by draws of the open rendering pass
    HandleList pendingWrites; // written since the last barrier, outside the open pass
    // Written since the last barrier and ordered before later attachment use by an attachment
    // barrier since: still pending for every other use.
    HandleList attachmentOrderedWrites;
    HandleList touched;       // used by draws, and read by dispatches, since the last barrier
    HandleList writesBeforeFirstBarrier;
    HandleList usesBeforeFirstBarrier;
    HandleList vertexUnsafeWrites; // covered only by pixel-and-compute barriers so far
    HandleList vertexUsesBeforeCompleteBarrier;
    bool barrierSeen = false;
    bool wantsLeadingBarrier = false;
    bool completeBarrierSeen = false;

    void Reset();
};

// What a finished block carries to the join.
struct BlockHazards {
    std::vector<u64> writesBeforeFirstBarrier;
    std::vector<u64> usesBeforeFirstBarrier;
    std::vector<u64> pendingWrites;
    std::vector<u64> touched;
    std::vector<u64> vertexUnsafeWrites;
    std::vector<u64> vertexUsesBeforeCompleteBarrier;
    bool barrierSeen = false;
    bool wantsLeadingBarrier = false;
    bool completeBarrierSeen = false;
    bool outOfPassWork = false;
};

// The driver calls the hazard side records; tests replace them to see what was recorded.
struct BarrierCalls {
    std::function<void(VkCommandBuffer, const VkDependencyInfo&)> pipelineBarrier;
    std::function<void(VkCommandBuffer)> endRendering;
    std::function<void(VkCommandBuffer, VkQueryPool, u32)> endQuery;
    std::function<void(VkCommandBuffer, VkQueryPool, u32)> writeTimestamp;
};
BarrierCalls DriverBarrierCalls();

// What every recording thread shares: switches fixed at set-up and the frame's query pools.
struct BarrierEnv {
    BarrierCalls calls = DriverBarrierCalls();
    u32 debugLevel = 0;
    bool countSites = false; // ZEPH_TEMP_BARSITES
    PFN_vkCmdEndDebugUtilsLabelEXT endLabel = nullptr;
    VkQueryPool occlusionPool = VK_NULL_HANDLE; // of the frame slot being recorded
    VkQueryPool timingPool = VK_NULL_HANDLE;
    u32 timingBase = 0;
    u32 profilingMode = 0;
};

// The rendering pass open on a thread.
struct PassState {
    bool open = false;
    s32 activeQuery = -1;
    s32 timestampPair = -1;
};

// The recording state of one thread: its command buffer, its block, its pass and its hazards.
struct RecordingThread {
    const BarrierEnv* env = nullptr;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    BlockHazards* block = nullptr; // the block recorded on a recorder seat; null on the serial walk
    PassState pass;
    HazardState hazards;
};

// The two kinds, as their masks; recorded by Barrier.
struct BarrierMasks {
    VkPipelineStageFlags2 srcStage;
    VkAccessFlags2 srcAccess;
    VkPipelineStageFlags2 dstStage;
    VkAccessFlags2 dstAccess;
};
inline constexpr BarrierMasks kCompleteBarrier{0x1F88, 0x400001500, 0x1000041F88, 0x700101F8A};
inline constexpr BarrierMasks kPixelAndComputeBarrier{0x1F80, 0x400001500, 0x1F80, 0x700001F80};

// Records one global barrier on `cmd`; the hazard lists move only when `cmd` is the thread's own.
// `siteLine` is the caller's line, for the barrier-site counts.
void Barrier(RecordingThread& t, VkCommandBuffer cmd, bool pixelAndComputeOnly, u32 siteLine = __builtin_LINE());
// Closes the open pass; with `barrier` its writes and anything pending become visible.
void EndRendering(RecordingThread& t, bool barrier);
// Whether a draw with these uses (the first `vertexUses` of its vertex stage) conflicts.
bool NeedsBarrier(const HazardState& h, std::span<const ResourceUse> uses, u64 vertexUses);
// Whether `handle` was written since the last barrier (attachment barriers aside).
bool WrittenSinceBarrier(const HazardState& h, u64 handle);
// An attachment barrier was recorded: the pending writes are ordered before later attachment use.
void AttachmentBarrierRecorded(HazardState& h);
// Whether the barrier a conflicting draw needs may leave the vertex stages out.
bool PixelAndComputeSuffices(const HazardState& h, std::span<const ResourceUse> uses, u64 vertexUses);
void NoteDrawResources(HazardState& h, std::span<const ResourceUse> uses, u64 vertexUses);
// Whether a dispatch with these uses meets the thread's writes or earlier uses since its last
// barrier: it uses something written, or writes something used.
bool DispatchConflicts(const HazardState& h, std::span<const ResourceUse> uses);
// Enters a dispatch's uses: what it writes is pending, what it reads is touched.
void NoteDispatchResources(HazardState& h, std::span<const ResourceUse> uses);
// Starts a block on a recording seat: empty hazard lists, no pass, and the command buffer the
// seat's allocator begins (null when it has none).
void BeginBlockCommands(RecordingThread& t, BlockHazards* block, const std::function<VkCommandBuffer()>& allocate);
void SaveBlockHazards(const HazardState& h, BlockHazards& out);

// Barriers recorded at debug level above 0, read and reset by the frame statistics.
extern std::atomic<u64> BarrierCount;
// Barrier counts per site key (the line, plus 100000 for the pixel-and-compute kind).
class BarrierSites {
public:
    static BarrierSites& Instance();
    void Count(u32 key);
    // The counts per key in key order, then empty.
    std::map<u32, u64> Take();

private:
    std::mutex mutex_;
    std::map<u32, u64> counts_;
};
// Prints each site's count per frame over the last `frames` frames to standard error and clears
// the table.
void ReportBarrierSites(u32 frames);

} // namespace Gpu
