#pragma once
// The load trace: after each submission, the renderer's lists of what the GPU read of guest memory
// and how those bytes reached it become raw log lines: draws whose vertex positions exploded (with
// the loads their vertex stage made, compared with guest memory now), reads of frame memory the
// submission did not offer or the renderer never staged, 512-byte blocks that changed while they
// were copied, and every 256 submissions how much of the offer the GPU really reads. Reports of
// faults that repeat every frame are throttled. GPU thread only.
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/gpu_thread/submit.h"
#include "orbis/common/types.h"

namespace Zeph::GpuThread {
struct FrameDebug;
}

namespace Zeph::LoadTrace {

using Range = GpuThread::GuestRange;

// A draw whose vertex stage exported exploded positions, found when its frame completed.
struct ExplodedDraw {
    u64 key = 0;      // the same draw has the same key in every frame
    std::string text; // the report line, logged as it is
    // Six words per traced load: pc, guest address / 4, value read, writers (bit 2: the frame's
    // upload covered the dword, bit 3: the next frame's did), upload value, next upload value.
    std::vector<u32> loads;
};
inline constexpr u32 kLoadWords = 6;

// A guest range a draw read, with the draw's vertex program.
struct DrawRead {
    u64 begin = 0;
    u64 end = 0; // exclusive
    u64 vs = 0;
    auto operator<=>(const DrawRead&) const = default;
};

// A block whose guest bytes differed from its copy right after the copy.
struct TornSnapshot {
    u64 block = 0;
    // The first draw read that covers the change, written by the trace.
    u64 vs = 0;
    u64 begin = 0;
    u64 end = 0;
    u32 size = 512;
    u32 firstChanged = 0; // offsets in the block
    u32 lastChanged = 0;
    u32 changedBytes = 0;
    u32 coveringReads = 0; // written by the trace
};

// The trace's state across calls: one per process in a run, one per test.
class Trace {
public:
    // Reads and empties the frame's load-trace lists. `regions` are the frame memory's whole
    // areas, `offer` the parts of them the submission copies for the GPU.
    void Analyze(GpuThread::FrameDebug& frame, std::span<const Range> regions, std::span<const Range> offer);

private:
    struct Streak {
        u64 lastFrame = 0;
        u32 streak = 0;
    };
    struct OfferStatistics {
        u64 offered = 0;
        u64 read = 0;
        u64 blocks = 0;
        u64 pages = 0;
        u64 outside = 0;
    };
    void ReportExploded(GpuThread::FrameDebug& frame, std::span<const Range> regions);
    void ReportStaleReads(const GpuThread::FrameDebug& frame, std::span<const Range> regions,
                          std::span<const Range> offer);
    void ReportTorn(GpuThread::FrameDebug& frame);
    void CountOffer(GpuThread::FrameDebug& frame, std::span<const Range> regions, std::span<const Range> offer);

    std::unordered_set<u64> keysThisFrame_;
    std::unordered_set<u64> keysLastFrame_;
    std::unordered_map<u64, u32> appearances_;
    std::map<u64, Streak> staleHistory_;
    std::map<u64, u32> tornPages_;
    std::map<u64, OfferStatistics> offerStatistics_; // by region size
    u32 statisticsWindow_ = 0;
    std::vector<Range> previousOffer_;
    std::vector<Range> mergedOffer_; // this call's offer, merged
};

// The process's trace, made on first use.
Trace& ProcessTrace();

// Pure helpers, for the trace and its tests: `ranges` sorted by begin and joined where they touch
// or overlap; the bytes of a merged list inside [begin, end).
void Merge(std::vector<Range>& ranges);
u64 CoveredLength(std::span<const Range> merged, u64 begin, u64 end);

} // namespace Zeph::LoadTrace
