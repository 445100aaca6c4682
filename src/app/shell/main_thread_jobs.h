#pragma once
// Work other threads hand to the main thread, which alone may touch SDL's window and event
// state: each job travels as an SDL user event, runs in the main loop, and its caller waits.
#include <functional>

#include <SDL.h>

namespace Zeph::MainThread {

// The calling thread is the one whose loop runs the jobs (the main loop calls it when it starts).
void Adopt();
// Runs `job` on the main thread and waits for it; on the main thread it runs at once. False, with
// SDL's error text set, when the job cannot be queued or the main loop stopped taking jobs.
bool RunAndWait(const std::function<void()>& job);
// The main loop: runs the job `event` carries; false for any other event.
bool RunJob(const SDL_Event& event);
// The main loop ends: waiting callers return false, later jobs are refused.
void Close();

} // namespace Zeph::MainThread
