// Each presentation filter's cost per frame: a 1280 x 720 target redrawn into a 1920 x 1080
// window through one filter setting, beside the plain bilinear draw of the same frame.
#include <benchmark/benchmark.h>

#include "bench_world.h"

namespace {

using namespace Zeph::Presenter;

struct FilterSetting {
    const char* name;
    s32 antiAliasing;
    s32 scalingFilter;
};
constexpr FilterSetting kSettings[] = {
    {"bilinear", 0, 0}, {"FAAA", 2, 0}, {"CMAA2", 1, 0}, {"FSR 1", 0, 1},
};

void BM_FilteredFrame(benchmark::State& bench) {
    const FilterSetting& setting = kSettings[bench.range(0)];
    Zeph::Settings settings;
    settings.skip_intro = true;
    settings.vsync = 2;
    BenchPresenter::World& w = BenchPresenter::GetWorld(1920, 1080, settings);
    if (!w.ready) {
        bench.SkipWithError("no X display with a Vulkan surface");
        return;
    }
    settings.anti_aliasing = setting.antiAliasing;
    settings.scaling_filter = setting.scalingFilter;
    BenchPresenter::Resetup(w, settings);
    bench.SetLabel(setting.name);
    for (auto _ : bench) {
        Draw(0, BenchPresenter::kAddress, false, 0, false, {});
    }
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_FilteredFrame)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
