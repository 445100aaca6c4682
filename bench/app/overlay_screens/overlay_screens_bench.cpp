// CPU time of one UI frame at 1920 x 1080 of the trophies browser (35 rows with their badges) and
// of the splash's progress panel at stage 4, each beside one frame of the UI library's own demo
// window at the same size.
#include <cfloat>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "app/overlay_screens/splash.h"
#include "app/overlay_screens/trophies_ui.h"
#include "orbis/core/file_sys/fs.h"
#include "support/overlay_frames.h"
#include "support/temp_dir.h"
#include "support/trophy_package.h"
#include "ui/overlay.h"
#include "ui/texture.h"

namespace {

using namespace Zeph;

void Frame1080() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {1920, 1080};
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = {-FLT_MAX, -FLT_MAX};
}

// Makes every image ready at once, as a renderer would, so the badges are drawn.
class ReadyTextures final : public Overlay::TextureBackend {
public:
    void Create(Overlay::TextureData& data) override { data.backend_id = ++next_; }
    void Destroy(Overlay::TextureData&) override {}

private:
    u64 next_ = 0;
};

struct UiContext {
    UiContext() { TestSupport::StartOverlayFrames(&Frame1080, true); }
    ~UiContext() {
        Overlay::ResetForTest();
        ImGui::DestroyContext();
    }
    void Frame() {
        Overlay::DrawFrame();
        Overlay::UpdateTextures(textures);
    }
    ReadyTextures textures;
};

void BM_TrophiesBrowserFrame(benchmark::State& state) {
    TestSupport::TempDir game;
    TestSupport::WriteTrophyPackage(game.path());
    Core::FileSys::GetMountTable().Mount(game.path(), "/app0", true);
    // A third of the trophies unlocked, so every row state is drawn.
    TrophiesUi::SetUnlockMaskSource([]() -> u64 { return 0x249249249ull; });
    UiContext ui;
    TrophiesUi::OpenBrowser();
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
    Splash::SetCacheSource({[] { return true; },
                            [] { return Splash::CounterSnapshot{420, 1300, 0, 0, 420, 1300}; }});
    Splash::PublishStage(4, {});
    UiContext ui;
    Splash::Create({game.path(), false, nullptr});
    for (int i = 0; i < 5; ++i) {
        ui.Frame();
    }
    for (auto _ : state) {
        ui.Frame();
    }
    Splash::MenuReached = true;
    ui.Frame();
    Splash::SetCacheSource({});
    Splash::ResetForTest();
}
BENCHMARK(BM_SplashStage4Frame)->Unit(benchmark::kMicrosecond);

void BM_DemoWindowFrame(benchmark::State& state) {
    UiContext ui;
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
