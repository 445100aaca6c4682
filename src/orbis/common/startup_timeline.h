#pragma once
// The start-up's timeline: when each of its steps ended, from the process's start to the first
// presented frame, on whichever thread ran it. At a debug level above 0 the first presented frame
// writes it to the log in time order, so that a slow start shows the step that took the time.
#include <string>
#include <vector>

namespace Common::StartupTimeline {

// Notes that `step` (a static text) ended now on the calling thread. A step's first mark counts;
// marks past the timeline's capacity or after it was written are dropped. Takes no lock and
// allocates nothing.
void Mark(const char* step);

// The timeline's lines: one per step in the order the steps ended, with the time since the process
// started, the time since the step before and the thread. Empty before any mark.
std::vector<std::string> Lines();

// Writes the lines to the log, once, at a debug level above 0; later marks are dropped.
void Finish();

// Forgets every mark (tests).
void ResetForTest();

} // namespace Common::StartupTimeline
