// Renderer set-up plus teardown on the machine's Vulkan driver (run it under Xvfb): the time the
// GPU thread is blocked before the first frame, for one and for eight recording seats.
#include <benchmark/benchmark.h>

#include "gpu/vulkan/renderer/setup.h"
#include "support/vulkan/renderer_harness.h"

namespace {

void SetupAndTeardown(benchmark::State& state) {
    std::string why;
    Gpu::VulkanContext* context = TestSupport::SharedVulkan(&why);
    if (context == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    Gpu::SetupInputs inputs;
    inputs.recordingSeats = static_cast<u32>(state.range(0));
    inputs.seatList = {0, 1, 2, 3, 4, 5, 6, 7};
    for (auto _ : state) {
        std::string error;
        auto renderer = Gpu::CreateRenderer(*context, inputs, Gpu::SetupStep::None, &error);
        if (renderer == nullptr) {
            state.SkipWithError(error.c_str());
            return;
        }
        renderer.reset();
    }
}
BENCHMARK(SetupAndTeardown)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

} // namespace
