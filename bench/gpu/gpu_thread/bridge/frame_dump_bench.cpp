// The frame dump's cost on the GPU thread: a frame's OnFrame and Write undumped beside the same
// for a requested frame whose 1,280 x 720 target is handed to the image thread; and, for scale,
// that target's PNG encoding at the levels the image thread uses (8 targets, 5 textures), which
// the GPU thread never pays.
#include <mutex>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_frames.h"
#include "gpu/gpu_thread/bridge/frame_dump.h"
#include "diagnostics/png_file.h"
#include "gpu/gpu_thread/submit.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace {

namespace FrameDump = Zeph::FrameDump;
using Zeph::GpuThread::FrameDebug;
using Zeph::GpuThread::FrameImage;

// A renderer whose read-back hands over one prepared target.
class OneTarget final : public Zeph::GpuThread::FrameRenderer {
public:
    explicit OneTarget(FrameImage image) : image_(std::move(image)) {}
    void Write(std::span<Gpu::Renderer::WriteRange>) override {}
    std::vector<Gpu::GuestRange> RetryUnbacked() override { return {}; }
    bool PollFrame() override { return true; }
    bool RetiresOnItsOwn() const override { return true; }
    void DeferRetirement(std::function<void()> done) override { done(); }
    void SetFrameInputs(u64, u64, f32) override {}
    Zeph::GpuThread::SubmitResult Submit(std::span<const Gpu::Segment>, const Gpu::CpuRead&,
                                         std::span<const Zeph::GpuThread::GuestRange>,
                                         const std::function<void()>&) override {
        return {};
    }
    FrameDebug& Debug() override { return debug; }
    std::vector<FrameImage> ReadTargets() override { return {image_}; }
    std::vector<FrameImage> ReadTextures() override { return {}; }
    FrameDebug debug;

private:
    FrameImage image_;
};

FrameImage Target() {
    FrameImage t{0x1000, 1280, 720, 37, false, std::vector<u8>(1280 * 720 * 4)};
    std::mt19937 random(3);
    // A picture-like target: flat runs with some noise.
    for (size_t i = 0; i < t.pixels.size(); ++i) t.pixels[i] = static_cast<u8>((i / 4096) * 13 + (random() & 7));
    return t;
}

void BM_FrameUndumped(benchmark::State& state) {
    std::vector<std::thread> threads;
    FrameDump::Dumper dumper(BenchFrames::QuietSeams(&threads));
    OneTarget renderer(Target());
    for (auto _ : state) {
        dumper.OnFrame(renderer.debug, false);
        dumper.Write(renderer, renderer.debug);
    }
}
BENCHMARK(BM_FrameUndumped);

// Only the GPU thread's part is timed; the image threads are joined outside the timing.
void BM_FrameDumpedOnTheGpuThread(benchmark::State& state) {
    std::vector<std::thread> threads;
    FrameDump::Dumper dumper(BenchFrames::QuietSeams(&threads));
    OneTarget renderer(Target());
    for (auto _ : state) {
        dumper.OnFrame(renderer.debug, true);
        renderer.debug.drawLines.assign(200, std::string(300, 'x'));
        dumper.Write(renderer, renderer.debug);
        state.PauseTiming();
        for (std::thread& t : threads) t.join();
        threads.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FrameDumpedOnTheGpuThread)->Unit(benchmark::kMicrosecond);

void BM_EncodeTargetPng(benchmark::State& state) {
    const FrameImage t = Target();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Zeph::Diagnostics::EncodePng(t.width, t.height, t.pixels, static_cast<int>(state.range(0))));
    }
}
BENCHMARK(BM_EncodeTargetPng)->Arg(5)->Arg(8)->Unit(benchmark::kMillisecond);

} // namespace
