#pragma once
// The end of the process after the graphics side lost its device: a closing line, a crash
// report, the error handed to the main loop, and a watchdog that ends the process with exit code
// 1 whatever the main loop does.
#include <atomic>
#include <string_view>

#include "orbis/common/types.h"

namespace Zeph {

// The registered SDL user-event type of the fatal error; 0 until the main window registers its
// event types.
extern std::atomic<u32> FatalErrorEvent;

// How the launch session is marked closed (set by the launch session's owner; nothing until then).
using LaunchSessionCloser = void (*)();
void SetLaunchSessionCloser(LaunchSessionCloser closer);

// Any thread; the first call proceeds, every later one returns at once. Returns once the error
// is handed over (or never, when it cannot be handed to the main loop).
void FatalGraphicsError(std::string_view reason, std::string_view details);

// The watchdog thread's body: ends the process with code 1 `grace_ns` after the closing line and
// the report are written, or `limit_ns` after it started when they never are.
inline constexpr s64 kWatchdogGraceNs = 5'000'000'000;
inline constexpr s64 kWatchdogLimitNs = 60'000'000'000;
[[noreturn]] void FatalErrorWatchdog(s64 grace_ns = kWatchdogGraceNs, s64 limit_ns = kWatchdogLimitNs);

} // namespace Zeph
