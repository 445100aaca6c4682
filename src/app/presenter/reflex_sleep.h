#pragma once
// The Reflex latency sleep at the top of the game's simulation step: at most once per presented
// frame, a latency sleep, a wait for its semaphore and the simulation-start and input markers.
#include <string_view>

namespace Zeph::Presenter {

struct Pacer;

// How a lost device is reported (the fatal graphics error in the run).
using FatalGraphics = void (*)(std::string_view reason, std::string_view details);

// Does nothing without a pacer or while Reflex is off. A failure other than a lost device turns
// Reflex off for the rest of the run.
void ReflexSleep(Pacer* pacer, FatalGraphics fatal);

// The pacer of the running presenter; null before its set-up.
Pacer* RunningPacer();

} // namespace Zeph::Presenter
