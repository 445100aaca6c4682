// What the sampling profiler costs the thread it samples: the same busy call chain run by a thread
// the sampler interrupts every 0.5 ms and by one it leaves alone, round by round. The ratio is the
// sampled thread's slow-down; the sampler's own CPU time per sample is reported beside it.
// Run in debug mode with ZEPH_TEMP_PROBE=1 (the bench sets both when they are absent), one
// argument per process (--benchmark_filter=Sampled.*/64/).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "diagnostics/profiler.h"
#include "support/side_by_side.h"

namespace {

[[maybe_unused]] const bool g_switches = [] {
    setenv("ZEPH_DEBUG", "1", 0);
    setenv("ZEPH_TEMP_PROBE", "1", 0);
    return true;
}();

u64 CpuNs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<u64>(t.tv_sec) * 1'000'000'000u + static_cast<u64>(t.tv_nsec);
}

// A chain of frames deep enough for the unwinder to have work at every sample.
__attribute__((noipa)) u64 Descend(u32 depth, u64 iterations, u64 x) {
    if (depth == 0) {
        for (u64 i = 0; i < iterations; ++i) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
        }
        return x;
    }
    return Descend(depth - 1, iterations, x + depth) ^ depth;
}

// Runs `Descend` beneath a frame of `kib` KiB, as deep stacks (a parser's) make the handler copy
// more of the stack at every sample.
__attribute__((noipa)) u64 BeneathFrame(u32 kib, u64 iterations) {
    if (kib == 0) {
        return Descend(12, iterations, 1);
    }
    volatile u8 frame[64 << 10];
    frame[0] = 1;
    return Descend(12, iterations, frame[0]) + frame[kib > 64 ? 0 : (kib << 10) - 1];
}

// A thread that runs one job at a time for the caller; registered with the profiler or not.
class Worker {
public:
    explicit Worker(bool sampled)
        : thread_([this, sampled] {
              if (sampled) {
                  Zeph::Profiler::RegisterThread(0);
              }
              Loop();
          }) {}
    ~Worker() {
        Run({});
        thread_.join();
    }
    void Run(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        job_ = std::move(job);
        posted_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !posted_; });
    }
    u64 CpuNs() {
        u64 ns = 0;
        Run([&] { ns = ::CpuNs(CLOCK_THREAD_CPUTIME_ID); });
        return ns;
    }

private:
    void Loop() {
        for (;;) {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return posted_; });
            const bool last = !job_;
            if (job_) {
                job_();
            }
            posted_ = false;
            cv_.notify_all();
            if (last) {
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool posted_ = false;
    std::thread thread_;
};

void BM_SampledThreadBesideUnsampledOne(benchmark::State& state) {
    if (!Zeph::Profiler::Enabled()) {
        state.SkipWithError("the profiler is off: run with ZEPH_DEBUG=1 ZEPH_TEMP_PROBE=1");
        return;
    }
    Zeph::Profiler::Start();
    Worker sampled(true);
    Worker plain(false);
    const u32 kib = static_cast<u32>(state.range(0));
    const auto job = [kib] { benchmark::DoNotOptimize(BeneathFrame(kib, 4'000'000)); };
    Bench::SideBySide rounds;
    const u64 samples_before = Zeph::Profiler::SampleCount();
    const u64 process_before = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
    const u64 workers_before = sampled.CpuNs() + plain.CpuNs();
    for (auto _ : state) {
        rounds.Round([&] { sampled.Run(job); }, [&] { plain.Run(job); });
    }
    const u64 workers = sampled.CpuNs() + plain.CpuNs() - workers_before;
    const u64 process = CpuNs(CLOCK_PROCESS_CPUTIME_ID) - process_before;
    const u64 samples = Zeph::Profiler::SampleCount() - samples_before;
    Zeph::Profiler::StopSampler();
    if (samples == 0) {
        state.SkipWithError("no samples: a thread slot is filled once per process, run one argument per process");
        return;
    }
    rounds.Report(state);
    state.counters["samples"] = static_cast<double>(samples);
    // Everything but the two workers: the sampler, and the caller waiting for them.
    state.counters["sampler_us_per_sample"] =
        samples > 0 && process > workers ? static_cast<double>(process - workers) / 1e3 / static_cast<double>(samples) : 0;
}
// The argument: the KiB of a frame the busy chain runs beneath (0: none, a shallow stack).
BENCHMARK(BM_SampledThreadBesideUnsampledOne)->Arg(0)->Arg(64)->Iterations(500)->Unit(benchmark::kMillisecond);

} // namespace
