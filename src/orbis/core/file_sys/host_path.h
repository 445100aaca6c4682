#pragma once
// Joining guest-relative paths to host folders. Guest paths are narrow "/"-separated strings;
// host paths are std::filesystem::path. A relative path never leaves the folder it is joined to:
// "." and ".." are resolved lexically and links that lead outside are refused. The game was made
// for case-insensitive hosts, so a component missing under its exact name is looked up again
// ignoring ASCII case.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Core::FileSys {

// "a/./b/../c" -> "a/c"; empty segments are dropped. Nothing when ".." would climb above the start.
std::optional<std::string> CleanRelativePath(std::string_view relative);

// `root` joined with `relative` (already cleaned), with case-insensitive matching of components
// that are missing under their exact names. A missing tail is joined as given.
std::filesystem::path JoinCaseInsensitive(const std::filesystem::path& root, std::string_view relative);

// True when `path`, with its links followed as far as they exist, lies in `root` (or is it).
bool StaysInside(const std::filesystem::path& root, const std::filesystem::path& path);

// Clean, join and check in one step; nothing when the result would leave `root`.
std::optional<std::filesystem::path> JoinInsideRoot(const std::filesystem::path& root, std::string_view relative);

// Forgets the remembered folder listings of the case-insensitive lookup and of the watched
// folders (tests that rename).
void ClearCaseCacheForTest();

} // namespace Core::FileSys
