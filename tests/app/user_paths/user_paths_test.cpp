/*
 * Turns a game folder into a user folder and a table of paths, and checks both against real
 * folders in a temporary directory. CreateUserFolder runs first and makes the settings subfolder;
 * FillUserPaths then builds the table from the root it returned, and UserPath and UserPaths read
 * it back. No handle is passed between these calls, so the table is shared state that must be
 * filled before it is read. The failure and link tests judge the exceptions and what is left on
 * disk.
 */
#include <set>

#include <gtest/gtest.h>

#include "app/shell/shell.h"
#include "app/user_paths/user_paths.h"
#include "support/temp_dir.h"

namespace {

using Zeph::UserPathKind;

TEST(UserPaths, TableEntriesUnderTheUserFolder) {
    TestSupport::TempDir dir;
    const auto user = Zeph::CreateUserFolder(dir.path());
    EXPECT_EQ(user, dir.path() / "_ostrevel_");
    EXPECT_TRUE(std::filesystem::is_directory(user / "settings"));
    EXPECT_EQ(Zeph::UserFolder(), user);

    Zeph::FillUserPaths(user);
    struct Case {
        UserPathKind kind;
        const char* relative;
    } cases[] = {
        {UserPathKind::settings, "settings"},
        {UserPathKind::dumps, "dumps"},
        {UserPathKind::dumps_alt, "dumps"},
        {UserPathKind::temp, "guest_home/temp"},
        {UserPathKind::sys_modules, "guest_home/sys_modules"},
        {UserPathKind::custom_configs, "settings/custom_configs"},
        {UserPathKind::guest_home, "guest_home"},
        {UserPathKind::custom_modules, "guest_home/custom_modules"},
        {UserPathKind::saves, "saves"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Zeph::UserPath(c.kind), user / c.relative) << c.relative;
    }
    // A set drops equal paths, so its size shows how many different folders the table names.
    std::set<std::filesystem::path> distinct;
    for (const auto& path : Zeph::UserPaths()) {
        EXPECT_TRUE(path.is_absolute()) << path;
        distinct.insert(path);
    }
    // Only dumps and dumps_alt share a folder.
    EXPECT_EQ(distinct.size(), Zeph::kUserPathKindCount - 1);
    // Nothing but the settings folder is made ahead of its users.
    EXPECT_FALSE(std::filesystem::exists(user / "guest_home"));
}

TEST(UserPaths, Failures) {
    EXPECT_THROW(
        {
            try {
                Zeph::FillUserPaths("relative/_ostrevel_");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Orbis host path must be absolute");
                // EXPECT_THROW sees just the type, so the text is checked in here and the
                // exception passed on to it.
                throw;
            }
        },
        std::runtime_error);

    // A game folder that cannot hold the user folder (here: a file) fails before anything is set.
    TestSupport::TempDir dir;
    const auto file = dir.Write("not-a-folder", "x");
    try {
        Zeph::CreateUserFolder(file);
        FAIL() << "no exception";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos) << e.what();
        // The failing path is the settings folder, two levels below the file, so both levels are
        // asked for in one call.
        EXPECT_EQ(e.path1(), file / "_ostrevel_" / "settings");
    }
}

// The user folder, or a folder of its table, that is a link is used only when it resolves inside
// the game folder; otherwise start-up stops naming it, and nothing is created where it points.
TEST(UserPaths, LinksInTheUserFolderStayInsideTheGameFolder) {
    struct Case {
        const char* what;
        const char* link;   // relative to the game folder
        const char* target; // relative to the temp folder
        bool accepted;
    } cases[] = {
        {"user folder to a folder outside", "_ostrevel_", "outside", false},
        {"user folder to a folder inside", "_ostrevel_", "game/real_user", true},
        {"user folder dangling", "_ostrevel_", "missing", false},
        {"settings to a folder outside", "_ostrevel_/settings", "outside", false},
        {"dumps to a folder outside", "_ostrevel_/dumps", "outside", false},
        {"guest home to a folder outside", "_ostrevel_/guest_home", "outside", false},
        {"settings to a folder inside", "_ostrevel_/settings", "game/other_settings", true},
    };
    for (const Case& c : cases) {
        TestSupport::TempDir dir;
        const auto game = dir.path() / "game";
        std::filesystem::create_directories(dir.path() / "outside");
        std::filesystem::create_directories(game / "real_user");
        std::filesystem::create_directories(game / "other_settings");
        // For a link such as _ostrevel_/settings this makes _ostrevel_ a real folder, so the last
        // component alone is a link. Without the parent the link could not be created.
        std::filesystem::create_directories((game / c.link).parent_path());
        // A link may be made to a target that does not exist, which is how the "missing" case gets
        // its dangling link.
        std::filesystem::create_directory_symlink(dir.path() / c.target, game / c.link);
        if (c.accepted) {
            EXPECT_NO_THROW(Zeph::CreateUserFolder(game)) << c.what;
            // is_directory follows links, so this holds whether settings was created through the
            // linked user folder or is itself a link to other_settings.
            EXPECT_TRUE(std::filesystem::is_directory(game / "_ostrevel_" / "settings")) << c.what;
            continue;
        }
        try {
            Zeph::CreateUserFolder(game);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("The user folder " + (game / c.link).string() + " is a link"),
                      std::string::npos)
                << c.what << ": " << e.what();
        }
        // A folder created through the link before the refusal would show up in one of these two
        // places.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "outside")) << c.what;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing")) << c.what;
    }
}

} // namespace
