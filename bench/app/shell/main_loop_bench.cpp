// The main loop must sleep while nothing happens, and an input event must reach the pad state the
// game reads within one loop turn. Runs on SDL's dummy video driver, without a GPU.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "app/settings/settings.h"
#include "app/shell/main_loop.h"
#include "app/shell/main_window.h"
#include "input/bindings.h"
#include "input/controller.h"
#include "orbis/common/log.h"

namespace {

namespace fs = std::filesystem;

u64 g_now = 1'000'000;
u64 Clock() { return g_now; }

// One window per process, made on first use.
void EnsureWindow() {
    static const bool made = [] {
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        Common::Log::ResetForTest(0);
        Input::SetClockForTest(&Clock);
        const fs::path folder = fs::temp_directory_path() / ("zeph-loop-bench-" + std::to_string(::getpid()));
        Input::ConfigureBindings({folder, true, "BENCH00000", nullptr});
        Input::LoadBindings("BENCH00000");
        Input::GameControllers::Instance().RescanGamepads();
        Zeph::Settings settings;
        settings.display_mode = 0;
        Zeph::CreateMainWindow(settings, false, {false, folder, {}});
        return true;
    }();
    (void)made;
}

SDL_Event Blank(u32 type) {
    SDL_Event e;
    std::memset(&e, 0, sizeof(e));
    e.type = type;
    return e;
}

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Uint32 PushQuit(Uint32, void*) {
    SDL_Event quit = Blank(SDL_QUIT);
    SDL_PushEvent(&quit);
    return 0;
}

// CPU time the process spends while the loop waits 200 ms for its quit, scaled to one second.
void BM_IdleLoopCpuPerSecond(benchmark::State& state) {
    EnsureWindow();
    Zeph::OverlayScreens screens;
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpu_start = CpuSeconds();
        const Uint32 start = SDL_GetTicks();
        SDL_AddTimer(200, &PushQuit, nullptr);
        benchmark::DoNotOptimize(Zeph::RunMainLoop(screens));
        wall += static_cast<double>(SDL_GetTicks() - start) / 1000.0;
        cpu += CpuSeconds() - cpu_start;
    }
    state.counters["cpu_ms_per_s"] = wall > 0 ? cpu / wall * 1000.0 : 0;
}
BENCHMARK(BM_IdleLoopCpuPerSecond)->Iterations(5)->Unit(benchmark::kMillisecond);

// From pushing a key event until the pad state carries its button, through the loop's routing.
void BM_PushedKeyToPadState(benchmark::State& state) {
    EnsureWindow();
    Zeph::OverlayScreens screens;
    Input::GameController& pad = *Input::GameControllers::Instance()[0];
    bool down = false;
    for (auto _ : state) {
        down = !down;
        SDL_Event key = Blank(down ? SDL_KEYDOWN : SDL_KEYUP);
        key.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        key.key.keysym.sym = SDLK_n;
        SDL_Event quit = Blank(SDL_QUIT);
        g_now += 1000;
        SDL_PushEvent(&key);
        SDL_PushEvent(&quit);
        benchmark::DoNotOptimize(Zeph::RunMainLoop(screens));
        std::scoped_lock lock{pad.mutex};
        benchmark::DoNotOptimize(pad.state.buttons);
    }
    std::scoped_lock lock{pad.mutex};
    state.counters["held_after"] = static_cast<double>(pad.state.buttons);
}
BENCHMARK(BM_PushedKeyToPadState)->Unit(benchmark::kMicrosecond);

// Reference: routing the same key directly, without the queue and the loop.
void BM_KeyRoutedDirectly(benchmark::State& state) {
    EnsureWindow();
    Zeph::OverlayScreens screens;
    bool down = false;
    for (auto _ : state) {
        down = !down;
        SDL_Event key = Blank(down ? SDL_KEYDOWN : SDL_KEYUP);
        key.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        key.key.keysym.sym = SDLK_n;
        g_now += 1000;
        benchmark::DoNotOptimize(Zeph::RouteEvent(key, screens));
    }
}
BENCHMARK(BM_KeyRoutedDirectly)->Unit(benchmark::kMicrosecond);

} // namespace
