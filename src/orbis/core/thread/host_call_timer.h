#pragma once
// Per-thread measurement of the time guest threads spend inside the runtime's library functions.
// A dispatch entry tests HostCallTimingEnabled() (one thread-local byte) and, when it is set,
// runs the call inside a HostCallTimer scope. Nested timed calls count once, at the outermost.
#include "orbis/common/types.h"

namespace Core {

struct HostCallTotals {
    s64 total_ns = 0;                // time in outermost timed calls
    s64 longest_ns = 0;              // the longest outermost call
    const char* longest_name = nullptr; // its name (a static text)
    s32 depth = 0;                   // timed calls open on the thread
};

namespace Detail {
// Local-exec: the flag is defined in the executable itself (every library is linked in
// statically), so the entry reads it with one instruction at a fixed offset from the thread
// pointer, with no load of that offset first.
extern constinit thread_local bool t_host_call_timing [[gnu::tls_model("local-exec")]];
extern constinit thread_local HostCallTotals t_host_call_totals;
} // namespace Detail

inline bool HostCallTimingEnabled() { return Detail::t_host_call_timing; }
inline void SetHostCallTiming(bool enabled) { Detail::t_host_call_timing = enabled; }

// The calling thread's totals.
inline const HostCallTotals& GetHostCallTotals() { return Detail::t_host_call_totals; }
// Returns the calling thread's totals and clears them (the open depth is kept).
HostCallTotals TakeHostCallTotals();

class HostCallTimer {
public:
    explicit HostCallTimer(const char* name);
    ~HostCallTimer();
    HostCallTimer(const HostCallTimer&) = delete;
    HostCallTimer& operator=(const HostCallTimer&) = delete;

private:
    const char* name_;
    s64 start_ns_;
};

} // namespace Core
