// Installing into a temporary folder that holds a stand-in for the program (never the build's
// own): what lands where, what is refused before any write, and the rollback from failures made
// by the file-operations seam (root is never refused by permissions).
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/update/install.h"
#include "host/file_ops.h"
#include "support/killed_writer.h"
#include "support/temp_dir.h"
#include "update_fixtures.h"

namespace {

namespace fs = std::filesystem;
using UpdateTest::File;
using UpdateTest::Leftovers;
using UpdateTest::Snapshot;
using Zeph::Update::ArchiveFile;
using Zeph::Update::Install;

struct Folder {
    TestSupport::TempDir dir;
    Folder() {
        UpdateTest::WriteExecutable(dir.path() / "zeph", "old program");
        UpdateTest::WriteExecutable(dir.path() / "zeph_debug.sh", "old script");
        dir.Write("licenses/a.txt", "old license");
        dir.Write("saves/slot", "the player's");
    }
    const fs::path& path() const { return dir.path(); }
};

std::vector<ArchiveFile> Release() {
    return {File("zeph", "new program"), File("licenses/a.txt", "new license"), File("licenses/b-2.txt", "added"),
            File("zeph_debug.sh", "new script"), File("_ostrevel_/shader_cache/recipes-hash2-aes.bin", "recipes")};
}

unsigned Mode(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
}

std::string InstallError(const std::vector<ArchiveFile>& files, const fs::path& folder,
                         const std::function<void()>& restart = [] {}) {
    try {
        Install(files, folder, restart);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Also where the file system has no hard links: the backups are then the old files moved aside.
TEST(Install, PutsEveryFileInPlaceWithTheProgramLastThenRestarts) {
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "with hard links" : "without hard links");
        if (!links) {
            Host::FileOps::FailEveryCallFrom("link", 1, EPERM);
        }
        Folder folder;
        int restarts = 0;
        Install(Release(), folder.path(), [&] {
            ++restarts;
            // Everything is in place before the restart, the program included.
            EXPECT_EQ(TestSupport::TempDir::Read(folder.path() / "zeph"), "new program");
            EXPECT_EQ(TestSupport::TempDir::Read(folder.path() / "licenses/b-2.txt"), "added");
        });
        EXPECT_EQ(restarts, 1);
        const fs::path& p = folder.path();
        EXPECT_EQ(TestSupport::TempDir::Read(p / "zeph"), "new program");
        EXPECT_EQ(TestSupport::TempDir::Read(p / "zeph.update.old"), "old program");
        EXPECT_EQ(TestSupport::TempDir::Read(p / "zeph_debug.sh"), "new script");
        EXPECT_EQ(TestSupport::TempDir::Read(p / "licenses/a.txt"), "new license");
        EXPECT_EQ(TestSupport::TempDir::Read(p / "_ostrevel_/shader_cache/recipes-hash2-aes.bin"), "recipes");
        EXPECT_EQ(TestSupport::TempDir::Read(p / "saves/slot"), "the player's");
        EXPECT_EQ(Mode(p / "zeph"), 0755u);
        EXPECT_EQ(Mode(p / "zeph.update.old"), 0755u);
        EXPECT_EQ(Mode(p / "zeph_debug.sh"), 0755u);
        EXPECT_EQ(Mode(p / "licenses/b-2.txt"), 0644u);
        EXPECT_EQ(Leftovers(p), std::vector<std::string>{"zeph.update.old"}) << "no staging folder is left";

        // The next install replaces the stale backup and leaves an existing recipes file alone.
        folder.dir.Write("_ostrevel_/shader_cache/recipes-hash2-aes.bin", "built here");
        std::vector<ArchiveFile> next = Release();
        next[0] = File("zeph", "newer program");
        Install(next, p, [] {});
        EXPECT_EQ(TestSupport::TempDir::Read(p / "zeph"), "newer program");
        EXPECT_EQ(TestSupport::TempDir::Read(p / "zeph.update.old"), "new program");
        EXPECT_EQ(TestSupport::TempDir::Read(p / "_ostrevel_/shader_cache/recipes-hash2-aes.bin"), "built here");
        Host::FileOps::ResetFailuresForTest();
    }
}

TEST(Install, RefusesBadReleasesBeforeAnyWrite) {
    struct Case {
        const char* name;
        std::vector<ArchiveFile> files;
        std::string error;
    } cases[] = {
        {"a name outside the table", {File("zeph", "x"), File("readme.txt", "x")}, "Unexpected file in the release: readme.txt"},
        {"a license below a folder", {File("zeph", "x"), File("licenses/sub/a.txt", "x")},
         "Unexpected file in the release: licenses/sub/a.txt"},
        {"a hidden license", {File("zeph", "x"), File("licenses/.hidden.txt", "x")},
         "Unexpected file in the release: licenses/.hidden.txt"},
        {"a path out of the folder", {File("../zeph", "x"), File("zeph", "x")}, "Unexpected file in the release: ../zeph"},
        {"the program's name in capitals", {File("zeph", "x"), File("ZEPH", "x")}, "Unexpected file in the release: ZEPH"},
        {"names equal but for case", {File("zeph", "x"), File("licenses/A.txt", "x"), File("licenses/a.txt", "x")},
         "Invalid release contents."},
        {"an empty file", {File("zeph", "x"), File("zeph_debug.sh", "")}, "Invalid release contents."},
        {"no program", {File("licenses/a.txt", "x")}, "The release has no zeph."},
        {"nothing at all", {}, "The release has no zeph."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const auto before = Snapshot(folder.path());
        bool restarted = false;
        EXPECT_EQ(InstallError(c.files, folder.path(), [&] { restarted = true; }), c.error);
        EXPECT_FALSE(restarted);
        EXPECT_EQ(Snapshot(folder.path()), before);
    }
}

TEST(Install, RefusesADestinationFolderThatIsNoPlainFolder) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to a folder" : "a file");
        TestSupport::TempDir elsewhere;
        Folder folder;
        fs::remove_all(folder.path() / "licenses");
        if (link) {
            fs::create_directory_symlink(elsewhere.path(), folder.path() / "licenses");
        } else {
            folder.dir.Write("licenses", "a file");
        }
        const auto before = Snapshot(folder.path());
        EXPECT_EQ(InstallError(Release(), folder.path()),
                  "The update destination is not a plain folder: " + (folder.path() / "licenses").string());
        EXPECT_EQ(Snapshot(folder.path()), before);
        EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing is written through the link";
    }
}

// Each failure lands after some files were replaced; the rollback restores every one of them,
// executable bits included, and leaves neither staging folder nor backup. Without hard links the
// renames run in this order: licenses/a.txt moved aside (1) and replaced (2), licenses/b-2.txt
// added (3), zeph_debug.sh moved (4) and replaced (5), the recipes added (6), the program moved
// (7) and replaced (8).
TEST(Install, RollsBackEveryFileAfterALateFailure) {
    const std::size_t steps = Release().size();
    struct Case {
        const char* name;
        bool links;
        const char* operation;
        unsigned nth;
        bool restart_fails;
        std::string error_start;
    } cases[] = {
        {"the program's replacement", true, "rename", static_cast<unsigned>(steps), false, "Install "},
        {"the program's backup", true, "link", 3, false, "Back up "},
        {"a license's staging", true, "write", 2, false, "Write "},
        {"the restart", true, "", 0, true, "restart refused"},
        {"without links: the program's replacement after its move", false, "rename", 8, false, "Install "},
        {"without links: the program's move", false, "rename", 7, false, "Move "},
        {"without links: the script's replacement after its move", false, "rename", 5, false, "Install "},
        {"without links: the restart", false, "", 0, true, "restart refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        UpdateTest::WriteExecutable(folder.path() / "zeph.update.old", "older program");
        const auto before = Snapshot(folder.path());
        if (!c.links) {
            Host::FileOps::FailEveryCallFrom("link", 1, EPERM);
        }
        if (c.operation[0] != '\0') {
            Host::FileOps::FailNthCall(c.operation, c.nth);
        }
        const std::string error = InstallError(Release(), folder.path(), [&] {
            if (c.restart_fails) {
                throw std::runtime_error("restart refused");
            }
        });
        Host::FileOps::ResetFailuresForTest();
        EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
        auto after = Snapshot(folder.path());
        // A stale backup of an earlier install goes once the program is backed up anew.
        if (!after.contains("zeph.update.old")) {
            after["zeph.update.old"] = before.at("zeph.update.old");
        }
        // Folders made for files that were never installed may stay, empty.
        for (const char* made : {"_ostrevel_", "_ostrevel_/shader_cache"}) {
            if (!before.contains(made)) {
                after.erase(made);
            }
        }
        EXPECT_EQ(after, before);
        std::vector<std::string> left = Leftovers(folder.path());
        std::erase(left, "zeph.update.old");
        EXPECT_EQ(left, std::vector<std::string>{}) << "no staging folder is left";
    }
}

TEST(Install, AFailedRestoreKeepsTheBackupsAndSaysWhere) {
    Folder folder;
    // The restart fails; then the first rename of the rollback (the program's restore) fails.
    const std::string error = InstallError(Release(), folder.path(), [&] {
        Host::FileOps::FailNthCall("rename", 1);
        throw std::runtime_error("restart refused");
    });
    Host::FileOps::ResetFailuresForTest();
    ASSERT_EQ(error.rfind("Could not restore every file. Backups: " + folder.path().string() + "/.zeph-update-", 0), 0u)
        << error;
    EXPECT_NE(error.find("\nRestore " + (folder.path() / "zeph").string() + " failed"), std::string::npos) << error;
    EXPECT_EQ(Leftovers(folder.path()).size(), 2u) << "the staging folder is kept";
    EXPECT_EQ(TestSupport::TempDir::Read(folder.path() / "zeph.update.old"), "old program");
    EXPECT_EQ(TestSupport::TempDir::Read(folder.path() / "licenses/a.txt"), "old license") << "the rest is restored";
}

// An install killed at any moment leaves the program's path holding the old or the new program and
// every other file whole. The writer alternates two releases and acknowledges each finished one.
TEST(Install, AKilledInstallLeavesWholeFiles) {
    std::vector<ArchiveFile> a = Release();
    std::vector<ArchiveFile> b = Release();
    for (ArchiveFile& f : a) {
        f.data.assign(64 * 1024, 'A');
    }
    for (ArchiveFile& f : b) {
        f.data.assign(48 * 1024, 'B');
    }
    const auto whole = [](const std::string& content) {
        return content == std::string(64 * 1024, 'A') || content == std::string(48 * 1024, 'B');
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Folder folder;
        Install(a, folder.path(), [] {});
        const auto result = TestSupport::RunAndKillWriter(
            [&](int ack_fd) {
                for (u64 i = 1;; ++i) {
                    Install(i % 2 ? b : a, folder.path(), [] {});
                    (void)!::write(ack_fd, &i, sizeof(i));
                }
            },
            folder.path() / "zeph", static_cast<u32>(round % 3), false, std::chrono::microseconds(150 * round));
        ASSERT_TRUE(result.killed);
        for (const ArchiveFile& f : a) {
            if (f.name.starts_with("_ostrevel_")) {
                continue; // installed only when missing
            }
            const fs::path path = folder.path() / f.name;
            EXPECT_TRUE(whole(TestSupport::TempDir::Read(path))) << f.name;
        }
        EXPECT_EQ(Mode(folder.path() / "zeph"), 0755u);
    }
}

} // namespace
