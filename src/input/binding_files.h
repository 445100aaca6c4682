#pragma once
// The binding files in the settings folder's "input_config": "default.ini" with the built-in
// bindings, one file per game (a copy of the default on first use) and "global.ini", loaded for
// every game, whose hotkey lines are completed at every load. Rewrites go through a temporary
// file named after the target and the process, moved over the target in one step.
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Input {

std::string_view DefaultInputConfig();
std::string_view GlobalInputConfigHeader();

// A binding file larger than this is not read: its lines count as none.
constexpr std::size_t kMaxBindingFileBytes = 1 << 20;

// The path of the binding file for `name` ("global", a serial, or empty for the default file),
// creating the folder, the default file and the named file when missing. Throws
// std::filesystem::filesystem_error.
std::filesystem::path GetInputConfigFile(std::string_view name);
// The file the running game uses: the default file with the common-input-file switch on.
std::filesystem::path GetBindingFilePath();

// The lines of a binding file, read without following links; none when the file is missing, is
// not a regular file, is too large or cannot be read.
std::optional<std::vector<std::string>> ReadBindingFileLines(const std::filesystem::path& path);

// Comment cut, whitespace removed, split at the first "=".
bool SplitKeyValue(std::string_view line, std::string& key, std::string& value);

using BindingValueFilter = bool (*)(std::string_view value);
std::vector<std::string> ReadActionBindings(std::istream& stream, std::string_view action, BindingValueFilter filter);
bool IsControllerBindingValue(std::string_view value);
bool IsKeyboardBindingValue(std::string_view value);
std::vector<std::string> GetActionBindings(std::string_view action);
std::vector<std::string> GetDefaultActionBindings(std::string_view action);

// Replaces the action's lines that pass `filter` by one line per new value, at the first replaced
// line (or the end), appends `extra_line` when not empty, and queues the reload event. False when
// the file could not be read or replaced; then it is unchanged.
bool WriteActionBindings(std::string_view action, BindingValueFilter filter, const std::vector<std::string>& values,
                         std::string_view extra_line);
void SetActionBindingForTest(std::string_view action, std::string_view value);

} // namespace Input
