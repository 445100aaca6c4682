/*
 * Tests how guest paths are turned into host files through mounts, overlay folders and links. One
 * resolution picks the backend, and opening, reading, querying and listing all have to agree with
 * it. A game mounted from "Game" is searched in "Game-mods", then "Game-UPDATE", then the folder
 * itself, and nothing outside those roots may be reached. Further tests change the host folders
 * behind the table's back to check remembered resolutions, redirect game files through a global
 * hook, and create files in writable mounts.
 */
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/host_path.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Core::FileSys::GuestPath;
using Core::FileSys::MountTable;
namespace OpenMode = Core::FileSys::OpenMode;

// A game folder with all three overlays beside it and a secret outside the game's tree.
class GameFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The case cache outlives a single table, so it is emptied here to keep names seen by
        // earlier tests from answering in this one.
        Core::FileSys::ClearCaseCacheForTest();
        game = tmp.path() / "Game";
        tmp.Write("Game/sce_sys/param.sfo", "base-sfo");
        // x.txt and data/a.bin exist in both the game folder and the mods overlay, with different
        // content, so a test can tell which one was served.
        tmp.Write("Game/x.txt", "base-x");
        tmp.Write("Game/only_base.txt", "base-only");
        tmp.Write("Game/data/a.bin", "base-a");
        tmp.Write("Game-mods/x.txt", "mods-x");
        tmp.Write("Game-mods/only_mods.txt", "mods-only");
        tmp.Write("Game-mods/data/a.bin", "mods-a");
        // Both "-UPDATE" and "-patch" exist and both hold u.txt; with "-UPDATE" present the patch
        // folder must not be used at all.
        tmp.Write("Game-UPDATE/u.txt", "update-u");
        tmp.Write("Game-UPDATE/data/new.bin", "update-new");
        tmp.Write("Game-patch/u.txt", "patch-u");
        tmp.Write("Game-patch/p.txt", "patch-p");
        tmp.Write("secret/key.txt", "secret");
        // Three links: one to a folder outside the root, one to an absolute host file, and one
        // that stays inside the game folder and so must keep working.
        fs::create_symlink(tmp.path() / "secret", game / "escape");
        fs::create_symlink("/etc/hostname", game / "host_file");
        fs::create_symlink(game / "sce_sys", game / "inner");
        table.Mount(game, "/app0", true);
    }

    std::string Read(std::string_view guest) {
        auto bytes = table.ReadFile(GuestPath(guest));
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
    }

    // Declared first and so destroyed last: the table is gone before its folders are deleted.
    TestSupport::TempDir tmp;
    fs::path game;
    MountTable table;
};

TEST_F(GameFolder, HostPathsPreferOverlaysAndNeverLeaveTheRoot) {
    struct Case {
        const char* guest;
        const char* expected; // relative to the temp folder; "" for no path
    } cases[] = {
        {"/app0/x.txt", "Game-mods/x.txt"},
        {"/app0/only_base.txt", "Game/only_base.txt"},
        {"/app0/u.txt", "Game-UPDATE/u.txt"},
        {"/app0/p.txt", "Game/p.txt"}, // "-patch" is ignored while "-UPDATE" exists
        {"/app0//sce_sys///param.sfo", "Game/sce_sys/param.sfo"},
        {"/app0/SCE_SYS/Param.SFO", "Game/sce_sys/param.sfo"},
        {"/app0/sce_sys/../x.txt", "Game-mods/x.txt"},
        {"/app0/./data/a.bin", "Game-mods/data/a.bin"},
        {"/app0", "Game"},
        {"/app0/", "Game"},
        {"/app0/.", "Game"},
        {"/app0/inner/param.sfo", "Game/inner/param.sfo"},
        {"/app0/..", ""},
        {"/app0/../secret/key.txt", ""},
        {"/app0/data/../../secret/key.txt", ""},
        {"/app0/escape/key.txt", ""},
        {"/app0/host_file", ""},
        {"/app01/x.txt", ""},
        {"/hostapp/x.txt", ""},
    };
    // Dots are worked out on the guest path first. "/app0/sce_sys/../x.txt" becomes x.txt and then
    // finds the mods overlay, while "/app0/data/../../secret/key.txt" climbs above the mount and
    // gets no path. A missing file such as p.txt still gets a path, in the game folder. "inner"
    // keeps the link's own name in the result.
    for (const auto& c : cases) {
        // An empty text stands for an empty path; joining it to the temp folder would name the
        // folder itself.
        const fs::path expected = *c.expected ? tmp.path() / c.expected : fs::path{};
        EXPECT_EQ(table.GetHostPathForTest(GuestPath(c.guest)), expected) << c.guest;
    }
    bool read_only = false;
    table.GetHostPathForTest(GuestPath("/app0/x.txt"), &read_only);
    EXPECT_TRUE(read_only);
}

TEST_F(GameFolder, OpenAndReadTakeTheFirstBackendHoldingTheFile) {
    struct Case {
        const char* guest;
        const char* content;
    } cases[] = {
        {"/app0/x.txt", "mods-x"},
        {"/app0/only_mods.txt", "mods-only"},
        {"/app0/only_base.txt", "base-only"},
        {"/app0/u.txt", "update-u"},
        {"/app0/data/new.bin", "update-new"},
        {"/app0/sce_sys//param.sfo", "base-sfo"},
        {"/app0/Sce_Sys/PARAM.sfo", "base-sfo"},
        {"/app0/missing.txt", "<none>"},
        {"/app0/data", "<none>"},
        {"/app0/../secret/key.txt", "<none>"},
        {"/app0/escape/key.txt", "<none>"},
        {"/app0/host_file", "<none>"},
    };
    // "/app0/data" exists but is a folder, so reading it as a file gives nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(Read(c.guest), c.content) << c.guest;
    }
    EXPECT_TRUE(table.Exists(GuestPath("/app0/only_mods.txt")));
    // The link is there on the host, yet its target lies outside the root, so to the guest it does
    // not exist.
    EXPECT_FALSE(table.Exists(GuestPath("/app0/escape")));
    EXPECT_TRUE(table.IsDirectory(GuestPath("/app0/data")));
    EXPECT_FALSE(table.IsDirectory(GuestPath("/app0/x.txt")));
    // Read-only mount: anything but plain reading is refused.
    EXPECT_EQ(table.OpenFile(GuestPath("/app0/x.txt"), OpenMode::CreateTruncate), nullptr);
    // x.txt can be read, so this refusal comes from the mode and not from the path.
    EXPECT_EQ(table.OpenFile(GuestPath("/app0/x.txt"), OpenMode::ReadWrite), nullptr);
}

TEST_F(GameFolder, OneResolutionNamesBackendHostPathAndKind) {
    using Core::FileSys::EntryKind;
    struct Case {
        const char* guest;
        const char* host; // relative to the temp folder
        // Missing is a result too, not a failure: the path then names where the file would be in
        // the game folder.
        EntryKind kind;
        const char* relative;
    } cases[] = {
        {"/app0/x.txt", "Game-mods/x.txt", EntryKind::File, "x.txt"},
        {"/app0/u.txt", "Game-UPDATE/u.txt", EntryKind::File, "u.txt"},
        {"/app0/only_base.txt", "Game/only_base.txt", EntryKind::File, "only_base.txt"},
        {"/app0/data", "Game-mods/data", EntryKind::Directory, "data"},
        {"/app0/missing.txt", "Game/missing.txt", EntryKind::Missing, "missing.txt"},
        {"/app0", "Game", EntryKind::Directory, ""},
    };
    for (const auto& c : cases) {
        const auto path = table.Resolve(GuestPath(c.guest));
        ASSERT_TRUE(path) << c.guest;
        EXPECT_EQ(path->mount->guest_path, "/app0") << c.guest;
        EXPECT_EQ(path->relative, c.relative) << c.guest;
        EXPECT_EQ(path->HostPath(), tmp.path() / c.host) << c.guest;
        EXPECT_EQ(path->entry.kind, c.kind) << c.guest;
        // The first part of the expected host path is the backend's folder, so "Game-mods/x.txt"
        // must come from the backend rooted at "Game-mods".
        EXPECT_EQ(path->backend->Root(), tmp.path() / *fs::path(c.host).begin()) << c.guest;
        // The record opens what it names, without a second lookup.
        auto file = MountTable::Open(*path, OpenMode::Read);
        // A folder or a missing entry resolves but does not open for reading.
        EXPECT_EQ(file != nullptr, c.kind == EntryKind::File) << c.guest;
    }
    for (const char* outside : {"/app0/..", "/app0/escape/key.txt", "/nowhere/x"}) {
        // Two answers are accepted for a path that leads nowhere: no record at all, or a record
        // with an empty host path.
        const auto path = table.Resolve(GuestPath(outside));
        EXPECT_TRUE(!path || path->HostPath().empty()) << outside;
    }
}

// Resolutions are remembered; each case resolves a path, changes the folders on the host (not
// through the table) and resolves it again.
TEST_F(GameFolder, RememberedResolutionsFollowHostChanges) {
    struct Case {
        const char* what;
        const char* guest;
        const char* before; // content, "<dir>", or "<none>"
        // Gets the case's own temp folder, not the fixture's, so the changes of one case never
        // reach another.
        std::function<void(TestSupport::TempDir&)> change;
        const char* after;
    } cases[] = {
        {"created after a miss", "/app0/late.txt", "<none>", [](auto& t) { t.Write("Game/late.txt", "late"); }, "late"},
        {"deleted after a hit", "/app0/only_base.txt", "base-only",
         [](auto& t) { fs::remove(t.path() / "Game/only_base.txt"); }, "<none>"},
        {"renamed away", "/app0/sce_sys/param.sfo", "base-sfo",
         [](auto& t) { fs::rename(t.path() / "Game/sce_sys/param.sfo", t.path() / "Game/sce_sys/old.sfo"); }, "<none>"},
        {"renamed in", "/app0/sce_sys/new.sfo", "<none>",
         [](auto& t) { fs::rename(t.path() / "Game/sce_sys/param.sfo", t.path() / "Game/sce_sys/new.sfo"); },
         "base-sfo"},
        {"overlay file added over a base hit", "/app0/only_base.txt", "base-only",
         [](auto& t) { t.Write("Game-mods/only_base.txt", "mods-late"); }, "mods-late"},
        {"overlay folder added over a base hit", "/app0/lvl/f.txt", "base-f",
         [](auto& t) { t.Write("Game-UPDATE/lvl/f.txt", "update-f"); }, "update-f"},
        {"overlay file removed", "/app0/x.txt", "mods-x", [](auto& t) { fs::remove(t.path() / "Game-mods/x.txt"); },
         "base-x"},
        {"case variant added after a miss", "/app0/LATE.TXT", "<none>",
         [](auto& t) { t.Write("Game/late.txt", "late"); }, "late"},
        {"folder replaced by a file", "/app0/lvl", "<dir>",
         [](auto& t) {
             fs::remove_all(t.path() / "Game/lvl");
             t.Write("Game/lvl", "now a file");
         },
         "now a file"},
        // The old folder's listing must not answer for the new folder at the same path.
        {"folder moved away and made again", "/app0/lvl/deep/g.txt", "<none>",
         [](auto& t) {
             // Renaming keeps the old folder alive under a new name, together with its listing of
             // "deep", which has no g.txt. A listing remembered for the old folder would go on
             // reporting a miss.
             fs::rename(t.path() / "Game/lvl", t.path() / "Game/lvl_old");
             t.Write("Game/lvl/deep/g.txt", "new-g");
         },
         "new-g"},
        {"link put in a folder's place", "/app0/lvl/f.txt", "base-f",
         [](auto& t) {
             fs::rename(t.path() / "Game/lvl", t.path() / "Game/lvl_old");
             fs::create_directory_symlink(t.path() / "secret", t.path() / "Game/lvl");
         },
         "<none>"},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh copy of the fixture's folders and a table that remembers
        // nothing yet.
        TestSupport::TempDir case_tmp;
        MountTable case_table;
        // Links are copied as links instead of being followed. Their absolute targets still point
        // into the fixture's folder.
        fs::copy(tmp.path(), case_tmp.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // These files exist just in the copies; the fixture has no "lvl" folder.
        case_tmp.Write("Game/lvl/f.txt", "base-f");
        case_tmp.Write("Game/lvl/deep/f.txt", "base-deep-f");
        case_table.Mount(case_tmp.path() / "Game", "/app0", true);
        auto read = [&](const char* guest) {
            if (case_table.IsDirectory(GuestPath(guest))) {
                return std::string("<dir>");
            }
            auto bytes = case_table.ReadFile(GuestPath(guest));
            return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
        };
        EXPECT_EQ(read(c.guest), c.before) << c.what;
        // The same question again with nothing changed: an answer from memory must equal the first
        // one.
        EXPECT_EQ(read(c.guest), c.before) << c.what << ", remembered";
        // The table is not told about the change and has to notice it on the next lookup by
        // itself.
        c.change(case_tmp);
        EXPECT_EQ(read(c.guest), c.after) << c.what;
    }
}

TEST_F(GameFolder, PromptArchiveReplacesOnlyGameFolderFiles) {
    // This is the sole file in the replacement folder, so for other names the hook returns a path
    // that does not open.
    tmp.Write("prompts/only_base.txt", "prompt");
    std::vector<std::string> asked;
    // The hook is global and captures this test's locals by reference, so it has to be removed
    // before they go out of scope.
    Core::FileSys::SetPromptRedirectHook([&](const Core::FileSys::MountPoint& mount, std::string_view relative) {
        asked.emplace_back(relative);
        // An empty path means no replacement, the answer for mounts that are not marked as a game.
        return mount.game ? tmp.path() / "prompts" / std::string(relative) : fs::path{};
    });
    // The host path and the bytes read agree: both come from the one resolution.
    EXPECT_EQ(table.GetHostPathForTest(GuestPath("/app0/only_base.txt")), tmp.path() / "prompts/only_base.txt");
    EXPECT_EQ(Read("/app0/only_base.txt"), "prompt");
    // A replacement that does not open leaves the game's own file.
    EXPECT_EQ(Read("/app0/sce_sys/param.sfo"), "base-sfo");
    // Overlay files and missing names are never offered to the archive.
    EXPECT_EQ(Read("/app0/x.txt"), "mods-x");
    EXPECT_FALSE(table.Exists(GuestPath("/app0/missing.txt")));
    // Clears the global hook before asked is destroyed; otherwise a lookup in a later test would
    // call into dead references.
    Core::FileSys::SetPromptRedirectHook({});
    // x.txt comes from the mods overlay and missing.txt from nowhere, so neither may have reached
    // the hook.
    for (const std::string& relative : asked) {
        EXPECT_NE(relative, "x.txt");
        EXPECT_NE(relative, "missing.txt");
    }
}

TEST_F(GameFolder, ListingMergesOverlaysWithEachNameOnce) {
    std::vector<std::pair<std::string, fs::path>> listed;
    table.ListDirectory(GuestPath("/app0/"), [&](const fs::path& host, bool is_file) {
        // Folders get a trailing slash, which makes the later comparisons check the kind as well
        // as the name.
        listed.emplace_back(host.filename().string() + (is_file ? "" : "/"), host);
    });
    // A hard stop, because the next two checks index the list.
    ASSERT_GE(listed.size(), 2u);
    EXPECT_EQ(listed[0].first, "./");
    EXPECT_EQ(listed[1].first, "../");

    std::vector<std::string> names;
    for (const auto& [name, host] : listed) {
        names.push_back(name);
    }
    // The game folder's names first, in the host's order, then the overlays' own names.
    const std::vector<std::string> base_names{"sce_sys/", "x.txt", "only_base.txt", "data/", "inner/"};
    for (std::size_t i = 2; i < 2 + base_names.size(); ++i) {
        EXPECT_NE(std::find(base_names.begin(), base_names.end(), names[i]), base_names.end()) << names[i];
    }
    std::vector<std::string> sorted(names.begin() + 2, names.end());
    std::sort(sorted.begin(), sorted.end());
    // x.txt is in two folders but listed once, and p.txt is absent because the patch folder is not
    // in use.
    EXPECT_EQ(sorted, (std::vector<std::string>{"data/", "inner/", "only_base.txt", "only_mods.txt", "sce_sys/",
                                                "u.txt", "x.txt"}));
    for (const auto& [name, host] : listed) {
        if (name == "x.txt") {
            // The name takes its place among the game folder's names, yet the host path is the
            // overlay's, the same file that opening x.txt would give.
            EXPECT_EQ(host, tmp.path() / "Game-mods/x.txt");
        }
        if (name == "u.txt") {
            EXPECT_EQ(host, tmp.path() / "Game-UPDATE/u.txt");
        }
    }
    // Links that lead out of the root are not listed at all.
    EXPECT_EQ(std::count(names.begin(), names.end(), "escape/"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "host_file"), 0);

    std::vector<std::string> sub;
    table.ListDirectory(GuestPath("/app0/data"), [&](const fs::path& host, bool) { sub.push_back(host.filename().string()); });
    // The first two entries are "." and "..", so just the real names after them are sorted.
    std::sort(sub.begin() + 2, sub.end());
    // a.bin lives in the game folder and the mods overlay, and new.bin in the update overlay; the
    // merge works in subfolders as it does at the top.
    EXPECT_EQ(sub, (std::vector<std::string>{".", "..", "a.bin", "new.bin"}));

    int calls = 0;
    table.ListDirectory(GuestPath("/app0/../secret"), [&](const fs::path&, bool) { ++calls; });
    table.ListDirectory(GuestPath("/nothing"), [&](const fs::path&, bool) { ++calls; });
    // A path that leaves the mount and a path with no mount both list nothing, not even "." and
    // "..".
    EXPECT_EQ(calls, 0);
}

// A listing taken after a change names what the folders hold now, each name with the host path
// of the backend serving it.
TEST_F(GameFolder, ListingAfterHostChangesShowsTheChanges) {
    auto list = [&] {
        std::vector<std::string> names;
        table.ListDirectory(GuestPath("/app0/data"), [&](const fs::path& host, bool) {
            // Paths relative to the temp folder keep the backend's folder in the text, so the
            // comparison shows who serves each name.
            names.push_back(fs::relative(host, tmp.path()).string());
        });
        std::sort(names.begin() + 2, names.end());
        return std::vector<std::string>(names.begin() + 2, names.end());
    };
    // Sorting is by byte value, which puts "Game-UPDATE" before "Game-mods".
    EXPECT_EQ(list(), (std::vector<std::string>{"Game-UPDATE/data/new.bin", "Game-mods/data/a.bin"}));
    tmp.Write("Game-mods/data/late.bin", "late");
    tmp.Write("Game-UPDATE/data/a.bin", "update-a"); // behind the mods overlay's own a.bin
    fs::remove(tmp.path() / "Game-UPDATE/data/new.bin");
    // With the update overlay's copy deleted, the name passes to the game folder's new file and
    // the listing must show that path.
    tmp.Write("Game/data/new.bin", "base-new");
    // a.bin still comes from the mods overlay although the update overlay now has one too. "Game-"
    // sorts before "Game/" because "-" is the lower byte.
    EXPECT_EQ(list(), (std::vector<std::string>{"Game-mods/data/a.bin", "Game-mods/data/late.bin", "Game/data/new.bin"}));
}

TEST(MountTable, GuestPathLengthLimit) {
    TestSupport::TempDir tmp;
    MountTable table;
    table.Mount(tmp.path(), "/temp0", false);
    const std::string prefix = "/temp0/";
    // The prefix is 7 bytes, so 248 letters bring the whole guest path to exactly 255, the longest
    // one accepted.
    const std::string name255(255 - prefix.size(), 'a');
    tmp.Write(name255, "x");
    EXPECT_EQ(table.GetHostPathForTest(GuestPath(prefix + name255)), tmp.path() / name255);
    EXPECT_TRUE(table.Exists(GuestPath(prefix + name255)));
    // 256 bytes fail even when collapsing the slashes would make the path shorter.
    const std::string slashes256 = "/temp0//" + std::string(256 - 8, 'b');
    // 8 bytes of prefix and 248 letters make 256. Collapsed it would be 255 and pass, so the limit
    // has to be applied to the path as the guest gave it.
    ASSERT_EQ(slashes256.size(), 256u);
    EXPECT_TRUE(table.GetHostPathForTest(GuestPath(slashes256)).empty());
    EXPECT_FALSE(table.Exists(GuestPath(slashes256)));
    // The mount is writable, so it is the length alone that stops this create.
    EXPECT_EQ(table.OpenFile(GuestPath(slashes256), OpenMode::CreateTruncate), nullptr);
}

TEST(MountTable, WritableMountCreatesOnlyInItsBase) {
    TestSupport::TempDir tmp;
    MountTable table;
    fs::create_directories(tmp.path() / "save");
    // Mounted with a trailing slash; the guest paths below still match it.
    table.Mount(tmp.path() / "save", "/savedata0/", false);
    // Opening for reading must fail without creating the file.
    EXPECT_EQ(table.OpenFile(GuestPath("/savedata0/new.bin"), OpenMode::Read), nullptr);
    {
        // The inner scope closes the file before its content is read back from the host.
        auto file = table.OpenFile(GuestPath("/savedata0/new.bin"), OpenMode::CreateTruncate);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->WriteRaw("hello", 5), 5);
    }
    EXPECT_EQ(TestSupport::TempDir::Read(tmp.path() / "save/new.bin"), "hello");
    // The ".." would land beside the save folder, in a place the host could write to, so the check
    // that follows has to look there.
    EXPECT_EQ(table.OpenFile(GuestPath("/savedata0/../escaped.bin"), OpenMode::CreateTruncate), nullptr);
    EXPECT_FALSE(fs::exists(tmp.path() / "escaped.bin"));
}

// A dangling link at the name (or on the way to it) would make a create land where it points:
// refused whether it points outside or back in, absolute or relative, and nothing is created.
TEST(MountTable, WritableMountRefusesCreatesThroughDanglingLinks) {
    TestSupport::TempDir tmp;
    const fs::path save = tmp.path() / "save";
    fs::create_directories(save / "sub");
    // The outside folder really exists, so a create that followed one of these links could succeed
    // and would be caught by the exists check.
    fs::create_directories(tmp.path() / "outside");
    struct Case {
        const char* link;   // inside the mount
        // Relative targets start at the link's own folder: one ".." leads out of save, but a link
        // in save/sub needs two.
        std::string target; // what it points at (missing)
        const char* guest;  // what the guest creates
        fs::path created;   // where the create would land
    } cases[] = {
        {"abs.bin", (tmp.path() / "outside/abs.bin").string(), "/savedata0/abs.bin", tmp.path() / "outside/abs.bin"},
        {"rel.bin", "../outside/rel.bin", "/savedata0/rel.bin", tmp.path() / "outside/rel.bin"},
        {"sub/deep.bin", "../../outside/deep.bin", "/savedata0/sub/deep.bin", tmp.path() / "outside/deep.bin"},
        {"inside.bin", "missing_inside.bin", "/savedata0/inside.bin", save / "missing_inside.bin"},
        {"dir", (tmp.path() / "outside/newdir").string(), "/savedata0/dir/file.bin",
         tmp.path() / "outside/newdir/file.bin"},
        {"chain.bin", "abs.bin", "/savedata0/chain.bin", tmp.path() / "outside/abs.bin"},
    };
    // A link can be made before its target exists. chain.bin points at abs.bin, itself a dangling
    // link, so checking a single step would not be enough.
    for (const Case& c : cases) {
        fs::create_symlink(c.target, save / c.link);
    }
    MountTable table;
    table.Mount(save, "/savedata0/", false);
    for (const Case& c : cases) {
        EXPECT_EQ(table.OpenFile(GuestPath(c.guest), OpenMode::CreateTruncate), nullptr) << c.link;
        EXPECT_EQ(table.OpenFile(GuestPath(c.guest), OpenMode::Append), nullptr) << c.link;
        // Checked after both opens, so neither mode may have left a file at the target.
        EXPECT_FALSE(fs::exists(c.created)) << c.link;
    }
    // A plain new name beside the links still works.
    EXPECT_NE(table.OpenFile(GuestPath("/savedata0/plain.bin"), OpenMode::CreateTruncate), nullptr);
}

TEST(MountTable, MountOrderUnmountAndPrefixMatching) {
    TestSupport::TempDir tmp;
    tmp.Write("one/f", "1");
    tmp.Write("two/f", "2");
    MountTable table;
    table.Mount(tmp.path() / "one", "/data", false);
    // "/data/" counts as the same mount point as "/data". Both mounts are kept and the earlier one
    // answers, hence "1" below.
    table.Mount(tmp.path() / "two", "/data/", false);
    auto bytes = table.ReadFile(GuestPath("/data/f"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "1");
    EXPECT_TRUE(table.GetMount(GuestPath("/data")));
    // Whole path parts are compared: "/data1" begins with the same letters but is not under
    // "/data".
    EXPECT_FALSE(table.GetMount(GuestPath("/data1/f")));
    table.Unmount("/data/");
    // One Unmount removed both mounts; had it dropped just the first, the second would answer
    // here.
    EXPECT_FALSE(table.GetMount(GuestPath("/data/f")));
}

TEST(OverlayFolder, StripsZarExtensionOnly) {
    // ".zar" is removed before the suffix is added, while another ending such as ".v2" is part of
    // the folder's name and stays.
    EXPECT_EQ(Core::FileSys::OverlayFolder("/g/Game.zar", "-mods"), fs::path("/g/Game-mods"));
    EXPECT_EQ(Core::FileSys::OverlayFolder("/g/Game", "-UPDATE"), fs::path("/g/Game-UPDATE"));
    EXPECT_EQ(Core::FileSys::OverlayFolder("/g/Game.v2", "-patch"), fs::path("/g/Game.v2-patch"));
    // The trailing slash has to go first, or the suffix would become a name inside the game folder
    // instead of a folder beside it.
    EXPECT_EQ(Core::FileSys::OverlayFolder("/g/Game/", "-mods"), fs::path("/g/Game-mods"));
}

} // namespace
