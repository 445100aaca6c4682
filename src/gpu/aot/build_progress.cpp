#include "gpu/aot/build_progress.h"

#include "gpu/cache/shader_cache.h"

namespace Gpu::Aot {

std::atomic<std::uint32_t> BuildStage{0};
std::array<CounterSnapshot, 7> StageStart;
std::atomic<bool> BuildsPipelines{false};

namespace {
std::function<void(std::uint32_t)> g_observer;
void Store(std::uint32_t stage) {
    BuildStage.store(stage, std::memory_order_release);
    if (g_observer) {
        g_observer(stage);
    }
}
} // namespace

void PublishStage(std::uint32_t stage, ShaderCache& cache) {
    ShaderCache::Progress& p = cache.progress();
    CounterSnapshot& slot = StageStart[stage];
    slot.shadersDone.store(p.shaders_finished.load(), std::memory_order_relaxed);
    slot.shadersQueued.store(p.shaders_requested.load(), std::memory_order_relaxed);
    slot.pipelinesDone.store(p.pipelines_finished.load(), std::memory_order_relaxed);
    slot.pipelinesQueued.store(p.pipelines_requested.load(), std::memory_order_relaxed);
    slot.doneWeight.store(p.shaders_finished64.load(), std::memory_order_relaxed);
    slot.queuedWeight.store(p.shaders_requested64.load(), std::memory_order_relaxed);
    Store(stage);
}

void PublishFinished() { Store(kStageFinished); }

void SetStageObserver(std::function<void(std::uint32_t)> observer) { g_observer = std::move(observer); }

} // namespace Gpu::Aot
