#pragma once
// The program entry: command line, UI language, update-offer child, restart hand-over, leftover
// files and the release check, then the runtime start-up.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph {

class ReleaseCheck;

inline constexpr std::string_view kRunningVersion = "v0.3.5-alpha";
inline constexpr std::string_view kGameTitle = "Pale Oath Saga";

// Deleted from the executable folder at every normal start, in this order.
inline constexpr std::array<std::string_view, 4> LeftoverUpdateFiles{
    "zeph.dll", "zeph_debug.exe", "zeph_update.exe", "zeph_update.update.old"};

// FNV-1a 64 over the UTF-16 code units of the path with ASCII letters in upper case.
u64 UpdateLockHash(const std::filesystem::path& executable_folder);
// "ZEPHostrevel-update-{:016x}": copies started from one folder share it.
std::string UpdateLockName(const std::filesystem::path& executable_folder);

// Shows the offer of `version`, answers the parent on standard output and ends the process.
[[noreturn]] void ShowUpdateOffer(const std::string& version);

// The whole entry; `args` holds the program first. Returns the exit code.
int EntryMain(const std::vector<std::string>& args, ReleaseCheck& release_check);

} // namespace Zeph
