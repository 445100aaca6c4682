/*
 * Holds the splash's shared state and the operations on it that need more than a plain store.
 * PublishStage fills a stage's baseline through AtomicSnapshot::Store and then moves BuildStage
 * with release order, so a reader that acquires the new stage also finds its counters.
 */
#include "orbis/common/splash_board.h"

namespace Zeph::Splash {

std::atomic<u32> ShowState{0};
std::atomic<bool> ProbeArmed{false};
std::atomic<s64> FirstContentTime{0};
std::atomic<bool> MenuReached{false};
std::atomic<u32> BuildStage{0};
AtomicSnapshot StageBaselines[kStageCount];
std::atomic<bool> PipelineStageIncluded{false};

// Fields are loaded one by one: a Load that overlaps a Store can mix old and new counters.
CounterSnapshot AtomicSnapshot::Load() const {
    CounterSnapshot s;
    s.compilesDone = compilesDone.load(std::memory_order_acquire);
    s.compilesQueued = compilesQueued.load(std::memory_order_acquire);
    s.pipelinesDone = pipelinesDone.load(std::memory_order_acquire);
    s.pipelinesQueued = pipelinesQueued.load(std::memory_order_acquire);
    s.compilesDone64 = compilesDone64.load(std::memory_order_acquire);
    s.compilesQueued64 = compilesQueued64.load(std::memory_order_acquire);
    return s;
}

void AtomicSnapshot::Store(const CounterSnapshot& s) {
    compilesDone.store(s.compilesDone, std::memory_order_release);
    compilesQueued.store(s.compilesQueued, std::memory_order_release);
    pipelinesDone.store(s.pipelinesDone, std::memory_order_release);
    pipelinesQueued.store(s.pipelinesQueued, std::memory_order_release);
    compilesDone64.store(s.compilesDone64, std::memory_order_release);
    compilesQueued64.store(s.compilesQueued64, std::memory_order_release);
}

void PublishStage(u32 stage, const CounterSnapshot& counters) {
    // Stage 0 keeps its zero baseline, and kBuildOver (7) has no entry: the array ends at index 6.
    if (stage > 0 && stage < kStageCount) {
        StageBaselines[stage].Store(counters);
    }
    BuildStage.store(stage, std::memory_order_release);
}

void NoteFirstContent(s64 now) {
    s64 none = 0;
    // Succeeds only while the value is 0: after a call with 500, one with 700 changes nothing.
    FirstContentTime.compare_exchange_strong(none, now);
}

void ResetForTest() {
    ShowState = 0;
    ProbeArmed = false;
    FirstContentTime = 0;
    MenuReached = false;
    BuildStage = 0;
    for (AtomicSnapshot& s : StageBaselines) {
        s.Store({});
    }
    PipelineStageIncluded = false;
}

} // namespace Zeph::Splash
