// CPU time of one UI frame of the controls screen's Controls tab at 1920 x 1080, beside one frame
// of the UI library's own demo window at the same size.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "app/controls_ui/controls_ui.h"
#include "input/bindings.h"
#include "support/overlay_frames.h"
#include "support/temp_dir.h"
#include "ui/overlay.h"

namespace {

using namespace Zeph;

void BM_ControlsTabFrame(benchmark::State& state) {
    TestSupport::TempDir dir;
    Input::ConfigureBindings({dir.path(), false, "CUSA00000", nullptr});
    TestSupport::OverlayFrames ui(&TestSupport::HeadlessFrame1080);
    ControlsUi::Open(1, false);
    for (int i = 0; i < 5; ++i) {
        Overlay::DrawFrame();
    }
    for (auto _ : state) {
        Overlay::DrawFrame();
    }
    ControlsUi::TheScreen().closeRequested = 1;
    Overlay::DrawFrame();
    Overlay::DrawFrame();
    Input::ConfigureBindings({});
}
BENCHMARK(BM_ControlsTabFrame)->Unit(benchmark::kMicrosecond);

void BM_DemoWindowFrame(benchmark::State& state) {
    TestSupport::OverlayFrames ui(&TestSupport::HeadlessFrame1080);
    TestSupport::DemoWindowLayer demo(1920, 1080);
    Overlay::AddLayer(&demo);
    for (int i = 0; i < 5; ++i) {
        Overlay::DrawFrame();
    }
    for (auto _ : state) {
        Overlay::DrawFrame();
    }
    Overlay::RemoveLayer(&demo);
    Overlay::DrawFrame();
}
BENCHMARK(BM_DemoWindowFrame)->Unit(benchmark::kMicrosecond);

} // namespace
