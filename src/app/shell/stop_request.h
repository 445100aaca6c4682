#pragma once
// A stop asked for from outside the game (a stop signal): the run ends through the exit sequence,
// by a way that depends on how far the run has come.
#include "orbis/common/types.h"

namespace Zeph {

enum class StopRoute : u8 {
    AtOnce,   // nothing of the run is open yet: the process ends at once
    Deferred, // start-up runs: the request waits until start-up hands the run over
    MainLoop, // the main loop ends with it (woken by the given call)
    InPlace,  // the exit sequence runs on the thread that got the request
};

// Where requests go from now on. A request that came before stays pending: the caller takes it
// (HonourStopRequest, or the main loop's StopExitCode).
void SetStopRoute(StopRoute route, void (*wake_loop)() = nullptr);

// 128 + the signal of the stop asked for; 0 while none was.
int StopExitCode();

// A stop signal from outside: named in the log, then sent where the route says.
void RequestStopForSignal(int signal);

// Runs the exit sequence when a stop was asked for; returns otherwise.
void HonourStopRequest();

} // namespace Zeph
