#pragma once
// The load trace: after each submission, the renderer's lists of what the GPU read of guest memory
// and how those bytes reached it become raw log lines: draws whose vertex positions exploded (with
// the loads their vertex stage made, compared with guest memory now), reads of frame memory the
// submission did not offer or the renderer never staged, 512-byte blocks that changed while they
// were copied, and every 256 submissions how much of the offer the GPU really reads. Reports of
// faults that repeat every frame are throttled. GPU thread only.
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/gpu_thread/bridge/load_lists.h"

namespace Zeph::GpuThread {
struct FrameDebug;
}

namespace Zeph::LoadTrace {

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
