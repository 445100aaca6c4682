/*
 * Measures time spent in library calls per thread: the constructor raises a thread-local depth,
 * and the destructor adds its elapsed time to the totals only when that depth falls back to zero.
 */
#include "orbis/core/thread/host_call_timer.h"

#include "host/clock.h"

namespace Core {

namespace Detail {
constinit thread_local bool t_host_call_timing [[gnu::tls_model("local-exec")]] = false;
constinit thread_local HostCallTotals t_host_call_totals{};
} // namespace Detail

HostCallTotals TakeHostCallTotals() {
    HostCallTotals& totals = Detail::t_host_call_totals;
    const HostCallTotals taken = totals;
    // The depth must survive the reset, because timers still open on this thread will decrement it
    // in their destructors.
    totals.total_ns = 0;
    totals.longest_ns = 0;
    totals.longest_name = nullptr;
    return taken;
}

HostCallTimer::HostCallTimer(const char* name) : name_(name), start_ns_(Host::SteadyNanos()) {
    ++Detail::t_host_call_totals.depth;
}

HostCallTimer::~HostCallTimer() {
    const s64 end_ns = Host::SteadyNanos();
    HostCallTotals& totals = Detail::t_host_call_totals;
    if (--totals.depth != 0) {
        return;
    }
    const s64 elapsed = end_ns - start_ns_;
    totals.total_ns += elapsed;
    if (elapsed > totals.longest_ns) {
        totals.longest_ns = elapsed;
        totals.longest_name = name_;
    }
}

} // namespace Core
