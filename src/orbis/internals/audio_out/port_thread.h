#pragma once
// The output thread of a port: once per period it hands the buffer the game left to the backend
// and wakes the game thread waiting to write the next one.
#include <memory>
#include <stop_token>

#include "orbis/common/types.h"

namespace Libraries::AudioOut {

struct PortOut;

// How a port thread reads the time and sleeps between periods: the steady clock and a precise
// sleep, unless a test gave ports opened afterwards a clock of its own (null restores the host's).
struct PortClock {
    s64 (*now_ns)();
    void (*sleep_ns)(PortOut& port, s64 ns);
};
void SetPortClockForTest(const PortClock* clock);
// The clock a port opened now paces on.
PortClock PortClockForNewPort();

void PortOutputLoop(std::stop_token stop, std::shared_ptr<PortOut> port, PortClock clock);

} // namespace Libraries::AudioOut
