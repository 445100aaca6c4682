/*
 * Times host calls per thread: a shared depth count makes nested timers add nothing, so just the
 * outermost one's destructor updates the totals, and inner time is not counted twice.
 */
#include "orbis/core/loader/host_call_timer_shim.h"

#include "host/clock.h"

namespace Core::LoaderShim {

thread_local u8 g_host_call_timing = 0;
thread_local HostCallTotals g_host_call_totals;

HostCallTimer::HostCallTimer(const char* name) : name_(name), start_ns_(Host::SteadyNanos()) {
    ++g_host_call_totals.depth;
}

HostCallTimer::~HostCallTimer() {
    HostCallTotals& t = g_host_call_totals;
    if (--t.depth != 0) {
        return;
    }
    const s64 elapsed = Host::SteadyNanos() - start_ns_;
    t.total_ns += elapsed;
    if (elapsed > t.longest_ns) {
        t.longest_ns = elapsed;
        t.longest_name = name_;
    }
}

} // namespace Core::LoaderShim
