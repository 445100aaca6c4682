#pragma once
// The start-up splash's board: values the shader build, the presenter, the file layer and the
// game-menu hook write and the splash reads, each one atomic word.
#include <atomic>

#include "orbis/common/types.h"

namespace Zeph::Splash {

// The shader cache's compile counters as the build saw them when it entered a stage.
struct CounterSnapshot {
    u32 compilesDone = 0;
    u32 compilesQueued = 0;
    u32 pipelinesDone = 0;
    u32 pipelinesQueued = 0;
    u64 compilesDone64 = 0;
    u64 compilesQueued64 = 0;
};

// The same fields, each written on its own by the build before it publishes the stage.
struct AtomicSnapshot {
    std::atomic<u32> compilesDone{0};
    std::atomic<u32> compilesQueued{0};
    std::atomic<u32> pipelinesDone{0};
    std::atomic<u32> pipelinesQueued{0};
    std::atomic<u64> compilesDone64{0};
    std::atomic<u64> compilesQueued64{0};

    CounterSnapshot Load() const;
    void Store(const CounterSnapshot& s);
};

inline constexpr u32 kBuildOver = 7;
inline constexpr u32 kStageCount = 7;

// 0 undecided, 1 the splash is up, 2 it is over or never came.
extern std::atomic<u32> ShowState;
// The presenter watches for the first game frame with content while this is set.
extern std::atomic<bool> ProbeArmed;
// Steady nanoseconds of that frame; 0 until then, set once.
extern std::atomic<s64> FirstContentTime;
extern std::atomic<bool> MenuReached;
// 0 to 6 while the build runs, kBuildOver once it is over.
extern std::atomic<u32> BuildStage;
// Entry s: the counters when the build entered stage s; entry 0 stays zero.
extern AtomicSnapshot StageBaselines[kStageCount];
// The build has a pipeline stage, so its finalizing stage is the sixth.
extern std::atomic<bool> PipelineStageIncluded;

// The build's order: the baseline first, then the stage.
void PublishStage(u32 stage, const CounterSnapshot& counters);
// Sets FirstContentTime unless it is set already.
void NoteFirstContent(s64 now);

// Tests: every value back to zero.
void ResetForTest();

} // namespace Zeph::Splash
