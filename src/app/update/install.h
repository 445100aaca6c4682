#pragma once
// Installing a verified update into the running executable's folder: only known names, every file
// staged first, then each target replaced with a backup and the executable last, then the restart.
// Any failure after staging began puts every replaced file back.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/archive.h"
#include "orbis/common/types.h"

namespace Zeph::Update {

// The program the archive must carry; it is replaced last and started by the restart.
inline constexpr std::string_view kExecutableName = "zeph";
// The running program's backup, kept in the folder until the next install.
inline constexpr std::string_view kExecutableBackupName = "zeph.update.old";

struct AcceptedName {
    std::string_view name;  // the exact name, or a pattern matched against the whole name
    bool pattern;
    bool executable;        // installed with the executable bits
    bool only_when_missing; // an existing file of that path is left as it is
};
// The only names an archive may carry (exact and case-sensitive).
inline constexpr AcceptedName kAcceptedNames[] = {
    {.name = kExecutableName, .pattern = false, .executable = true, .only_when_missing = false},
    {.name = "zeph_debug.sh", .pattern = false, .executable = true, .only_when_missing = false},
    {.name = "_ostrevel_/shader_cache/recipes-hash2-aes.bin",
     .pattern = false,
     .executable = false,
     .only_when_missing = true},
    {.name = "^licenses/[A-Za-z0-9_-][A-Za-z0-9_.-]*\\.txt$",
     .pattern = true,
     .executable = false,
     .only_when_missing = false},
};

// Installs `files` into `install_folder` and calls `restart` once everything is in place; a throw
// from it undoes the install like any other failure. Throws through ThrowRuntimeError. While it
// runs, a process killed at any moment leaves every target path holding a whole file, old or new;
// on a file system without hard links a target's path may instead be empty, its old file then
// being the backup in the staging folder (or "zeph.update.old" for the program).
void Install(const std::vector<ArchiveFile>& files, const std::filesystem::path& install_folder,
             const std::function<void()>& restart);

// The new program's arguments: itself, "--game-dir" with the absolute game folder joined with
// ".", and "--debug" or "--debug=2" at those debug levels.
std::vector<std::string> RestartArguments(const std::filesystem::path& program,
                                          const std::filesystem::path& game_folder, u32 debug_level);

} // namespace Zeph::Update
