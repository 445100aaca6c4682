#pragma once
// The progress board of the ahead-of-time build, written by the build's thread and read by the
// start-up splash at any time without a lock. Each stage's slot is filled before its stage word is
// stored (release), so a reader that loads the word (acquire) and then the slot sees that stage's
// starting counters; a reader re-reads the word to catch a stage change in between.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

namespace Gpu {
class ShaderCache;
}

namespace Gpu::Aot {

// The shader cache's six progress counters at the start of a stage.
struct CounterSnapshot {
    std::atomic<std::uint32_t> shadersDone{0};
    std::atomic<std::uint32_t> shadersQueued{0};
    std::atomic<std::uint32_t> pipelinesDone{0};
    std::atomic<std::uint32_t> pipelinesQueued{0};
    std::atomic<std::uint64_t> doneWeight{0};
    std::atomic<std::uint64_t> queuedWeight{0};
};

// 1 program catalog, 2 recipe shaders, 3 contract, 4 contract shaders, 5 pipelines (only when
// the build makes pipelines), 6 finishing, 7 over; 0 before the first build.
inline constexpr std::uint32_t kStageFinished = 7;
extern std::atomic<std::uint32_t> BuildStage;
// Slot n holds the counters as stage n began; slot 0 stays zero.
extern std::array<CounterSnapshot, 7> StageStart;
// The build has a pipeline stage (the renderer does not use shader objects).
extern std::atomic<bool> BuildsPipelines;

// Copies the cache's counters into slot `stage`, then stores `stage` into BuildStage.
void PublishStage(std::uint32_t stage, ShaderCache& cache);
// Stores 7: the build is over.
void PublishFinished();
// Called with every stage word as it is stored (tests); set it while no build runs.
void SetStageObserver(std::function<void(std::uint32_t stage)> observer);

} // namespace Gpu::Aot
