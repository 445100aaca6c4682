/*
 * Maps each kind of user path to a folder below the game folder and keeps the result in one table
 * for the whole process. CreateUserFolder checks the tree for links that lead outside, creates the
 * settings folder and registers the user folder. FillUserPaths then has to fill the table before
 * UserPath or UserPaths give anything but empty paths.
 */
#include "app/user_paths/user_paths.h"

#include <stdexcept>
#include <system_error>

#include "app/shell/shell.h"
#include "orbis/common/util.h"

namespace Zeph {

namespace {

// Relative paths under the user folder, in the order of UserPathKind.
constexpr const char* kRelativePaths[kUserPathKindCount] = {
    "settings",
    "dumps",
    "screenshots",
    "shader_cache",
    "guest_home/temp",
    "guest_home/data",
    "guest_home/sys_modules",
    "guest_home/download",
    "dumps",
    "guest_home/cheats",
    "guest_home/patches",
    "guest_home/game_data",
    "guest_home/custom_trophy",
    "settings/custom_configs",
    "guest_home/cache",
    "guest_home/fonts",
    "guest_home/trophy",
    "guest_home",
    "guest_home/custom_modules",
    "saves",
};

// Built on first use, so it does not depend on the order in which other static objects are set up.
std::array<std::filesystem::path, kUserPathKindCount>& Table() {
    static std::array<std::filesystem::path, kUserPathKindCount> table;
    return table;
}

// The game folder may come from someone else: a link where the runtime writes is followed only
// when it resolves inside the game folder.
void RefuseLinkOutside(const std::filesystem::path& folder, const std::filesystem::path& game_root) {
    std::error_code ec;
    // symlink_status looks at the link itself. A folder that does not exist yet is no link and
    // passes.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(folder, ec))) {
        return;
    }
    const std::filesystem::path target = std::filesystem::canonical(folder, ec);
    if (ec) {
        throw std::runtime_error("The user folder " + folder.string() + " is a link that does not resolve");
    }
    if (!Common::PathStartsWith(target, game_root)) {
        throw std::runtime_error("The user folder " + folder.string() + " is a link to " + target.string() +
                                 ", outside the game folder");
    }
}

} // namespace

std::filesystem::path CreateUserFolder(const std::filesystem::path& game_folder) {
    const std::filesystem::path user_folder = game_folder / kUserFolderName;
    const std::filesystem::path settings = user_folder / kRelativePaths[0];
    std::error_code ec;
    // Links in the game folder's own path are resolved, because the targets compared with it are
    // canonical as well.
    const std::filesystem::path game_root = std::filesystem::weakly_canonical(game_folder, ec);
    if (ec) {
        throw std::filesystem::filesystem_error("weakly_canonical", game_folder, ec);
    }
    RefuseLinkOutside(user_folder, game_root);
    // Every folder of the table below the user folder, each component of it.
    for (const char* relative : kRelativePaths) {
        std::filesystem::path folder = user_folder;
        // For "guest_home/temp" both guest_home and guest_home/temp are checked, as a link at
        // either level could lead outside. All checks come before the first folder is created.
        for (const auto& part : std::filesystem::path(relative)) {
            folder /= part;
            RefuseLinkOutside(folder, game_root);
        }
    }
    std::filesystem::create_directories(settings, ec);
    if (ec) {
        throw std::filesystem::filesystem_error("create_directories", settings, ec);
    }
    SetUserFolder(user_folder);
    return user_folder;
}

// A relative user folder throws at the first kind, before any entry has changed.
void FillUserPaths(const std::filesystem::path& user_folder) {
    auto& table = Table();
    for (std::size_t kind = 0; kind < kUserPathKindCount; ++kind) {
        std::filesystem::path path = user_folder / kRelativePaths[kind];
        if (!path.is_absolute()) {
            throw std::runtime_error("Orbis host path must be absolute");
        }
        table[kind] = std::move(path);
    }
}

const std::array<std::filesystem::path, kUserPathKindCount>& UserPaths() { return Table(); }

// The kind is used as an index without a check, so it must be below kUserPathKindCount. The
// reference stays valid, but a later FillUserPaths changes the path behind it.
const std::filesystem::path& UserPath(UserPathKind kind) { return Table()[static_cast<std::size_t>(kind)]; }

} // namespace Zeph
