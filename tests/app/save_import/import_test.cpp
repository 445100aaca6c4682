/*
 * Runs real imports between temporary folders and checks what they leave on disk. A test lays out
 * a source title folder, scans it into a SaveSet, may then change the disk or arm a failing file
 * call, and imports that set. The scan has to come before the change, because the import is
 * expected to notice what no longer matches the set. Armed failures are shared by the whole
 * process, so they must be reset before the next case. The last test kills a child process during
 * its import and checks that the slots it leaves are whole.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "host/file_time.h"
#include "orbis/core/file_format/psf.h"
#include "save_import_fixture.h"
#include "support/killed_writer.h"
#include "support/log_capture.h"

namespace SaveImportTest {
namespace {

using TestSupport::WriteBytes;
using TestSupport::WriteKelvarSlot;
using TestSupport::WriteSceSysSlot;

// Every file below a folder with its bytes, by relative path; folders as "<name>/".
std::map<std::string, std::string> Tree(const fs::path& root) {
    // The ordered map lets two trees be compared with one ==, whatever order the file system lists
    // them in. A missing root gives an empty map, not a throw, because the iterator reports
    // through the error code.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(root).string();
        // The trailing slash keeps an empty folder visible and tells it from an empty file of the
        // same name: "ONE/" against "ONE".
        out[it->is_directory() ? rel + "/" : rel] = it->is_directory() ? "" : TestSupport::TempDir::Read(it->path());
    }
    return out;
}

// The part of a Tree below one slot, by path inside the slot.
std::map<std::string, std::string> Subtree(const std::map<std::string, std::string>& tree, const std::string& slot) {
    // Dropping the slot's name lets slots with different names be compared: "AUTOSAVE/SAVEDATA"
    // and "AUTOSAVE - OLD/SAVEDATA" both become "/SAVEDATA", and the slot folder itself becomes
    // "/".
    std::map<std::string, std::string> out;
    for (const auto& [path, bytes] : tree) {
        // The whole first path component is compared, so "AUTOSAVE" does not also pick up
        // "AUTOSAVE - OLD". A path without a slash yields npos and is compared as a whole.
        if (path.substr(0, path.find('/')) == slot) {
            out[path.substr(slot.size())] = bytes;
        }
    }
    return out;
}

class Importing : public SaveImportFixture {
protected:
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. After a failed scan the test goes on with an empty set.
    SaveSet ScanOrFail(Source source, const fs::path& chosen) {
        std::optional<SaveSet> set = Zeph::SaveImport::Scan(source, game_, chosen);
        EXPECT_TRUE(set);
        return set.value_or(SaveSet{});
    }
    // Staging folders are looked for directly in the user folder, not among the saves, so a
    // leftover would not show up in Tree(saves()).
    std::vector<fs::path> StagingFolders() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(user_)) {
            if (entry.path().filename().string().starts_with(kStagingPrefix)) {
                out.push_back(entry.path());
            }
        }
        return out;
    }
    // What the import throws, empty when it does not.
    std::string ImportError(Source source, const SaveSet& set) {
        // Any std::exception becomes its message, so a failure table can compare text. An
        // exception of another type passes through and fails the test in gtest.
        try {
            Import(source, set);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }
};

TEST_F(Importing, TwoSlotsIntoAnEmptySaveFolder) {
    // With the saves folder gone, the import has to create it as well as the slots.
    fs::remove_all(saves());
    const fs::path title = TestSupport::WriteBrineLayout(other());
    WriteSceSysSlot(title, "ONE", "first");
    WriteSceSysSlot(title, "TWO", "second");
    // Backups of the other runner stay behind.
    WriteBytes(title / "ONE" / "sce_backup" / "SAVEDATA", "backup");
    // A folder the game layout does not know, two levels deep, must be copied too; it stays in the
    // expected tree below.
    WriteBytes(title / "TWO" / "extra" / "deep" / "file", "deep");
    const SaveSet set = ScanOrFail(Source::brinePS4, title);
    EXPECT_EQ(Import(Source::brinePS4, set), 2u);
    EXPECT_TRUE(fs::exists(GetChoiceMarkerPath()));
    EXPECT_TRUE(StagingFolders().empty());
    // The expected result is the source tree less the backup. The folder and its file are separate
    // keys, so both have to be erased.
    std::map<std::string, std::string> expected = Tree(title);
    expected.erase("ONE/sce_backup/");
    expected.erase("ONE/sce_backup/SAVEDATA");
    EXPECT_EQ(Tree(saves()), expected);
    // The copies keep the write times, so the game's save list orders them as the source did.
    EXPECT_EQ(fs::last_write_time(saves() / "ONE" / "SAVEDATA"), fs::last_write_time(title / "ONE" / "SAVEDATA"));
}

// Two slots go through the conversion: S has a metadata folder with param.bin and an icon, BARE
// has just SAVEDATA. Both must come out with a sce_sys/param.sfo.
TEST_F(Importing, KelvarPortMetadataIsConverted) {
    const fs::path title = TestSupport::WriteKelvarLayout(other());
    const fs::path slot = WriteKelvarSlot(title, "S", "progress", TestSupport::ParamBin("Chapter 3", "Ashen", "Hard", 7));
    WriteBytes(slot / "sce_sys" / "param.sfo", "not this one"); // replaced by the converted metadata
    WriteBytes(MetadataFolder(slot) / "icon0.png", "icon");
    // The tick count ends in 0123, so a conversion that rounded the time to coarser units would
    // fail the comparison below.
    const timespec bin_time = Host::FileTimeSpec(Host::kFileTimeUnixOffset + 123'456'789'0123);
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the write
    // time of param.bin.
    const timespec times[2] = {{0, UTIME_OMIT}, bin_time};
    ASSERT_EQ(::utimensat(AT_FDCWD, (MetadataFolder(slot) / "param.bin").c_str(), times, 0), 0);
    const fs::path bare = WriteKelvarSlot(title, "BARE", "only data", {});

    const SaveSet set = ScanOrFail(Source::KelvarPort, title);
    ASSERT_EQ(Import(Source::KelvarPort, set), 2u);

    PSF psf;
    ASSERT_TRUE(psf.Open(saves() / "S" / "sce_sys" / "param.sfo"));
    const auto blocks = psf.GetBinary("SAVEDATA_BLOCKS");
    ASSERT_TRUE(blocks);
    // The size is asserted before the memcpy, which reads eight bytes whatever the blob holds.
    ASSERT_EQ(blocks->size(), 8u);
    u64 value = 0;
    std::memcpy(&value, blocks->data(), 8);
    EXPECT_EQ(value, 32'768u);
    // The four values given to ParamBin come back in order: "Chapter 3" as MAINTITLE, "Ashen" as
    // SUBTITLE, "Hard" as DETAIL and 7 as SAVEDATA_LIST_PARAM.
    EXPECT_EQ(psf.GetString("MAINTITLE"), std::optional<std::string_view>("Chapter 3"));
    EXPECT_EQ(psf.GetString("SUBTITLE"), std::optional<std::string_view>("Ashen"));
    EXPECT_EQ(psf.GetString("DETAIL"), std::optional<std::string_view>("Hard"));
    EXPECT_EQ(psf.GetInteger("SAVEDATA_LIST_PARAM"), std::optional<s32>(7));
    // ParamBin was given neither the slot name nor a title ID, so the conversion has to supply
    // these two entries itself.
    EXPECT_EQ(psf.GetString("SAVEDATA_DIRECTORY"), std::optional<std::string_view>("S"));
    EXPECT_EQ(psf.GetString("TITLE_ID"), std::optional<std::string_view>(TestSupport::kSaveTitleId));
    timespec got{};
    int error = 0;
    ASSERT_TRUE(Host::LastWriteTime(saves() / "S" / "sce_sys" / "param.sfo", false, got, error));
    // Both times are reduced to ticks first, so digits finer than a tick cannot make equal times
    // differ.
    EXPECT_EQ(Host::FileTimeTicks(got), Host::FileTimeTicks(bin_time));
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "S" / "sce_sys" / "icon0.png"), "icon");
    // Without metadata: defaults, SAVEDATA's time, no icon.
    ASSERT_TRUE(Host::LastWriteTime(saves() / "BARE" / "sce_sys" / "param.sfo", false, got, error));
    timespec data_time{};
    ASSERT_TRUE(Host::LastWriteTime(bare / "SAVEDATA", false, data_time, error));
    EXPECT_EQ(Host::FileTimeTicks(got), Host::FileTimeTicks(data_time));
    EXPECT_FALSE(fs::exists(saves() / "BARE" / "sce_sys" / "icon0.png"));
}

TEST_F(Importing, FailuresLeaveTheSaveFolderAsItWas) {
    // One row is one way to fail. after_scan runs between the scan and the import, and the import
    // must then throw a message that starts with error. The text after that start is left open.
    struct Case {
        const char* name;
        std::function<void(const fs::path& title, const SaveSet& set)> after_scan;
        std::string error; // the start of the message
        const char* log;   // a line the log must hold, or nullptr
    };
    const Case cases[] = {
        {"a touched SAVEDATA",
         [](const fs::path& title, const SaveSet&) {
             // Just the time moves, by five seconds; the bytes and the size stay the same. The
             // write time alone must therefore be enough to refuse the slot.
             fs::last_write_time(title / "B" / "SAVEDATA", fs::last_write_time(title / "B" / "SAVEDATA") +
                                                                std::chrono::seconds(5));
         },
         "The source saves changed. Search again.", "slot changed since discovery"},
        // The first slot's SAVEDATA grown to a sparse 8 GiB, its write time kept: refused before
        // anything is copied.
        {"a SAVEDATA grown to 8 GiB",
         [](const fs::path& title, const SaveSet&) {
             const fs::path data = title / "AUTOSAVE" / "SAVEDATA";
             const auto time = fs::last_write_time(data);
             // The constant is widened to 64 bits before the shift, since 8 << 30 is 8,589,934,592
             // and does not fit an int. Resizing also updates the write time, which is put back on
             // the next line; otherwise the log would give the changed time as the reason and not
             // the quota.
             fs::resize_file(data, u64{8} << 30);
             fs::last_write_time(data, time);
         },
         "The source saves changed. Search again.", "the slot's files exceed the save quota of 1 GiB"},
        {"a link inside a slot",
         [](const fs::path& title, const SaveSet&) { fs::create_symlink("/etc/passwd", title / "B" / "peek"); },
         "A save contains a link or an unreadable file.", "link or unreadable entry inside the slot"},
        {"a FIFO inside a slot",
         [](const fs::path& title, const SaveSet&) { ::mkfifo((title / "C" / "pipe").c_str(), 0600); },
         "A save contains a link or an unreadable file.", nullptr},
        {"the second of three moves fails",
         [](const fs::path&, const SaveSet&) { Host::FileOps::FailNthCall("rename", 3); },
         "Install save failed (errno 5", nullptr},
        {"the second of three moves fails where the file system refuses the no-replace flag",
         [](const fs::path&, const SaveSet&) {
             // EINVAL is what Linux returns for a rename flag the file system does not support. It
             // is armed from the first call on, so no move in this case gets the flag.
             Host::FileOps::FailEveryCallFrom("noreplace", 1, EINVAL);
             // Rename 1 archives the old AUTOSAVE, rename 2 installs the new one and rename 3
             // moves B. The failure thus hits after two changes to the saves folder, and both have
             // to be undone. Just that one call fails, so the renames of the undo can succeed.
             Host::FileOps::FailNthCall("rename", 3);
         },
         "Install save failed (errno 5", nullptr},
        {"the marker cannot be made",
         [this](const fs::path&, const SaveSet&) { fs::remove_all(user_ / "settings"); },
         "Record save import choice failed (errno 2", nullptr},
        {"every slot became present",
         [this](const fs::path&, const SaveSet&) {
             // B and C count as present by name alone, although their data "mine" differs from the
             // source. AUTOSAVE counts as present when its data is equal, hence the write that
             // follows.
             for (const char* name : {"B", "C"}) {
                 WriteSceSysSlot(saves(), name, "mine");
             }
             WriteBytes(saves() / "AUTOSAVE" / "SAVEDATA", "new auto"); // now equal to the source's
         },
         "There are no new saves to import.", "the same AUTOSAVE gameplay data is already present"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(saves());
        fs::remove_all(other());
        // The marker case removes the settings folder, so it is made anew for each case.
        fs::create_directories(user_ / "settings");
        const fs::path title = TestSupport::WriteBrineLayout(other());
        WriteSceSysSlot(saves(), "AUTOSAVE", "old auto");
        WriteSceSysSlot(saves(), "MINE", "mine");
        WriteSceSysSlot(title, "AUTOSAVE", "new auto");
        WriteSceSysSlot(title, "B", "b");
        WriteSceSysSlot(title, "C", "c");
        // AUTOSAVE newest: it is archived, then installed, before the others.
        fs::last_write_time(title / "B" / "SAVEDATA", fs::file_time_type::clock::now() - std::chrono::hours(1));
        // With B one hour old and C two hours old, the newest-first order is AUTOSAVE, B, C. The
        // rename numbers in the table depend on it, and the assertions below check the count and
        // the first name.
        fs::last_write_time(title / "C" / "SAVEDATA", fs::file_time_type::clock::now() - std::chrono::hours(2));
        const SaveSet set = ScanOrFail(Source::brinePS4, title);
        ASSERT_EQ(set.slots.size(), 3u);
        ASSERT_EQ(set.slots[0].name, "AUTOSAVE");
        c.after_scan(title, set);
        // Taken after the change, so slots that after_scan itself wrote into the saves folder
        // belong to the state that must survive.
        const auto before = Tree(saves());
        TestSupport::LogCapture log;
        const std::string error = ImportError(Source::brinePS4, set);
        // Reset before the next case is laid out, as a failure that was armed but not yet reached
        // would otherwise strike there.
        Host::FileOps::ResetFailuresForTest();
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        EXPECT_EQ(Tree(saves()), before);
        EXPECT_TRUE(StagingFolders().empty());
        const std::string text = log.Take();
        if (c.log) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        }
    }
}

// "AUTOSAVE - OLD" and "AUTOSAVE - OLD (2)" are taken, so the replaced slot must go to "(3)" and
// leave the older archives alone.
TEST_F(Importing, TheReplacedAutosaveGetsTheFirstFreeArchiveName) {
    const fs::path title = TestSupport::WriteBrineLayout(other());
    WriteSceSysSlot(title, "AUTOSAVE", "imported");
    WriteSceSysSlot(saves(), "AUTOSAVE", "current");
    WriteSceSysSlot(saves(), "AUTOSAVE - OLD", "older");
    WriteSceSysSlot(saves(), "AUTOSAVE - OLD (2)", "oldest");
    const SaveSet set = ScanOrFail(Source::brinePS4, title);
    EXPECT_TRUE(set.replacesAutosave);
    TestSupport::LogCapture log;
    // The count is of imported slots; the archived AUTOSAVE does not add to it.
    EXPECT_EQ(Import(Source::brinePS4, set), 1u);
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "AUTOSAVE" / "SAVEDATA"), "imported");
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "AUTOSAVE - OLD (3)" / "SAVEDATA"), "current");
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "AUTOSAVE - OLD" / "SAVEDATA"), "older");
    EXPECT_NE(log.Take().find("Save import: " + (saves() / "AUTOSAVE - OLD (3)").string() + ": preserved previous AUTOSAVE"),
              std::string::npos);
}

// Network shares and some FUSE file systems refuse the no-replace flag: the moves still happen,
// and still never replace.
TEST_F(Importing, WorksWhereTheFileSystemRefusesTheNoReplaceFlag) {
    const fs::path title = TestSupport::WriteBrineLayout(other());
    WriteSceSysSlot(title, "AUTOSAVE", "imported");
    WriteSceSysSlot(title, "B", "b");
    WriteSceSysSlot(saves(), "AUTOSAVE", "current");
    const SaveSet set = ScanOrFail(Source::brinePS4, title);
    // ENOSYS stands for a system without the call, where the failure table uses EINVAL for an
    // unsupported flag. Both have to lead to the same fallback.
    Host::FileOps::FailEveryCallFrom("noreplace", 1, ENOSYS);
    EXPECT_EQ(Import(Source::brinePS4, set), 2u);
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "AUTOSAVE" / "SAVEDATA"), "imported");
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "AUTOSAVE - OLD" / "SAVEDATA"), "current");
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "B" / "SAVEDATA"), "b");
    EXPECT_TRUE(StagingFolders().empty());
}

TEST_F(Importing, StagingFoldersOfEndedProcessesAreRemoved) {
    const pid_t child = ::fork();
    if (child == 0) {
        // _exit skips the exit handlers and stream buffers copied from the parent, so the child
        // cannot write test output a second time.
        _exit(0);
    }
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    // The name carries a process ID after the prefix. The child has been waited for, so its ID no
    // longer belongs to a process, not even a zombie.
    const fs::path dead = user_ / (std::string(kStagingPrefix) + std::to_string(child) + "-17");
    // The parent of the test is still running, so a folder with its ID must be taken as in use.
    const fs::path live = user_ / (std::string(kStagingPrefix) + std::to_string(::getppid()) + "-17");
    const fs::path other_name = user_ / ".save-import-notes";
    for (const fs::path& folder : {dead, live, other_name}) {
        // Each folder gets a file two levels down, so removing the dead one has to work on a
        // folder that is not empty.
        WriteBytes(folder / "AUTOSAVE" / "SAVEDATA", "copy");
    }
    RemoveStaleStaging(user_);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other_name));
}

TEST_F(Importing, ChoiceMarker) {
    EXPECT_EQ(GetChoiceMarkerPath(), user_ / "settings" / "saves.flag");
    RecordChoice();
    RecordChoice(); // an existing marker is success
    EXPECT_TRUE(fs::exists(GetChoiceMarkerPath()));
    fs::remove(GetChoiceMarkerPath());
    // With the marker gone again, RecordChoice has to create it, and the first create fails.
    // EACCES is 13 on Linux, which is the number expected in the message.
    Host::FileOps::FailNthCall("create", 1, EACCES);
    try {
        RecordChoice();
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Record save import choice failed (errno 13")) << e.what();
    }
}

// An import killed at any moment leaves every save the player had, and every imported slot
// whole: a slot is moved in as one folder, never copied into place.
TEST_F(Importing, KilledImportsNeverLoseOrMixSaves) {
    const fs::path title = TestSupport::WriteBrineLayout(other());
    // 4 MiB for AUTOSAVE and 1 MiB for each other slot make the copying long enough for kills to
    // land inside it.
    const std::string big(4 << 20, 'n');
    WriteSceSysSlot(title, "AUTOSAVE", big);
    for (const char* name : {"B", "C", "D"}) {
        // Each slot is filled with its own letter, so data from another slot would show in the
        // comparison.
        WriteSceSysSlot(title, name, std::string(1 << 20, name[0]));
    }
    const auto source = Tree(title);
    // A killed import cannot tidy up after itself, so its staging folders are removed here along
    // with the saves. Both player slots are then written afresh.
    const auto reset = [&] {
        fs::remove_all(saves());
        for (const auto& entry : fs::directory_iterator(user_)) {
            if (entry.path().filename().string().starts_with(kStagingPrefix)) {
                fs::remove_all(entry.path());
            }
        }
        WriteSceSysSlot(saves(), "AUTOSAVE", "the player's autosave");
        WriteSceSysSlot(saves(), "MINE", "the player's own slot");
    };
    // The kills are spread over the time a whole import takes on this machine, and a little more.
    reset();
    const auto start = std::chrono::steady_clock::now();
    // The measured time covers the scan and the import together; the four slots are AUTOSAVE, B, C
    // and D.
    ASSERT_EQ(Import(Source::brinePS4, ScanOrFail(Source::brinePS4, title)), 4u);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    int untouched = 0;
    int imported = 0;
    const auto killed_at = [&](std::chrono::microseconds delay) {
        SCOPED_TRACE(delay.count());
        reset();
        const auto players = Tree(saves());
        const SaveSet set = ScanOrFail(Source::brinePS4, title);
        const auto result = TestSupport::RunAndKillWriter(
            [&](int ack) {
                const u64 started = 1;
                (void)::write(ack, &started, sizeof(started));
                // An exception must not leave this lambda, or the child would carry on into the
                // test code it shares with its parent.
                try {
                    Import(Source::brinePS4, set);
                } catch (...) {
                }
                // The child waits here once the import is over, so a late kill still finds a
                // living process and result.killed holds for long delays too.
                for (;;) {
                    ::pause();
                }
            },
            {}, 1, false, delay);
        ASSERT_TRUE(result.killed);
        const auto now = Tree(saves());
        std::set<std::string> slots;
        for (const auto& [path, bytes] : now) {
            // The first path component names the slot, and the set folds its many files into one
            // entry.
            slots.insert(path.substr(0, path.find('/')));
        }
        EXPECT_EQ(Subtree(now, "MINE"), Subtree(players, "MINE"));
        bool autosave_kept = false;
        for (const std::string& slot : slots) {
            const auto got = Subtree(now, slot);
            if (slot == "MINE") {
                continue;
            }
            // The player's autosave is known by its content, not its name, because the import may
            // already have moved it to an archive name.
            const bool players_autosave = got == Subtree(players, "AUTOSAVE");
            if (slot.starts_with("AUTOSAVE - OLD")) {
                EXPECT_TRUE(players_autosave) << slot;
            } else {
                // A slot must equal the source slot of that name in full. AUTOSAVE may also still
                // be the player's, if the kill came before it was archived.
                EXPECT_TRUE(got == Subtree(source, slot) || (slot == "AUTOSAVE" && players_autosave))
                    << slot << " is not whole";
            }
            autosave_kept = autosave_kept || players_autosave;
        }
        // Between the archiving and the install there may be no AUTOSAVE folder at all. That is
        // accepted as long as some folder holds the player's data.
        EXPECT_TRUE(autosave_kept);
        // B decides the side: a run that gets this far adds one to exactly one of the two
        // counters.
        untouched += slots.count("B") == 0;
        imported += slots.count("B") == 1;
    };
    constexpr int kRuns = 24;
    for (int run = 0; run <= kRuns; ++run) {
        // The delays run from 0 to 1.25 times the whole import in 25 steps. If whole is 96 ms, run
        // 12 waits 96 * 12 * 5 / 96 = 60 ms and run 24 waits 120 ms. Multiplying first keeps the
        // integer division from losing the small steps.
        killed_at(whole * run * 5 / (4 * kRuns));
    }
    // A busy machine may have moved every kill to one side of the first move: more kills at
    // once, or ever later, until both sides have been seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (auto later = whole * 2; (untouched == 0 || imported == 0) && std::chrono::steady_clock::now() < deadline;
         later *= 2) {
        // Delay 0 aims for a kill before the first move; later starts at twice the import time and
        // doubles on each pass. The deadline ends the loop if one side is never seen, and the
        // checks below then fail.
        killed_at(untouched == 0 ? std::chrono::microseconds(0) : later);
    }
    // Some kills fell before the first move and some after it.
    EXPECT_GT(untouched, 0);
    EXPECT_GT(imported, 0);
}

} // namespace
} // namespace SaveImportTest
