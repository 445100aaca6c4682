#pragma once
// The restart hand-over: settings read only at start-up take effect in a new copy of the runtime.
// This copy starts a replacement, waits until it is ready, writes config.cfg only then, and
// ends; the replacement goes on once this process is gone, so the game never runs twice and a
// replacement that cannot get ready leaves the settings file untouched.
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "app/settings/settings.h"

namespace Zeph {

// Whether the record holds only values the settings reader takes back.
bool ValidRestartSettings(const Settings& settings);
// The 20 start-up keys in the file's order, then the 15 extra options.
std::vector<ConfigEntry> RestartConfigPairs(const Settings& settings);

inline constexpr int kReplacementReadyMs = 10'000;

struct RestartTarget {
    std::filesystem::path program; // the replacement executable
    int ready_timeout_ms = kReplacementReadyMs;
    // Where the replacement's pid goes, so that a test can collect it; may be null.
    int* replacement_pid = nullptr;
};
// The runtime's executable in this executable's folder.
RestartTarget DefaultRestartTarget();

// The replacement's arguments: --restart-after <process> <cancel> <ready> --game-dir <folder>,
// with the descriptor numbers the replacement sees.
std::vector<std::string> ReplacementArguments(const std::filesystem::path& program,
                                              const std::filesystem::path& game_folder);

// Returns once the replacement is ready and the settings (if any, and not `just_in_time`) are
// written; the caller then ends the process. Throws std::runtime_error otherwise, after calling
// the hand-over off, with config.cfg untouched unless its own write failed.
void RestartWithSettings(const std::filesystem::path& game_folder, const Settings* settings, bool just_in_time);
void RestartWithSettings(const std::filesystem::path& game_folder, const Settings* settings, bool just_in_time,
                         const RestartTarget& target);

} // namespace Zeph
