// Throughput of the mirror upkeep: Write over 64 MiB of guest memory when nothing changed (hashing
// only) and when everything changed (hashing and staging), in GB/s beside a plain memcpy.
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/vulkan/renderer_harness.h"

namespace {

// 64 MiB is 16,384 pages of 4 KiB.
constexpr u64 kBytes = 64ull << 20;
constexpr u64 kGuest = 0x240000000;
constexpr u32 kRecorders = 7;

using Setup = TestSupport::MirrorBench;

// One harness for the whole run: the device, the mirror window and 64 MiB of guest memory.
Setup* Shared(std::string& why) {
    // Runs once and keeps its result for both Write benchmarks. The harness is released from its
    // owner and not freed, so it lasts until the process ends.
    static Setup* setup = [&]() -> Setup* {
        Gpu::VulkanContext* context = TestSupport::SharedVulkan(&why);
        if (context == nullptr) {
            return nullptr;
        }
        return TestSupport::MakeMirrorBench(*context, kGuest, kBytes, kRecorders, why).release();
    }();
    return setup;
}

// The counter is in decimal gigabytes: one iteration of 64 MiB counts as about 0.067 GB.
void Rate(benchmark::State& state) {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kBytes);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
}

using TestSupport::ForgetStaging;

void BM_WriteUnchanged(benchmark::State& state) {
    std::string why;
    Setup* setup = Shared(why);
    if (setup == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    Gpu::Renderer& renderer = setup->harness->renderer();
    const u8 capture = static_cast<u8>(state.range(0));
    Gpu::Renderer::WriteRange range{kGuest, setup->area->ptr(), kBytes, 0, capture, nullptr};
    // This untimed write stores the hashes, so that the timed ones find the memory unchanged; what
    // it staged is then dropped.
    renderer.Write({&range, 1});
    ForgetStaging(setup->harness->staging());
    for (auto _ : state) {
        // Reset each time, so the check after the loop speaks for the last write alone.
        range.uploaded = 0;
        renderer.Write({&range, 1});
    }
    if (range.uploaded != 0) {
        state.SkipWithError("unchanged memory was staged");
    }
    Rate(state);
}

void BM_WriteAllChanged(benchmark::State& state) {
    std::string why;
    Setup* setup = Shared(why);
    if (setup == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    Gpu::Renderer& renderer = setup->harness->renderer();
    Gpu::Staging& s = setup->harness->staging();
    // The table is indexed by guest page number, so the range begins at entry 0x240000 and the
    // reset below clears 16,384 hashes, or 128 KiB.
    Gpu::PageHashes& hashes = setup->harness->hashes();
    const u8 capture = static_cast<u8>(state.range(0));
    Gpu::Renderer::WriteRange range{kGuest, setup->area->ptr(), kBytes, 0, capture, nullptr};
    for (auto _ : state) {
        // Clearing the hashes and the staging is preparation, kept out of the measured time.
        state.PauseTiming();
        // Forgetting the stored hashes makes every page read as changed.
        std::memset(hashes.pageHashes + (kGuest >> 12), 0, (kBytes >> 12) * sizeof(u64));
        ForgetStaging(s);
        state.ResumeTiming();
        renderer.Write({&range, 1});
    }
    // The copies of the last write are still listed here, because the loop clears them only before
    // a write; the final clean-up must therefore follow this check.
    if (s.stagedCopies.empty()) {
        state.SkipWithError("nothing was staged");
    }
    ForgetStaging(s);
    Rate(state);
}

void BM_Memcpy(benchmark::State& state) {
    // Both buffers are filled on construction, so their pages are already present when the timing
    // starts.
    std::vector<u8> src(kBytes, 1);
    std::vector<u8> dst(kBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    Rate(state);
}

// Argument: the ranges' capture flag.
BENCHMARK(BM_WriteUnchanged)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteAllChanged)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
