#pragma once
// Stand-in for the per-thread host-call timer until the thread layer provides it.
#include "orbis/common/types.h"

namespace Core::LoaderShim {

struct HostCallTotals {
    s64 total_ns = 0;
    s64 longest_ns = 0;
    const char* longest_name = nullptr;
    s32 depth = 0;
};

extern thread_local u8 g_host_call_timing;
extern thread_local HostCallTotals g_host_call_totals;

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

} // namespace Core::LoaderShim
