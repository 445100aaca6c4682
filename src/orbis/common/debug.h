#pragma once
// The process-wide debug level (0 normal, 1 and 2 diagnostics) and the switches read from the
// environment on top of it.
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Common {

// The larger of ZEPH_DEBUG ("1" or "2") and --debug / --debug=2 on the command line; computed on
// the first call and fixed for the rest of the process.
u32 DebugLevel();
// Pure form of the computation, for tests: `args` holds the program name first.
u32 ComputeDebugLevel(const char* zeph_debug, const std::vector<std::string>& args);

// Off at level 0; otherwise on unless the variable is exactly "0".
bool DebugSwitch(const char* variable);
// Off at level 0; at levels 1 and 2 off for "0", on for any other value, and when the variable is
// absent on only at level 2.
bool DebugLevel2Switch(const char* variable);
// On unless the variable is exactly "0", at any level.
bool EnvironmentSwitch(const char* variable);
// The text of a debug value, or nullptr at level 0 or when it is absent.
const char* DebugValue(const char* variable);

// Pure forms, for tests.
bool DebugSwitchAt(u32 level, const char* value);
bool DebugLevel2SwitchAt(u32 level, const char* value);

// The switches read at static initialisation.
struct DebugSwitches {
    bool copy_log;   // ZEPH_TEMP_COPYLOG
    bool pipe_log;   // ZEPH_TEMP_PIPELOG
    bool bar_sites;  // ZEPH_TEMP_BARSITES
    bool predication; // ZEPH_PREDICATION
    bool boom;       // ZEPH_BOOM
};
const DebugSwitches& Switches();

} // namespace Common
