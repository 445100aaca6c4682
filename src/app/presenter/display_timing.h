#pragma once
// "ZEPH display timing": waits for each unpaced present to reach the display, measures the
// display's real refresh from the completion times and, once the game's period and the display
// agree and frames steadily wait for the display, nudges the vblank clock into phase with it.
// Exists only where the device can wait for presents.
#include <stop_token>

#include "app/presenter/pacer.h"
#include "orbis/common/types.h"

namespace Zeph::Presenter {

// The thread's own memory across records.
struct TimingLocals {
    u64 generationSeen = 0;
    s64 lastAcceptedTime = 0; // completion time of the last accepted sample, 0 = none
};

void ResetMeasurement(Pacer& pacer);

// The game period V is within 0.6 % of 1 to 4 display intervals M.
bool PeriodsCompatible(s64 V, s64 M);

// One completed present (`done`, steady ns) of the record `e` into the measurement and the phase
// loop; pacingMutex held.
void MeasurePresent(Pacer& pacer, const TimingRecord& e, s64 done, TimingLocals& locals);

enum class PollOutcome {
    Dropped,  // not for the current swapchain, or Reflex runs: nothing learnt
    Pending,  // the present has not completed yet; poll again
    Measured, // the completion was measured
    Reset,    // too late, too old or an unexpected answer: measurement and correction withdrawn
    DeviceLost,
};

// One poll of the record `e` through the pacer's present wait (`clock` tells the completion
// time), with the record's `deadline`; takes pacingMutex.
PollOutcome PollPresent(Pacer& pacer, const TimingRecord& e, TimingLocals& locals, s64 (*clock)(), s64 deadline);

void DisplayTimingThread(Pacer& pacer, std::stop_token stop);

} // namespace Zeph::Presenter
