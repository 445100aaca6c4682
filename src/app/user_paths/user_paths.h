#pragma once
// The user folder inside the game folder and the table of host folders below it that the other
// subsystems write their files to.
#include <array>
#include <filesystem>

namespace Zeph {

enum class UserPathKind {
    settings,
    dumps,
    screenshots,
    shader_cache,
    temp,
    data,
    sys_modules,
    download,
    dumps_alt,
    cheats,
    patches,
    game_data,
    custom_trophy,
    custom_configs,
    cache,
    fonts,
    trophy,
    guest_home,
    custom_modules,
    saves,
};
inline constexpr std::size_t kUserPathKindCount = static_cast<std::size_t>(UserPathKind::saves) + 1;

inline constexpr const char* kUserFolderName = "_ostrevel_";

// Joins the game folder with the user folder's name, creates its `settings` sub-folder with every
// missing parent, and makes it the process-wide user folder (Zeph::UserFolder). Returns the user
// folder. Throws std::filesystem::filesystem_error naming "create_directories", or
// std::runtime_error naming the link when the user folder or one of its table's folders is a
// link that does not resolve inside the game folder.
std::filesystem::path CreateUserFolder(const std::filesystem::path& game_folder);

// Fills the table from the user folder. Throws std::runtime_error
// "Orbis host path must be absolute" for a relative result. Runs once during start-up, before
// any other thread reads the table.
void FillUserPaths(const std::filesystem::path& user_folder);

// The table; entries are empty until FillUserPaths ran. Read without a lock.
const std::array<std::filesystem::path, kUserPathKindCount>& UserPaths();
const std::filesystem::path& UserPath(UserPathKind kind);

} // namespace Zeph
