#pragma once
// SIGINT, SIGTERM and SIGHUP sent to the process from outside (Ctrl-C, a logout, `kill`): the first
// reaches the runtime on a thread of its own, so that the run can end in order; a second one while
// that end is under way ends the process at once.
#include <spawn.h>
#include <string>

namespace Host {

using StopSignalHandler = void (*)(int signal);

// Starts the watcher. Called on the main thread before any other thread exists: the signals are
// blocked there, and so in every thread started later, and the watcher alone takes them. A signal
// the process inherited as ignored (a program started with nohup) stays ignored. `handler` runs on
// the watcher with the first signal's number and may block; any later stop signal ends the process
// at once with 128 + its number. Only the first call does anything.
void WatchStopSignals(StopSignalHandler handler);

// "SIGINT", "SIGTERM", "SIGHUP", else "signal N".
std::string SignalName(int signal);

// Gives a program this process starts an empty signal mask, whatever the starting thread blocks.
void UnblockSignalsInChild(posix_spawnattr_t& attributes);

} // namespace Host
