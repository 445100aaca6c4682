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
        EXPECT_EQ(e.path1(), file / "_ostrevel_" / "settings");
    }
}

} // namespace
