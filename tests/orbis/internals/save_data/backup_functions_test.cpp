/*
 * Exercises the game-facing calls for backing up, checking and restoring a save, and then the
 * table through which a game finds the library's functions. The tests lay saves out as plain files
 * in the fixture's temporary folder, post a backup, and use WaitForEvents before looking at the
 * copy, because a worker makes it after the call has returned. Results are read back from the
 * calls' records and from the files themselves. The BackupFunctions tests start with the library
 * initialised; the Registration tests do not, and reach its functions through a symbol resolver.
 */
#include <map>

#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/hle_table.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/save_data/backup_functions.h"
#include "orbis/internals/save_data/registration.h"
#include "orbis/internals/save_data/save_memory.h"
#include "support/log_capture.h"
#include "support/registered_entry.h"
#include "save_data_fixture.h"

namespace SaveDataTest {
namespace {

class BackupFunctions : public SaveDataFixture {
protected:
    void SetUp() override {
        SaveDataFixture::SetUp();
        Initialize();
    }
    // Requests carry the address of this name, not its text, so it lives in the fixture and
    // outlasts the records that point at it.
    OrbisSaveDataDirName name_ = DirName("BF");
};

// Whole seconds of the system clock.
s64 SystemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(BackupFunctions, ABackupIsPostedCheckedAndReportedAsAnEvent) {
    const s64 before = SystemSeconds();
    WriteSave("BF", DefaultPsf("BF"));
    dir_.Write("saves/BF/sce_sys/icon0.png", "icon bytes");
    // With param and icon left null this asks just whether a backup exists; both are attached
    // further down to read its details.
    OrbisSaveDataCheckBackupData check{};
    check.dirName = &name_;
    EXPECT_EQ(sceSaveDataCheckBackupData(&check), kErrorNotFound) << "no backup yet";

    // Thirteen characters, longer than the title id that is reported: the event is expected to
    // hold the first nine, "ABCD12345", with the terminator at index 9, which makes index 10 the
    // first byte that must stay untouched.
    const std::string long_title = "ABCD123456789";
    const OrbisSaveDataBackup backup{7, 0, long_title.c_str(), &name_, nullptr, {}};
    ASSERT_EQ(sceSaveDataBackup(&backup), 0);
    // A result of 0 from the call means the request was accepted. The copy exists once the worker
    // has posted its event, so the checks below depend on this wait.
    ASSERT_TRUE(WaitForEvents(1));
    OrbisSaveDataEvent event;
    // A non-zero filling tells bytes the call left alone from bytes it set to zero.
    std::memset(&event, 0x55, sizeof(event));
    ASSERT_EQ(sceSaveDataGetEventResult(&event), 0);
    EXPECT_EQ(event.type, Backup::kOriginBackup);
    EXPECT_EQ(event.errorCode, 0);
    EXPECT_EQ(event.userId, 7);
    EXPECT_STREQ(event.titleId, "ABCD12345") << "nine bytes and a terminator";
    EXPECT_EQ(static_cast<u8>(event.titleId[10]), 0x55) << "bytes after the terminator are left alone";
    EXPECT_STREQ(event.dirName, "BF");
    // Reading an event takes it off the queue, so a second read finds nothing.
    EXPECT_EQ(sceSaveDataGetEventResult(&event), kErrorNotFound);

    OrbisSaveDataParam param{};
    std::vector<u8> buffer(64);
    // The buffer is larger than the icon, so dataSize must report what was read: the 10 characters
    // of "icon bytes", not the 64 bytes of room.
    OrbisSaveDataIcon icon{buffer.data(), buffer.size(), 0};
    check.param = &param;
    check.icon = &icon;
    ASSERT_EQ(sceSaveDataCheckBackupData(&check), 0);
    EXPECT_STREQ(param.title, "Saved Data");
    EXPECT_EQ(icon.dataSize, 10u);
    // Between the test's start and now, give or take the file system's coarser clock.
    EXPECT_GE(param.mtime, before - 1) << "the backup's own time";
    EXPECT_LE(param.mtime, SystemSeconds() + 1) << "the backup's own time";

    float progress = -1;
    ASSERT_EQ(sceSaveDataGetProgress(&progress), 0);
    // Progress stays at its final value after the backup is done, until it is cleared.
    EXPECT_FLOAT_EQ(progress, 1.0f);
    ASSERT_EQ(sceSaveDataClearProgress(), 0);
    ASSERT_EQ(sceSaveDataGetProgress(&progress), 0);
    EXPECT_FLOAT_EQ(progress, 0.0f);
}

TEST_F(BackupFunctions, MountedSavesAreNeitherBackedUpCheckedNorRestored) {
    ASSERT_EQ(Mount("BF", kMountCreate), 0);
    const OrbisSaveDataBackup backup{1, 0, nullptr, &name_, nullptr, {}};
    EXPECT_EQ(sceSaveDataBackup(&backup), kErrorBusy);
    OrbisSaveDataCheckBackupData check{};
    check.dirName = &name_;
    EXPECT_EQ(sceSaveDataCheckBackupData(&check), kErrorBusy);
    OrbisSaveDataRestoreBackupData restore{};
    restore.dirName = &name_;
    EXPECT_EQ(sceSaveDataRestoreBackupData(&restore), kErrorBusy);
    ASSERT_EQ(Umount("/savedata0"), 0);
    // The same request gets past the busy check once the save is unmounted, and then finds no
    // copy. No backup was made here, so the earlier busy answer shows that the mount is checked
    // before the backup is looked for.
    EXPECT_EQ(sceSaveDataRestoreBackupData(&restore), kErrorNotFound);
    EXPECT_EQ(sceSaveDataBackup(nullptr), kErrorParameter);
    EXPECT_EQ(sceSaveDataGetEventResult(nullptr), kErrorParameter);
    EXPECT_EQ(sceSaveDataGetProgress(nullptr), kErrorParameter);
}

TEST_F(BackupFunctions, ARestoreBringsTheBackupBack) {
    WriteSave("BF", DefaultPsf("BF"));
    dir_.Write("saves/BF/game.dat", "v1");
    const OrbisSaveDataBackup backup{1, 0, nullptr, &name_, nullptr, {}};
    ASSERT_EQ(sceSaveDataBackup(&backup), 0);
    ASSERT_TRUE(WaitForEvents(1));
    // Changed after the copy was made, so reading "v1" at the end proves that the restore replaced
    // the file.
    dir_.Write("saves/BF/game.dat", "v2");
    OrbisSaveDataRestoreBackupData restore{};
    restore.dirName = &name_;
    ASSERT_EQ(sceSaveDataRestoreBackupData(&restore), 0);
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "BF" / "game.dat"), "v1");
}

// While a save is mounted writable it holds its corruption marker; a copy made then would carry it,
// and a restore of that copy would leave a save that every later mount finds damaged again.
TEST_F(BackupFunctions, ASaveInUseIsNeverCopiedWhoeverAsks) {
    WriteSave("BF", DefaultPsf("BF"));
    dir_.Write("saves/BF/game.dat", "v1");
    const OrbisSaveDataBackup first{1000, 0, nullptr, &name_, nullptr, {}};
    ASSERT_EQ(sceSaveDataBackup(&first), 0);
    ASSERT_TRUE(WaitForEvents(1));
    OrbisSaveDataEvent event{};
    // Taken off the queue so that the wait after the worker's request below is met by that
    // request's event and not by this one.
    ASSERT_EQ(sceSaveDataGetEventResult(&event), 0);

    ASSERT_EQ(Mount("BF", kMountReadWrite, 1000, nullptr, 1000), 0);
    dir_.Write("saves/BF/game.dat", "v2 being written");
    // The first row changes the user and gives no title; the second keeps user 1000 and names
    // another title. Both must be told the save is busy, so neither difference gets a request
    // around the mount.
    const struct {
        s32 user;
        const char* title;
    } others[] = {{1001, nullptr}, {1000, "CUSA00002"}};
    for (const auto& other : others) {
        const OrbisSaveDataBackup backup{other.user, 0, other.title, &name_, nullptr, {}};
        EXPECT_EQ(sceSaveDataBackup(&backup), kErrorBusy) << other.user;
    }
    // Nor by the worker, whoever posted the request.
    Backup::NewRequest(1000, "CUSA09001", "BF", Backup::kOriginUmount);
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_FALSE(fs::exists(saves() / "BF" / "sce_backup" / "sce_sys" / "corrupted"));
    // The event above marks the end of the request, not a new copy: the backup still holds the
    // "v1" made before the mount, although the save now reads "v2 being written".
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "BF" / "sce_backup" / "game.dat"), "v1");

    ASSERT_EQ(Umount("/savedata0"), 0);
    OrbisSaveDataRestoreBackupData restore{};
    restore.dirName = &name_;
    ASSERT_EQ(sceSaveDataRestoreBackupData(&restore), 0);
    EXPECT_EQ(Mount("BF", kMountReadWrite, 1000, nullptr, 1001), 0);
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "BF" / "game.dat"), "v1");
}

// A copy that holds the marker (an earlier build made such copies) is never put back: neither when
// the game asks for it nor when a damaged save is mounted.
TEST_F(BackupFunctions, ABackupHoldingTheMarkerIsNeverRestored) {
    WriteSave("BF", DefaultPsf("BF"));
    dir_.Write("saves/BF/game.dat", "v2");
    // The copy is laid out by hand, with the save's own sce_sys in it, so that it looks complete
    // apart from the marker added next.
    fs::create_directories(saves() / "BF" / "sce_backup");
    Backup::CopyTree(saves() / "BF" / "sce_sys", saves() / "BF" / "sce_backup" / "sce_sys");
    dir_.Write("saves/BF/sce_backup/sce_sys/corrupted", "");
    dir_.Write("saves/BF/sce_backup/game.dat", "v1");

    OrbisSaveDataRestoreBackupData restore{};
    restore.dirName = &name_;
    EXPECT_EQ(sceSaveDataRestoreBackupData(&restore), kErrorInternal);
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "BF" / "game.dat"), "v2") << "the save as it was";
    // A refused restore must not carry the marker over into a save that was sound.
    EXPECT_FALSE(fs::exists(saves() / "BF" / "sce_sys" / "corrupted"));

    // Now the save itself is marked as damaged. The mount may not use the marked copy, so it
    // succeeds with the data it found, still "v2".
    dir_.Write("saves/BF/sce_sys/corrupted", "");
    ASSERT_EQ(Mount("BF", kMountReadWrite), 0) << "mounted as found";
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "BF" / "game.dat"), "v2");
    ASSERT_EQ(Umount("/savedata0"), 0);
    EXPECT_EQ(Mount("BF", kMountReadWrite), 0);
}

// A process killed between the two renames of a backup step leaves the last copy in sce_backup_old
// and the new, whole one in sce_backup_tmp; a copy left alone in sce_backup_tmp may be cut short.
TEST_F(BackupFunctions, ABackupCutBetweenItsRenamesIsFoundAndRestored) {
    // In the first row sce_backup_old shows that the new copy was complete, so "v2" is restored
    // from sce_backup_tmp. In the second nothing vouches for the temporary copy: check and restore
    // both find no backup, and the save keeps its "v3".
    const struct {
        const char* old;  // game.dat in sce_backup_old, or none
        const char* temp; // game.dat in sce_backup_tmp
        s32 answer;       // of the check and of the restore
        const char* after_restore;
    } cases[] = {
        {"v1", "v2", 0, "v2"},
        {nullptr, "v2", kErrorNotFound, "v3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.old != nullptr ? "beside sce_backup_old" : "sce_backup_tmp alone");
        // The rows share one save name, so the folders left by the previous row must go first; a
        // leftover sce_backup_old would change what the second row tests.
        fs::remove_all(saves() / "BF");
        WriteSave("BF", DefaultPsf("BF"));
        for (const auto& [folder, data] : {std::pair{"sce_backup_old", c.old}, std::pair{"sce_backup_tmp", c.temp}}) {
            // A null entry leaves its folder out altogether, which is not the same as an empty
            // folder.
            if (data != nullptr) {
                Backup::CopyTree(saves() / "BF" / "sce_sys", saves() / "BF" / folder / "sce_sys");
                dir_.Write(fs::path("saves/BF") / folder / "game.dat", data);
            }
        }
        // Differs from both copies, so the text read at the end tells which source won, or that
        // the restore changed nothing.
        dir_.Write("saves/BF/game.dat", "v3");
        OrbisSaveDataCheckBackupData check{};
        check.dirName = &name_;
        EXPECT_EQ(sceSaveDataCheckBackupData(&check), c.answer);
        OrbisSaveDataRestoreBackupData restore{};
        restore.dirName = &name_;
        EXPECT_EQ(sceSaveDataRestoreBackupData(&restore), c.answer);
        EXPECT_EQ(TestSupport::TempDir::Read(saves() / "BF" / "game.dat"), c.after_restore);
    }
}

class Registration : public SaveDataFixture {
protected:
    void SetUp() override {
        SaveDataFixture::SetUp();
        // Save-memory state is global and outlives the fixture, so it is cleared both here and in
        // TearDown.
        SaveMemory::ResetForTest();
        const std::vector<std::span<const Core::HleBody>> lists{HleBodies()};
        Core::RegisterHleTableLibrary(&resolver_, "libSceSaveData", lists);
    }
    void TearDown() override {
        SaveMemory::ResetForTest();
        SaveDataFixture::TearDown();
    }
    template <typename F>
    F* Entry(const char* name) {
        // F is the caller's word for the signature; nothing here compares it with the registered
        // function, so it has to match the real parameters and result.
        F* entry = TestSupport::RegisteredEntry<F>(resolver_, name, "libSceSaveData", "libSceSaveData");
        EXPECT_NE(entry, nullptr) << name;
        return entry;
    }
    Core::Loader::SymbolsResolver resolver_;
};

TEST_F(Registration, NinetyFiveFunctionsEveryBodyOnItsRow) {
    EXPECT_EQ(resolver_.Size(), 95u);
    // The total does not tell whether each body's name is in the table, so the bodies are looked
    // up one by one.
    for (const auto& body : HleBodies()) {
        EXPECT_NE(Core::FindHleRow(body.library, body.name), nullptr) << body.name;
    }
    EXPECT_NE(TestSupport::RegisteredAddressOfNid(resolver_, "AuTE0gFxZCI", "libSceSaveData", "libSceSaveData"), 0u);
}

TEST_F(Registration, StubsSucceedWithoutTouchingAnything) {
    TestSupport::LogCapture log;
    for (const char* name : {"sceSaveDataIsMounted", "sceSaveDataGetSaveDataCount", "sceSaveDataAbort"}) {
        EXPECT_EQ(Entry<s32(void*, void*)>(name)(nullptr, nullptr), 0) << name;
    }
    // The text has to appear at least once for the three calls together, not once for each name.
    EXPECT_NE(log.Take().find("(STUBBED) called"), std::string::npos);
    // Null is accepted here too, but this call has an effect: the library counts as initialised
    // afterwards.
    EXPECT_EQ(Entry<s32(const void*)>("sceSaveDataInitialize3")(nullptr), 0);
    EXPECT_TRUE(LibraryInitialized);
}

TEST_F(Registration, TheOldSaveMemoryCallsAreTheirSuccessorsRequests) {
    auto* setup = Entry<s32(s32, u64, const OrbisSaveDataParam*)>("sceSaveDataSetupSaveDataMemory");
    auto* set = Entry<s32(s32, void*, u64, u64)>("sceSaveDataSetSaveDataMemory");
    auto* get = Entry<s32(s32, void*, u64, u64)>("sceSaveDataGetSaveDataMemory");
    // This call and the set below must come before Initialize(), since they test the answer of a
    // library that is not yet running.
    EXPECT_EQ(Entry<s32()>("sceSaveDataClearProgress")(), kErrorInternal) << "not initialised, no firmware yet";
    char byte = 0;
    EXPECT_EQ(set(1000, &byte, 1, 0), kErrorInternal);
    Initialize();
    OrbisSaveDataParam param{};
    std::strcpy(param.title, "memory title");
    ASSERT_EQ(setup(1000, 256, &param), 0);
    PSF psf;
    // The title given at set-up is already on disk before any memory is written.
    ASSERT_TRUE(psf.Open(saves() / "sce_sdmemory" / "sce_sys" / "param.sfo"));
    EXPECT_EQ(psf.GetString("MAINTITLE"), "memory title");
    std::string bytes = "0123456789abcdef";
    // Sixteen bytes go to offsets 16 to 31. The read below starts at offset 20, four bytes into
    // the text, so its eight bytes are "456789ab".
    ASSERT_EQ(set(1000, bytes.data(), bytes.size(), 16), 0);
    char out[8] = {};
    ASSERT_EQ(get(1000, out, sizeof(out), 20), 0);
    EXPECT_EQ(std::string(out, 8), "456789ab");
}

} // namespace
} // namespace SaveDataTest
