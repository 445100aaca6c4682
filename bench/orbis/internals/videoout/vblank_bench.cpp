// The vblank clock at 60 fps: 120 vblanks should take 120 periods of 16,683,350 ns (59.94 Hz)
// within 1 %, reported as the mean period and its deviation in percent, with the process's CPU
// time per vblank (the waiting thread sleeps, so it is the vblank thread's: what its spin costs). A second run measures a
// flip without a presenter from submission to its flip event, in vblank periods (at most two).
#include <algorithm>
#include <cmath>
#include <sys/resource.h>
#include <benchmark/benchmark.h>

#include "host/clock.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/internals/kernel/equeue/equeue_calls.h"
#include "orbis/internals/kernel/time/tsc.h"
#include "orbis/internals/kernel/timer/kernel_timer.h"
#include "orbis/internals/videoout/video_out.h"

namespace {

using namespace Libraries::VideoOut;

// Both benchmarks set up the video output through Prepare, work on handle 1 and destroy the driver
// at the end, so each starts with a new one. Prepare starts the kernel timer and makes sure a TSC
// clock exists before it creates the driver, and calibrates that clock only if there is none yet.
// Times are taken from the host's steady clock and compared with the period for 60 fps.
void Prepare() {
    Core::FileSys::CreateHandleTableForTest();
    for (int i = 0; i < 3; ++i) {
        Core::FileSys::GetHandleTable().CreateHandle();
    }
    Libraries::Kernel::KernelTimer::Instance().Start();
    if (Libraries::Kernel::GetTscClock() == nullptr) {
        Libraries::Kernel::CalibrateTscClockForTest();
    }
    CreateVideoOutDriver({});
}

s64 ProcessCpuNanos() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // A timeval holds seconds and microseconds: 2 s and 5 us become 2,000,005,000 ns.
    const auto nanos = [](const timeval& t) { return static_cast<s64>(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000; };
    return nanos(usage.ru_utime) + nanos(usage.ru_stime);
}

void BM_VblankPeriodOver120Vblanks(benchmark::State& state) {
    Prepare();
    const s64 period = VblankPeriodNs(60);
    double mean_ns = 0, worst_deviation_pct = 0, cpu_ns = 0;
    for (auto _ : state) {
        OrbisVideoOutVblankStatus first{}, last{};
        // Waits for a vblank first, so that the measurement starts just after one and not
        // somewhere inside a period.
        sceVideoOutWaitVblank(1);
        const s64 start = Host::SteadyNanos();
        const s64 cpu_start = ProcessCpuNanos();
        sceVideoOutGetVblankStatus(1, &first);
        u64 count = first.count;
        // Goes by the driver's count and not by the number of waits, because a late wake-up can
        // miss a vblank. If the count runs from 500 to 621, the elapsed time is divided by 121.
        while (count < first.count + 120) {
            sceVideoOutWaitVblank(1);
            sceVideoOutGetVblankStatus(1, &last);
            count = last.count;
        }
        const s64 elapsed = Host::SteadyNanos() - start;
        mean_ns = static_cast<double>(elapsed) / static_cast<double>(count - first.count);
        cpu_ns = static_cast<double>(ProcessCpuNanos() - cpu_start) / static_cast<double>(count - first.count);
        // A mean 16,683 ns away from a period of 16,683,350 ns is a deviation of 0.1 %. The worst
        // is kept over all passes, while the mean and the CPU time reported are those of the last
        // pass.
        worst_deviation_pct = std::max(worst_deviation_pct, std::abs(mean_ns - period) * 100.0 / period);
    }
    state.counters["mean_period_ns"] = mean_ns;
    state.counters["expected_ns"] = static_cast<double>(period);
    state.counters["worst_deviation_pct"] = worst_deviation_pct;
    state.counters["cpu_us_per_vblank"] = cpu_ns / 1000.0;
    DestroyVideoOutDriver();
}
// The count is fixed because one pass of 120 vblanks already takes about two seconds.
BENCHMARK(BM_VblankPeriodOver120Vblanks)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FlipWithoutPresenter(benchmark::State& state) {
    Prepare();
    sceVideoOutOpen(255, 0, 0, nullptr);
    OrbisVideoOutBufferAttribute a{};
    sceVideoOutSetBufferAttribute(&a, kPixelFormatA8R8G8B8Srgb, 0, 0, 64, 64, 64);
    // The benchmark never touches memory at these addresses; they only tell the two buffers apart.
    const u64 addresses[2] = {0x1000, 0x2000};
    sceVideoOutRegisterBuffers(1, 0, addresses, 2, &a);
    Libraries::Kernel::SceKernelEqueue eq = -1;
    Libraries::Kernel::sceKernelCreateEqueue(&eq, "bench");
    // Registered before the first submission, so that the wait in the loop has an event to wake
    // it.
    sceVideoOutAddFlipEvent(eq, 1, nullptr);
    const double period = static_cast<double>(VblankPeriodNs(60));
    double worst_periods = 0, total_periods = 0;
    s64 flips = 0;
    for (auto _ : state) {
        const s64 submitted = Host::SteadyNanos();
        // The buffer index alternates between 0 and 1, and the flip's number goes along as its
        // argument.
        sceVideoOutSubmitFlip(1, static_cast<s32>(flips % 2), 1, flips);
        Libraries::Kernel::OrbisKernelEvent ev{};
        s32 n = 0;
        // In microseconds, so one second, and set anew for each wait because the call gets a
        // pointer to it.
        u32 timeout = 1'000'000;
        if (Libraries::Kernel::sceKernelWaitEqueue(eq, &ev, 1, &n, &timeout) != 0 || n != 1) {
            state.SkipWithError("no flip event");
            // SkipWithError does not leave the loop by itself. After the break the queue and the
            // driver are still cleaned up.
            break;
        }
        const double periods = static_cast<double>(Host::SteadyNanos() - submitted) / period;
        worst_periods = std::max(worst_periods, periods);
        total_periods += periods;
        ++flips;
    }
    state.counters["mean_periods"] = flips > 0 ? total_periods / static_cast<double>(flips) : 0;
    state.counters["worst_periods"] = worst_periods;
    Libraries::Kernel::sceKernelDeleteEqueue(eq);
    DestroyVideoOutDriver();
}
BENCHMARK(BM_FlipWithoutPresenter)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
