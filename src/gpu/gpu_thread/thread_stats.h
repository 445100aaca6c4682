#pragma once
// The GPU thread's statistics at a debug level: a window of jobs whose times are summed, written
// once a second as three raw log lines of per-frame figures with the counters of the other sides
// (the renderer, the vblank thread, the frame loop's waits for captures), which are taken and
// zeroed as they are printed.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "orbis/common/types.h"

namespace Gpu {
class FrameBackend;
}

namespace Zeph::GpuThread {

// What one job adds to the window.
struct JobFigures {
    double renderMs = 0;   // the backend's part of the job
    double recordMs = 0;   // of it, until the submission was captured
    double processMs = 0;  // the CPU-visible packets
    double pageMs = 0;     // the backend's page tracking and uploads
    double segmentsMs = 0; // its copy of the command buffers
    double waitMs = 0;     // blocked waits on memory
    u64 waits = 0;
    // The last blocked wait: its address, compare function, reference and the value it saw last.
    u64 waitAddress = 0;
    u32 waitFunction = 0;
    u32 waitReference = 0;
    u32 waitValue = 0;
    bool late = false; // a newer submission had been numbered when the job started
};

// Counters of the other sides that the lines show; start-up sets them.
struct StatisticsSources {
    // Vblank ticks and flips since the last call.
    std::function<std::pair<u64, u64>()> takeVblankCounters;
};
void SetStatisticsSources(StatisticsSources sources);

class StatisticsWindow {
public:
    explicit StatisticsWindow(s64 startNs) : start_(startNs) {}
    void AddIdle(double ms) { idleMs_ += ms; }
    void AddJob(const JobFigures& job);
    // The lines once a second has passed since the window start and a job was counted, the third
    // only when a renderer stands behind `backend`; the window then starts over at `nowNs`. Empty
    // before.
    std::vector<std::string> Take(s64 nowNs, Gpu::FrameBackend& backend);

private:
    s64 start_;
    u64 frames_ = 0;
    double idleMs_ = 0;
    JobFigures sum_;
    u64 late_ = 0;
};

// The window of the calling GPU thread: null off one and at debug level 0.
StatisticsWindow* ThreadStatistics();
void SetThreadStatistics(StatisticsWindow* window);

} // namespace Zeph::GpuThread
