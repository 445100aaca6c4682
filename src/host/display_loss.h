#pragma once
// The connection to the X display going away (its server ended, a remote session dropped). The
// X library would end the process from inside the failing call, running the exit handlers while
// other threads still use what they tear down; here the runtime is told instead.
namespace Host {

// Runs on the thread whose X call found the connection gone. It must not return: the X library
// ends the process as soon as it does.
using DisplayLossHandler = void (*)();

// Before any connection to a display opens.
void SetDisplayLossHandler(DisplayLossHandler handler);

// Before a call that shows a system message box in a process of its own, which it forks: that
// process inherits this process's handling of a lost display. Starts the call's record of a lost
// display over.
void GuardForkedBoxes();
// Whether a box process of the call since GuardForkedBoxes ended because its display went away
// (async-signal-safe; also read in a later forked process of the same call).
bool BoxDisplayLost();
// In such a forked process only (async-signal-safe): a lost display ends it at once, without the
// exit handlers, which may wait for ever on threads it has no copy of.
void EndAtOnceOnDisplayLoss();

} // namespace Host
