// The GPU thread's cost per frame of keeping the mirror current: the page cycle and its upload list
// through the renderer's Write, for a frame that changed nothing and for one that changed every page
// of 64 MiB of tracked guest memory (guarded again, or hot in the steady state of memory written
// every frame), beside Write of the same 64 MiB as one range unchanged and all changed.
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "gpu/gpu_thread/bridge/page_cycle.h"
#include "gpu/gpu_thread/bridge/renderer_link.h"
#include "gpu/guest_memory/guarded_write.h"
#include "gpu/guest_memory/page_state.h"
#include "support/vulkan/renderer_harness.h"

namespace {

using namespace Zeph::GpuThread;
namespace GM = Zeph::GuestMemory;

constexpr u64 kBytes = 64ull << 20;
constexpr u64 kGuest = 0x240000000;

using Setup = TestSupport::MirrorBench;

Setup* Shared(std::string& why) {
    static Setup* setup = [&]() -> Setup* {
        Gpu::VulkanContext* context = TestSupport::SharedVulkan(&why);
        if (context == nullptr) {
            return nullptr;
        }
        if (!GM::InstallGuardedWriteHandler()) {
            why = "no guarded-write handler";
            return nullptr;
        }
        return TestSupport::MakeMirrorBench(*context, kGuest, kBytes, 7, why).release();
    }();
    return setup;
}

using TestSupport::ForgetStaging;

// One frame's share of the GPU thread, as Render runs it.
void RunCycle(PageCycle& cycle, Gpu::Renderer& renderer) {
    cycle.ApplyArenas({});
    cycle.Collect({});
    cycle.AddRetried(Gpu::RetryUnbackedRanges(renderer.State().mirror, renderer.State().hashes));
    renderer.Write(cycle.UploadList());
    cycle.CountQuietFrames();
}

// Tracks the whole area afresh (guarded, uploaded once).
void TrackAll(Setup& s) {
    GM::ResetPages(kGuest, kBytes, true);
    TrackRendererPages(s.harness->renderer(), kGuest, kGuest + kBytes);
    ForgetStaging(s.harness->staging());
}

void WriteEveryPage(Setup& s, u8 value) {
    for (u64 off = 0; off < kBytes; off += GM::kPageSize) {
        *s.area->ptr(off) = value;
    }
}

void Rate(benchmark::State& state) {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kBytes);
    state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
}

void BM_PageCycleUnchanged(benchmark::State& state) {
    std::string why;
    Setup* s = Shared(why);
    if (s == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    TrackAll(*s);
    PageCycle cycle;
    for (auto _ : state) {
        RunCycle(cycle, s->harness->renderer());
    }
    if (!cycle.UploadList().empty()) {
        state.SkipWithError("an unchanged frame uploaded something");
    }
}

// Argument 0: every page is guarded again after its frame (a fresh cycle); 1: the pages are written
// every frame, so they turn hot and are uploaded without faulting.
void BM_PageCycleChanged64MiB(benchmark::State& state) {
    std::string why;
    Setup* s = Shared(why);
    if (s == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    const bool hot = state.range(0) != 0;
    TrackAll(*s);
    auto cycle = std::make_unique<PageCycle>();
    u8 value = 1;
    if (hot) {
        for (u32 i = 0; i < 3; ++i) {
            WriteEveryPage(*s, ++value);
            RunCycle(*cycle, s->harness->renderer());
            ForgetStaging(s->harness->staging());
        }
    }
    size_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!hot) {
            cycle = std::make_unique<PageCycle>();
        }
        WriteEveryPage(*s, ++value);
        ForgetStaging(s->harness->staging());
        state.ResumeTiming();
        RunCycle(*cycle, s->harness->renderer());
        records = cycle->UploadList().size();
    }
    ForgetStaging(s->harness->staging());
    if (records < kBytes / GM::kPageSize) {
        state.SkipWithError("not every page was uploaded");
    }
    state.counters["records"] = static_cast<double>(records);
    Rate(state);
}

// The references: Write of the 64 MiB as one range.
void BM_MirrorWrite64MiB(benchmark::State& state) {
    std::string why;
    Setup* s = Shared(why);
    if (s == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    const bool changed = state.range(0) != 0;
    Gpu::Renderer& renderer = s->harness->renderer();
    Gpu::Renderer::WriteRange range{kGuest, s->area->ptr(), kBytes, 0, 0, nullptr};
    renderer.Write({&range, 1});
    ForgetStaging(s->harness->staging());
    for (auto _ : state) {
        if (changed) {
            state.PauseTiming();
            std::memset(s->harness->hashes().pageHashes + (kGuest >> 12), 0, (kBytes >> 12) * sizeof(u64));
            ForgetStaging(s->harness->staging());
            state.ResumeTiming();
        }
        renderer.Write({&range, 1});
    }
    ForgetStaging(s->harness->staging());
    Rate(state);
}

} // namespace

BENCHMARK(BM_PageCycleUnchanged)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageCycleChanged64MiB)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorWrite64MiB)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
