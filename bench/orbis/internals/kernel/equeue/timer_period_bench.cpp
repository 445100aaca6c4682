// Periodic timers over ten periods: the mean period and the worst lateness of an expiry against
// its ideal time (added + k * period), as counters. The platform's timers keep their cadence, so
// the mean stays at the requested period and lateness stays below one service-thread wake-up.
#include <algorithm>
#include <benchmark/benchmark.h>

#include "host/clock.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/internals/kernel/equeue/equeue_calls.h"
#include "orbis/internals/kernel/timer/kernel_timer.h"

namespace {

using namespace Libraries::Kernel;

void BM_PeriodicTimerTenPeriods(benchmark::State& state) {
    const u32 period_us = static_cast<u32>(state.range(0));
    KernelTimer::Instance().Start();
    double mean_period_us = 0;
    double worst_late_us = 0;
    for (auto _ : state) {
        SceKernelEqueue eq = -1;
        sceKernelCreateEqueue(&eq, "bench");
        const s64 added = Host::SteadyNanos();
        sceKernelAddTimerEvent(eq, 1, period_us, 0);
        s64 expiries = 0;
        s64 last = added;
        while (expiries < 10) {
            OrbisKernelEvent ev{};
            s32 count = 0;
            const u32 timeout = 1'000'000;
            if (sceKernelWaitEqueue(eq, &ev, 1, &count, &timeout) != 0) {
                state.SkipWithError("timer did not fire");
                break;
            }
            expiries += ev.data;
            last = Host::SteadyNanos();
            const double ideal = static_cast<double>(added) + static_cast<double>(expiries) * period_us * 1000.0;
            worst_late_us = std::max(worst_late_us, (static_cast<double>(last) - ideal) / 1000.0);
        }
        mean_period_us = static_cast<double>(last - added) / 1000.0 / static_cast<double>(expiries);
        sceKernelDeleteEqueue(eq);
    }
    state.counters["mean_period_us"] = mean_period_us;
    state.counters["worst_late_us"] = worst_late_us;
}
BENCHMARK(BM_PeriodicTimerTenPeriods)->Arg(16'667)->Arg(33'333)->Arg(1'000)->Iterations(3)->UseRealTime();

} // namespace
