/*
 * Works out one debug level per process and answers whether a diagnostic is on. DebugLevel caches
 * what ComputeDebugLevel finds, the levelled switch functions pass that level and an environment
 * variable's text to the pure At forms, and Switches keeps a set of answers that a static
 * reference fixes before main.
 */
#include "orbis/common/debug.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/process.h"

namespace Common {

u32 ComputeDebugLevel(const char* zeph_debug, const std::vector<std::string>& args) {
    u32 from_env = 0;
    // Only the exact texts 1 and 2 count; 3 or 12 leave the level from the environment at 0.
    if (zeph_debug != nullptr && std::strlen(zeph_debug) == 1 && (zeph_debug[0] == '1' || zeph_debug[0] == '2')) {
        from_env = static_cast<u32>(zeph_debug[0] - '0');
    }
    u32 from_args = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--debug") {
            from_args = std::max<u32>(from_args, 1);
        } else if (args[i] == "--debug=2") {
            // 2 is the highest level, and the max above keeps it when a plain --debug follows.
            from_args = 2;
        }
    }
    return std::max(from_env, from_args);
}

u32 DebugLevel() {
    // A static local is set once, even with several threads calling, so later changes to the
    // environment have no effect on the level.
    static const u32 level = ComputeDebugLevel(std::getenv("ZEPH_DEBUG"), Host::CommandLineArguments());
    return level;
}

bool DebugSwitchAt(u32 level, const char* value) {
    if (level == 0) {
        return false;
    }
    return value == nullptr || std::strcmp(value, "0") != 0;
}

bool DebugLevel2SwitchAt(u32 level, const char* value) {
    if (level == 0) {
        return false;
    }
    if (value == nullptr) {
        return level >= 2;
    }
    return std::strcmp(value, "0") != 0;
}

bool DebugSwitch(const char* variable) {
    const u32 level = DebugLevel();
    return level > 0 && DebugSwitchAt(level, std::getenv(variable));
}

bool DebugLevel2Switch(const char* variable) {
    const u32 level = DebugLevel();
    return level > 0 && DebugLevel2SwitchAt(level, std::getenv(variable));
}

bool EnvironmentSwitch(const char* variable) {
    const char* value = std::getenv(variable);
    return value == nullptr || std::strcmp(value, "0") != 0;
}

const char* DebugValue(const char* variable) { return DebugLevel() > 0 ? std::getenv(variable) : nullptr; }

const DebugSwitches& Switches() {
    // predication alone ignores the level, so it is on by default even at level 0.
    static const DebugSwitches switches{
        .copy_log = DebugLevel2Switch("ZEPH_TEMP_COPYLOG"),
        .pipe_log = DebugSwitch("ZEPH_TEMP_PIPELOG"),
        .bar_sites = DebugLevel2Switch("ZEPH_TEMP_BARSITES"),
        .predication = EnvironmentSwitch("ZEPH_PREDICATION"),
        .boom = DebugLevel2Switch("ZEPH_BOOM"),
    };
    return switches;
}

namespace {
// Fix the switches before the program entry runs, as the level is.
[[maybe_unused]] const DebugSwitches& g_switches = Switches();
} // namespace

} // namespace Common
