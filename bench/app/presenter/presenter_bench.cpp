// How fast the presenter shows a frame that does not change, beside the cleared frame of a flip
// without a target, and how long a flip takes from the vblank hand-over to its present.
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "app/presenter/frame_queue.h"
#include "app/presenter/pacer.h"
#include "app/presenter/presentation_hooks.h"
#include "app/presenter/presenter.h"
#include "app/settings/settings.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "host/clock.h"
#include "orbis/common/log.h"
#include "bench_world.h"

namespace {

using namespace Zeph::Presenter;
using BenchPresenter::kAddress;
using BenchPresenter::World;

World& Get1280x720() {
    Zeph::Settings settings;
    settings.skip_intro = true;
    settings.vsync = 2; // immediate where offered: the bench measures the presenter, not the display
    return BenchPresenter::GetWorld(1280, 720, settings);
}

void PresentRedraws(benchmark::State& bench, u64 address) {
    World& w = Get1280x720();
    if (!w.ready) {
        bench.SkipWithError("no X display with a Vulkan surface");
        return;
    }
    for (auto _ : bench) {
        Draw(0, address, false, 0, false, {});
    }
    bench.SetItemsProcessed(bench.iterations());
}

// A redraw of the same 1280 x 720 target: acquire, sample, draw, submit, present.
void BM_PresentUnchangedFrame(benchmark::State& bench) {
    PresentRedraws(bench, kAddress);
}
BENCHMARK(BM_PresentUnchangedFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference: the same present of a flip no target covers (the cleared frame only).
void BM_PresentClearedFrame(benchmark::State& bench) {
    PresentRedraws(bench, kAddress + 0x1000);
}
BENCHMARK(BM_PresentClearedFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

// From the vblank thread's hand-over (Enqueue) to the present of that frame on the presentation
// thread.
void BM_FlipToPresent(benchmark::State& bench) {
    World& w = Get1280x720();
    if (!w.ready) {
        bench.SkipWithError("no X display with a Vulkan surface");
        return;
    }
    Pacer& pacer = *Zeph::Presenter::Get().pacer;
    StartPresentationThread();
    for (auto _ : bench) {
        const u64 before = pacer.presentCount.load();
        const s64 start = Host::SteadyNanos();
        Enqueue(kAddress, false, 0, false, {});
        while (pacer.presentCount.load() == before) {
            std::this_thread::yield();
        }
        bench.SetIterationTime(static_cast<double>(Host::SteadyNanos() - start) * 1e-9);
    }
    StopPresentationThread();
    Start(Zeph::Presenter::Get().pacer, Zeph::Presenter::Get().fifoImageFence != VK_NULL_HANDLE);
}
BENCHMARK(BM_FlipToPresent)->Unit(benchmark::kMicrosecond)->UseManualTime();

} // namespace
