/*
 * Copies the shader cache's counters into the splash's board as a stage begins, then tells an
 * optional observer, on the same thread.
 */
#include "gpu/aot/build_progress.h"

#include "gpu/cache/shader_cache.h"

namespace Gpu::Aot {

namespace {
// Not guarded by a lock, so it must not be replaced while a build publishes.
std::function<void(std::uint32_t)> g_observer;
void Publish(std::uint32_t stage, const Zeph::Splash::CounterSnapshot& counters) {
    Zeph::Splash::PublishStage(stage, counters);
    if (g_observer) {
        g_observer(stage);
    }
}
} // namespace

void PublishStage(std::uint32_t stage, ShaderCache& cache) {
    ShaderCache::Progress& p = cache.progress();
    Zeph::Splash::CounterSnapshot c;
    // The loads are relaxed and separate, so counters that move meanwhile may come from slightly
    // different moments.
    c.compilesDone = p.shaders_finished.load(std::memory_order_relaxed);
    c.compilesQueued = p.shaders_requested.load(std::memory_order_relaxed);
    c.pipelinesDone = p.pipelines_finished.load(std::memory_order_relaxed);
    c.pipelinesQueued = p.pipelines_requested.load(std::memory_order_relaxed);
    c.compilesDone64 = p.shaders_finished64.load(std::memory_order_relaxed);
    c.compilesQueued64 = p.shaders_requested64.load(std::memory_order_relaxed);
    Publish(stage, c);
}

// The final stage carries zeroed counters and needs no cache.
void PublishFinished() { Publish(kStageFinished, {}); }

void SetStageObserver(std::function<void(std::uint32_t)> observer) { g_observer = std::move(observer); }

} // namespace Gpu::Aot
