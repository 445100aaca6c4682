// CPU time of one UI frame at 1920 x 1080 of the trophies browser (35 rows with their badges) and
// of the splash's progress panel at stage 4, each beside one frame of the UI library's own demo
// window at the same size.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "app/overlay_screens/splash.h"
#include "app/overlay_screens/trophies_ui.h"
#include "orbis/core/file_sys/fs.h"
#include "support/overlay_frames.h"
#include "support/temp_dir.h"
#include "support/trophy_package.h"
#include "ui/overlay.h"

namespace {

using namespace Zeph;

void BM_TrophiesBrowserFrame(benchmark::State& state) {
    TestSupport::TempDir game;
    TestSupport::WriteTrophyPackage(game.path());
    Core::FileSys::GetMountTable().Mount(game.path(), "/app0", true);
    // A third of the trophies unlocked, so every row state is drawn.
    TrophiesUi::SetUnlockMaskSource([]() -> u64 { return 0x249249249ull; });
    TestSupport::OverlayFrames ui(&TestSupport::HeadlessFrame1080);
    TrophiesUi::OpenBrowserForTest();
    for (int i = 0; i < 5; ++i) {
        ui.Frame();
    }
    for (auto _ : state) {
        ui.Frame();
    }
    TrophiesUi::TheBrowser().closing = true;
    ui.Frame();
    ui.Frame();
    Core::FileSys::GetMountTable().Unmount("/app0");
}
BENCHMARK(BM_TrophiesBrowserFrame)->Unit(benchmark::kMicrosecond);

void BM_SplashStage4Frame(benchmark::State& state) {
    TestSupport::TempDir game;
    TestSupport::WriteSplashPicture(game.path(), "pic0.png", 320, 180, 90, 40, 30);
    Splash::SetCacheSourceForTest({[] { return true; },
                            [] { return Splash::CounterSnapshot{420, 1300, 0, 0, 420, 1300}; }});
    Splash::PublishStage(4, {});
    TestSupport::OverlayFrames ui(&TestSupport::HeadlessFrame1080);
    Splash::Create({game.path(), false, nullptr});
    for (int i = 0; i < 5; ++i) {
        ui.Frame();
    }
    for (auto _ : state) {
        ui.Frame();
    }
    Splash::MenuReached = true;
    ui.Frame();
    Splash::SetCacheSourceForTest({});
    Splash::ResetForTest();
}
BENCHMARK(BM_SplashStage4Frame)->Unit(benchmark::kMicrosecond);

void BM_DemoWindowFrame(benchmark::State& state) {
    TestSupport::OverlayFrames ui(&TestSupport::HeadlessFrame1080);
    TestSupport::DemoWindowLayer demo(1920, 1080);
    Overlay::AddLayer(&demo);
    for (int i = 0; i < 5; ++i) {
        ui.Frame();
    }
    for (auto _ : state) {
        ui.Frame();
    }
    Overlay::RemoveLayer(&demo);
    ui.Frame();
}
BENCHMARK(BM_DemoWindowFrame)->Unit(benchmark::kMicrosecond);

} // namespace
