// Draws per second of a 10,000-draw frame walked serially and recorded on seats (the GPU thread
// and 1 or 3 recorder threads), with a stand-in draw of about 10 us of register reading, so that
// the figures show the planning walk's and the hand-off's overhead beside the gain.
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu/vulkan/frame/blocks.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace {

constexpr u32 kDraws = 10000;

std::vector<u32> DrawStream() {
    std::vector<u32> d;
    for (u32 i = 0; i < kDraws; ++i) {
        // Draws 0, 50, 100 and so on get a target write first, each with a different value
        // (0x1000, 0x1032, 0x1064), which makes 200 target changes in a frame.
        if (i % 50 == 0) {
            d.insert(d.end(), {0xC0016900u, 0x318, 0x1000 + i}); // a new colour target
        }
        // Two packets of three dwords each: a register write that carries the draw's number, then
        // the draw. With the target writes the stream comes to 60,600 dwords.
        d.insert(d.end(), {0xC0017600u, 0x4C, i, 0xC0012D00u, 3, 2});
    }
    return d;
}

struct WorkingPath : Gpu::DrawPath {
    const char* Draw(u32, const u32*, u64, const Gpu::CpuRead&) override {
        const Gpu::Registers& r = Gpu::ThreadRegisters();
        u64 h = 0;
        for (int round = 0; round < 8; ++round) {
            for (u32 v : r.context) {
                h = (h ^ v) * 0x100000001B3ull;
            }
        }
        benchmark::DoNotOptimize(h);
        return nullptr;
    }
};

// Gives every seat a path of its own. The hook captures this object and returns references into
// the vector, so the recorder must outlive the hooks and the vector must keep its size once built.
struct Recorder : Gpu::ParallelRecorder {
    explicit Recorder(u32 seats) : paths(seats) {}
    Gpu::PlanHooks PlanningHooks() override { return {}; }
    Gpu::SeatHooks Seats() override {
        Gpu::SeatHooks h;
        h.path = [this](u32 seat) -> Gpu::DrawPath& { return paths[seat]; };
        return h;
    }
    void Join(std::span<Gpu::Block>) override {}
    std::vector<WorkingPath> paths;
};

void BM_SerialWalk(benchmark::State& state) {
    const std::vector<u32> words = DrawStream();
    const Gpu::Segment segment{words.data(), words.size()};
    Gpu::RendererSwitches switches;
    Gpu::Reports reports{switches};
    Gpu::CpuRead read;
    std::atomic<u64> skipped{0};
    WorkingPath path;
    for (auto _ : state) {
        // The router is made anew for each frame, while the thread's registers carry over from one
        // frame to the next.
        Gpu::PacketRouter router(Gpu::ThreadRegisters(), path, reports, read, true, skipped);
        Gpu::WalkStream(Gpu::ThreadRegisters(), {&segment, 1}, {}, {1, 0}, true, router);
    }
    // The library multiplies this by the iterations and divides by the elapsed time, so the value
    // given is the draws of one frame.
    state.counters["draws/s"] = benchmark::Counter(double{kDraws}, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SerialWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordedOnSeats(benchmark::State& state) {
    const u32 threads = static_cast<u32>(state.range(0));
    const std::vector<u32> words = DrawStream();
    const Gpu::Segment segment{words.data(), words.size()};
    Gpu::RendererSwitches switches;
    Gpu::Reports reports{switches};
    Gpu::CpuRead read;
    std::atomic<u64> skipped{0};
    Gpu::RecorderPool pool;
    pool.StartRecorderThreads(threads);
    // One seat more than there are threads, for the calling thread: an argument of 3 makes four
    // paths.
    Recorder recorder(threads + 1);
    Gpu::ParallelPlan plan;
    Gpu::FrameCosts costs; // measured from the second frame on, as in a game
    for (auto _ : state) {
        Gpu::ParallelFrame frame{Gpu::ThreadRegisters(), {&segment, 1}, read, true, reports, skipped, pool, plan,
                                 costs};
        Gpu::PlanAndRecord(frame, recorder);
    }
    // The recorder and the plan are declared after the pool and so are destroyed before it;
    // stopping the threads here means none is still running when they go.
    pool.StopRecorderThreads();
    state.counters["draws/s"] = benchmark::Counter(double{kDraws}, benchmark::Counter::kIsIterationInvariantRate);
    // The plan outlives the loop, so this is the block count that the last frame left.
    state.counters["blocks"] = static_cast<double>(plan.blocks.size());
}
// Wall time is needed because the processor time of the main thread would leave out the work of
// the recorder threads.
BENCHMARK(BM_RecordedOnSeats)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
