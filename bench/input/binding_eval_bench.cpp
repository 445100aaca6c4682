// Binding evaluation runs on every input event: one key press and its release with the default
// bindings loaded, against a plain look-up of a pad button bit for reference.
#include <filesystem>
#include <string>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "input/bindings.h"
#include "input/controller.h"
#include "input/input_names.h"
#include "orbis/common/log.h"

namespace {

namespace fs = std::filesystem;

// A clock that moves only when the benchmark moves it, so evaluation does not depend on real time.
u64 g_now = 1'000'000;
u64 Clock() { return g_now; }

// Loads the bindings from a folder of its own and undoes the set-up afterwards. The process id in
// the name keeps parallel runs apart.
struct DefaultBindings {
    DefaultBindings() : folder(fs::temp_directory_path() / ("zeph-input-bench-" + std::to_string(::getpid()))) {
        Common::Log::ResetForTest(0);
        Input::SetClockForTest(&Clock);
        Input::ResetBindingsForTest();
        Input::ConfigureBindings({folder, true, "BENCH00000", nullptr});
        Input::LoadBindings("BENCH00000");
    }
    ~DefaultBindings() {
        Input::ResetBindingsForTest();
        Input::ConfigureBindings({});
        // Taking an error code stops a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path folder;
};

void BM_KeyEventEvaluation(benchmark::State& state) {
    DefaultBindings bindings;
    // The two events differ only in the fourth value, 1 for the press and 0 for the release.
    const Input::InputEvent down{Input::InputType::KBM, 'n', 1, 1, 0};
    const Input::InputEvent up{Input::InputType::KBM, 'n', 1, 0, 0};
    for (auto _ : state) {
        g_now += 1000;
        // The pressed inputs are updated first, since the bindings are evaluated against them.
        Input::UpdatePressedInputs(down);
        Input::ApplyBindings();
        g_now += 1000;
        Input::UpdatePressedInputs(up);
        Input::ApplyBindings();
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["bindings"] = static_cast<double>(Input::BindingList.size());
}
BENCHMARK(BM_KeyEventEvaluation);

void BM_ButtonBitLookup(benchmark::State& state) {
    u32 code = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Input::OutputButtonBit(code));
        // 7 and 32 share no factor, so the codes run 0, 7, 14, 21, 28, 3 and so on through all 32
        // before repeating.
        code = (code + 7) % 32;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ButtonBitLookup);

} // namespace
