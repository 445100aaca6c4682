// Draws per second of a 2,000-draw frame through the renderer on the machine's Vulkan driver (run
// it under Xvfb): walked serially, and recorded on the GPU thread's seat and 3 recorder threads.
// Each draw changes its colour's V# and its scissor; the target changes every 50 draws. The frame
// before has finished on the device when the timing starts, so the figures are the recording and
// the submission, not the CPU rasteriser's execution.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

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

// The frame's guest memory and a renderer with `seats` seats that has rendered it once (its stages
// and pipelines compiled); `body` gets the renderer, its state and the frame.
template <typename Body>
void WithRenderer(benchmark::State& state, u32 seats, Body body) {
    std::string why;
    Gpu::VulkanContext* context = TestSupport::SharedVulkan(&why);
    if (context == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    const Stream frame = DrawFrame();
    Zeph::GuestMemory::Testing::ClearAllForTest();
    {
        GuestArea area(kBase, kAreaSize + 0x40000);
        Fill(area);
        TestSupport::TempDir dir;
        SeatRenderer renderer(context, seats, dir.path());
        // The first frame compiles the stages and pipelines and measures the blocks' costs. The
        // CPU rasteriser takes long over a frame of small passes on a busy machine: the fence's
        // bound for a hang is raised, so that a slow frame is not taken for a lost device.
        if (!renderer.Frame(frame, kFrameAt, {}, 300)) {
            state.SkipWithError("the first frame did not finish");
            return;
        }
        Gpu::Renderer::Impl& impl = renderer.Renderer()->State();
        renderer.OnGpuThread([&impl] { Gpu::FrameOf(impl).fenceBoundNs = 600'000'000'000; });
        body(renderer, impl, frame);
        renderer.Stop();
    }
    Zeph::GuestMemory::Testing::ClearAllForTest();
}

void BM_RendererFrame(benchmark::State& state) {
    WithRenderer(state, static_cast<u32>(state.range(0)) + 1,
                 [&state](SeatRenderer& renderer, Gpu::Renderer::Impl& impl, const Stream& frame) {
        for (u32 n = 0; n < 2; ++n) {
            renderer.Frame(frame, kFrameAt, {}, 300);
        }
        u64 skipped = 0;
        for (auto _ : state) {
            state.PauseTiming();
            renderer.OnGpuThread([&impl] { Gpu::WaitFrame(impl); }, 600);
            state.ResumeTiming();
            if (!renderer.Frame(frame, kFrameAt, {}, 60)) {
                state.SkipWithError("the frame did not finish");
                break;
            }
            state.PauseTiming();
            renderer.OnGpuThread([&impl, &skipped] { skipped += Gpu::FrameOf(impl).skippedDraws.load(); });
            state.ResumeTiming();
        }
        if (impl.deviceLostReported.load()) {
            state.SkipWithError("the device was lost");
        }
        state.counters["skipped"] = static_cast<double>(skipped);
    });
    state.counters["draws/s"] = benchmark::Counter(double{kDraws}, benchmark::Counter::kIsIterationInvariantRate);
}
// A few frames only: each waits for the device to finish the one before.
BENCHMARK(BM_RendererFrame)->ArgName("recorders")->Arg(0)->Arg(3)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The render probe's counting: the same frame on 3 recorder threads, its render counted into the
// probe's slots beside the same render with every slot null, rounds alternating which goes first.
// Goal: ratio_median <= 1.02.
void BM_RenderProbeCounting(benchmark::State& state) {
    WithRenderer(state, 4, [&state](SeatRenderer& renderer, Gpu::Renderer::Impl& impl, const Stream& frame) {
        const auto timed = [&](bool probed) {
            renderer.OnGpuThread([&] {
                Gpu::WaitFrame(impl);
                renderer.Backend().renderProbe = probed;
                impl.recorders.probed = probed;
            }, 600);
            const auto start = std::chrono::steady_clock::now();
            const bool ok = renderer.Frame(frame, kFrameAt, {}, 60);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return ok ? seconds : -1.0;
        };
        for (bool probed : {true, false}) {
            timed(probed); // warm both
        }
        std::vector<double> ratios;
        double counted = 0, plain = 0;
        for (auto _ : state) {
            for (int round = 0; round < 40; ++round) {
                const bool first = round % 2 == 0;
                const double a = timed(first);
                const double b = timed(!first);
                const double with = first ? a : b, without = first ? b : a;
                if (with < 0 || without < 0) {
                    state.SkipWithError("a frame did not finish");
                    return;
                }
                counted += with;
                plain += without;
                ratios.push_back(with / without);
            }
        }
        std::sort(ratios.begin(), ratios.end());
        state.counters["ratio_min"] = ratios.front();
        state.counters["ratio_median"] = ratios[ratios.size() / 2];
        state.counters["counted_ms"] = counted * 1e3 / static_cast<double>(ratios.size());
        state.counters["null_ms"] = plain * 1e3 / static_cast<double>(ratios.size());
    });
}
BENCHMARK(BM_RenderProbeCounting)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
