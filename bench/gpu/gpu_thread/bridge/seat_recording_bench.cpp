// Draws per second of a 2,000-draw frame through the renderer on the machine's Vulkan driver (run
// it under Xvfb): walked serially, and recorded on the GPU thread's seat and 3 recorder threads.
// Each draw changes its colour's V# and its scissor; the target changes every 50 draws. The frame
// before has finished on the device when the timing starts, so the figures are the recording and
// the submission, not the CPU rasteriser's execution.
#include <string>

#include <benchmark/benchmark.h>

#include "gpu/gpu_thread/bridge/seat_frame.h"
#include "gpu/vulkan/frame/frame_record.h"

namespace {

using namespace SeatFrame;

constexpr u32 kDraws = 2000;
constexpr u64 kFrameAt = kBase + kAreaSize; // the stream, after the frames' guest memory

Stream DrawFrame() {
    Stream s;
    CommonState(s);
    for (u32 k = 0; k < kDraws; ++k) {
        if (k % 50 == 0) {
            Target(s, kTiled[(k / 50) % 2], false);
        }
        Draw(s, k);
    }
    return s;
}

void BM_RendererFrame(benchmark::State& state) {
    std::string why;
    Gpu::VulkanContext* context = TestSupport::SharedVulkan(&why);
    if (context == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    const Stream frame = DrawFrame();
    Zeph::GuestMemory::Testing::ClearAll();
    {
        GuestArea area(kBase, kAreaSize + 0x40000);
        Fill(area);
        TestSupport::TempDir dir;
        SeatRenderer renderer(context, static_cast<u32>(state.range(0)) + 1, dir.path());
        // The first frames compile the stages and pipelines and measure the blocks' costs.
        for (u32 n = 0; n < 3; ++n) {
            if (!renderer.Frame(frame, kFrameAt, {}, 300)) {
                state.SkipWithError("the first frames did not finish");
                return;
            }
        }
        Gpu::Renderer::Impl& impl = renderer.Renderer()->State();
        for (auto _ : state) {
            state.PauseTiming();
            renderer.OnGpuThread([&impl] { Gpu::WaitFrame(impl); }, 120);
            state.ResumeTiming();
            if (!renderer.Frame(frame, kFrameAt, {}, 60)) {
                state.SkipWithError("the frame did not finish");
                break;
            }
        }
        renderer.Stop();
    }
    Zeph::GuestMemory::Testing::ClearAll();
    state.counters["draws/s"] = benchmark::Counter(double{kDraws}, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RendererFrame)->ArgName("recorders")->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
