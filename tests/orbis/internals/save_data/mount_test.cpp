/*
 * Mounts and unmounts saves through the guest calls and checks both what the game is told and what
 * happens on disk. A test usually prepares a save folder, mounts it, and then compares the
 * returned records, the files under the saves folder and the guest mount table. Apart from the
 * test of early calls, a test that mounts has to initialise the library first. A lone mount lands
 * in the first slot, which is why so many checks name /savedata0. The corruption marker ties the
 * tests together: a writable mount sets it, a clean unmount removes it, and one found at mount
 * time means damage.
 */
#include <fstream>
#include <vector>

#include "orbis/common/false_positives.h"
#include "support/log_capture.h"
#include "save_data_fixture.h"

namespace SaveDataTest {
namespace {

using Mounting = SaveDataFixture;

std::string ReadAll(const fs::path& path) {
    return TestSupport::TempDir::Read(path);
}

TEST_F(Mounting, ANewSaveGetsTheDefaultParametersTheGamesIconAndAMarkerWhileMounted) {
    Initialize();
    // The icon has to be there before the mount, because kMountCopyIcon copies it into the new
    // save at that moment.
    dir_.Write("game/sce_sys/save_data.png", "PNG bytes");
    OrbisSaveDataMountResult result{};
    ASSERT_EQ(Mount("SAVE01", kMountCreateIfMissing | kMountCopyIcon, 50, &result), 0);
    EXPECT_STREQ(result.mountPoint.data, "/savedata0");
    EXPECT_EQ(result.mountStatus, 1u) << "created by CreateIfMissing";

    const fs::path save = saves() / "SAVE01";
    PSF psf;
    ASSERT_TRUE(psf.Open(save / "sce_sys" / "param.sfo"));
    // The keys are collected in file order and compared as a list, so a changed order fails just
    // like a missing key.
    std::vector<std::string> keys;
    for (const auto& entry : psf.Entries()) {
        keys.push_back(entry.key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"ACCOUNT_ID", "MAINTITLE", "SUBTITLE", "DETAIL", "SAVEDATA_DIRECTORY",
                                              "SAVEDATA_LIST_PARAM", "TITLE_ID", "SAVEDATA_BLOCKS"}));
    EXPECT_EQ(psf.GetString("MAINTITLE"), "Saved Data");
    EXPECT_EQ(psf.GetString("SAVEDATA_DIRECTORY"), "SAVE01");
    EXPECT_EQ(psf.GetString("TITLE_ID"), "CUSA09001");
    const auto blocks = psf.GetBinary("SAVEDATA_BLOCKS");
    // The block count is stored as 8 raw bytes and not as an integer entry. The size is checked
    // first because memcpy below reads all 8.
    ASSERT_TRUE(blocks && blocks->size() == 8);
    u64 stored = 0;
    std::memcpy(&stored, blocks->data(), 8);
    EXPECT_EQ(stored, 96u) << "50 blocks are clamped to the minimum";
    EXPECT_EQ(ReadAll(save / "sce_sys" / "icon0.png"), "PNG bytes");
    EXPECT_TRUE(fs::exists(save / "sce_sys" / "corrupted"));
    // A path below the mount point must lead to the same place below the save folder, so
    // /savedata0/sce_sys gives SAVE01/sce_sys on the host.
    EXPECT_EQ(Core::FileSys::GetMountTable().GetHostPathForTest(Core::FileSys::GuestPath("/savedata0/sce_sys")),
              save / "sce_sys");

    ASSERT_EQ(Umount("/savedata0"), 0);
    EXPECT_FALSE(fs::exists(save / "sce_sys" / "corrupted"));
    EXPECT_EQ(Core::FileSys::GetMountTable().GetMount(Core::FileSys::GuestPath("/savedata0")), nullptr);

    // Mounting again finds it: CreateIfMissing mounts it with status 0, Create refuses it.
    ASSERT_EQ(Mount("SAVE01", kMountCreateIfMissing, 1000, &result), 0);
    EXPECT_EQ(result.mountStatus, 0u);
    ASSERT_EQ(Umount("/savedata0"), 0);
    EXPECT_EQ(Mount("SAVE01", kMountCreate), kErrorExists);
}

TEST_F(Mounting, RequestsAreRefusedWithTheirCodesBeforeAnythingIsTouched) {
    Initialize();
    fs::create_directories(saves() / "EMPTY");
    struct Case {
        const char* name;
        // A directory name field has 32 bytes including its terminator, so 32 letters fill it and
        // leave no zero to end the name.
        std::string dir;
        u32 mode;
        s32 user;
        s32 result;
    } cases[] = {
        {"negative user", "NEW", kMountCreate, -1, kErrorInvalidLoginUser},
        {"no create bit, no save", "NEW", kMountReadWrite, 1, kErrorNotFound},
        {"no create bit, folder without param.sfo", "EMPTY", kMountReadWrite, 1, kErrorNotFound},
        {"both create bits", "NEW", kMountCreate | kMountCreateIfMissing, 1, kErrorParameter},
        {"parent folder", "..", kMountCreate, 1, kErrorParameter},
        {"current folder", ".", kMountCreate, 1, kErrorParameter},
        {"nested path", "a/b", kMountCreate, 1, kErrorParameter},
        {"empty name", "", kMountCreate, 1, kErrorParameter},
        {"no terminator", std::string(32, 'A'), kMountCreate, 1, kErrorParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Mount(c.dir, c.mode, 1000, nullptr, c.user), c.result);
    }
    // Two of the rows ask to create NEW and are refused for another reason. The folder must not
    // exist afterwards, so the checks have to come before the creation.
    EXPECT_FALSE(fs::exists(saves() / "NEW"));
    EXPECT_FALSE(fs::exists(dir_.path() / "a"));
    EXPECT_EQ(sceSaveDataMount2(nullptr, nullptr), kErrorParameter);
}

// g++ 12 takes the joins of a literal and a temporary string for overlapping copies.
ZEPH_GCC_FALSE_POSITIVE("-Wrestrict")
TEST_F(Mounting, SlotsAreSixteenNamedInOrderAndReusedAfterUmount) {
    Initialize();
    for (int i = 0; i < 16; ++i) {
        OrbisSaveDataMountResult result{};
        ASSERT_EQ(Mount("S" + std::to_string(i), kMountCreate, 96, &result), 0) << i;
        EXPECT_EQ(std::string(result.mountPoint.data), "/savedata" + std::to_string(i));
    }
    // With all sixteen slots taken, a new name is told that the table is full, but S3, which is
    // already mounted, is told that it is busy. The check for a mounted save therefore wins over
    // the one for a free slot.
    EXPECT_EQ(Mount("S16", kMountCreate, 96), kErrorMountFull);
    EXPECT_EQ(Mount("S3", kMountCreateIfMissing), kErrorBusy);
    ASSERT_EQ(Umount("/savedata0"), 0);
    OrbisSaveDataMountResult result{};
    // Slot 0 is the only free one and is handed out again. kMountCreate refuses an existing save,
    // so this success also shows that the refused mount of S16 left none behind.
    ASSERT_EQ(Mount("S16", kMountCreate, 96, &result), 0);
    EXPECT_STREQ(result.mountPoint.data, "/savedata0");
}
ZEPH_GCC_FALSE_POSITIVE_END

TEST_F(Mounting, MountInfoCountsTheFolderAndUnknownMountPointsAreRefused) {
    Initialize();
    ASSERT_EQ(Mount("INFO", kMountCreate, 100000), 0);
    // The file has 98309 bytes, three times 32768 plus 5. Three blocks count as used below, so the
    // started fourth one is not charged.
    dir_.Write("saves/INFO/data.bin", std::string(3 * 32768 + 5, 'x'));
    OrbisSaveDataMountInfo info{};
    const OrbisSaveDataMountPoint point = MountPoint("/savedata0");
    ASSERT_EQ(sceSaveDataGetMountInfo(&point, &info), 0);
    // The 100000 blocks asked for are cut to the largest quota, 32768.
    EXPECT_EQ(info.blocks, 32768u);
    EXPECT_EQ(info.freeBlocks, 32768u - 3u);
    const OrbisSaveDataMountPoint unknown = MountPoint("/savedata9");
    EXPECT_EQ(sceSaveDataGetMountInfo(&unknown, &info), kErrorNotMounted);
    // The same unknown mount point gets a different code here than from sceSaveDataGetMountInfo,
    // so the two must not share one error path.
    EXPECT_EQ(Umount("/savedata9"), kErrorNotFound);
    EXPECT_EQ(Umount("/savedata"), kErrorNotFound) << "names are compared whole";
}

TEST_F(Mounting, CallsBeforeInitialisationAnswerByFirmwareVersion) {
    EXPECT_EQ(Mount("X", kMountCreate), kErrorInternal) << "no version cached before the first initialisation";
    struct Case {
        u32 firmware;
        s32 result;
    } cases[] = {
        {0x1FFFFFF, kErrorInternal},
        {0x2000000, kErrorUserServiceNotInitialized},
        {0x2500000, kErrorNotInitialized},
    };
    for (const Case& c : cases) {
        // Initialising and then terminating leaves the library closed but with the firmware
        // version remembered, and that version picks the code. 0x1FFFFFF sits directly below
        // 0x2000000, where the answer changes.
        Initialize(c.firmware);
        ASSERT_EQ(sceSaveDataTerminate(), 0);
        EXPECT_EQ(Mount("X", kMountCreate), c.result) << std::hex << c.firmware;
        // A second terminate is itself a call on a closed library, so it answers with the same
        // code as the mount.
        EXPECT_EQ(sceSaveDataTerminate(), c.result);
    }
}

TEST_F(Mounting, TerminateWithAMountedSaveDependsOnTheFirmware) {
    Initialize(0x4000000);
    ASSERT_EQ(Mount("T", kMountCreate), 0);
    // From this firmware on the mounted save blocks the call. The library has to stay initialised
    // after the refusal, or the game could not unmount and try again.
    EXPECT_EQ(sceSaveDataTerminate(), kErrorBusy);
    EXPECT_TRUE(LibraryInitialized);
    ASSERT_EQ(Umount("/savedata0"), 0);
    ASSERT_EQ(sceSaveDataTerminate(), 0);

    Initialize(0x3500000);
    // The save T exists from the first half of the test, so this mount needs no create bit.
    ASSERT_EQ(Mount("T", kMountReadWrite), 0);
    // On the older firmware terminate succeeds and unmounts the save itself, including removal of
    // the marker and of the guest mount.
    EXPECT_EQ(sceSaveDataTerminate(), 0);
    EXPECT_FALSE(LibraryInitialized);
    EXPECT_FALSE(fs::exists(saves() / "T" / "sce_sys" / "corrupted")) << "unmounted cleanly";
    EXPECT_EQ(Core::FileSys::GetMountTable().GetMount(Core::FileSys::GuestPath("/savedata0")), nullptr);
}

TEST_F(Mounting, DamagedSavesAreRestoredFromTheirBackupOrMountedAsFound) {
    Initialize();
    const fs::path save = saves() / "HURT";
    WriteSave("HURT", DefaultPsf("HURT"));
    dir_.Write("saves/HURT/game.dat", "good");
    fs::create_directories(save / "sce_backup");
    // The backup is made by hand while the save is still intact. Copied any later, it would
    // contain the marker or the torn data, and a restore would bring the damage back.
    Backup::CopyTree(save / "sce_sys", save / "sce_backup" / "sce_sys");
    Backup::CopyTree(save / "game.dat", save / "sce_backup" / "game.dat");
    // A crash while it was mounted: the marker is still there and the data is half-written.
    dir_.Write("saves/HURT/game.dat", "torn");
    dir_.Write("saves/HURT/sce_sys/corrupted", "");
    dir_.Write("saves/HURT/extra.dat", "after the backup");
    ASSERT_EQ(Mount("HURT", kMountReadWrite), 0);
    EXPECT_EQ(ReadAll(save / "game.dat"), "good");
    // A restore replaces the contents and does not merge them: a file that the backup does not
    // know is removed.
    EXPECT_FALSE(fs::exists(save / "extra.dat"));
    // The backup must survive its own use, as the second restore further down depends on it.
    EXPECT_TRUE(fs::exists(save / "sce_backup"));
    ASSERT_EQ(Umount("/savedata0"), 0);

    // An unreadable param.sfo is found even with the marker disabled.
    dir_.Write("saves/HURT/sce_sys/param.sfo", "not a parameter file");
    ASSERT_EQ(Mount("HURT", kMountReadWrite | kMountNoCorruptionMarker), 0);
    PSF psf;
    EXPECT_TRUE(psf.Open(save / "sce_sys" / "param.sfo"));
    EXPECT_FALSE(fs::exists(save / "sce_sys" / "corrupted")) << "marker disabled";
    ASSERT_EQ(Umount("/savedata0"), 0);

    // Without a backup the save is mounted as found and the marker stays until a clean unmount.
    WriteSave("BARE", DefaultPsf("BARE"));
    dir_.Write("saves/BARE/sce_sys/corrupted", "");
    // A read-only mount sets no marker of its own, so the one found next is surely the one written
    // above.
    ASSERT_EQ(Mount("BARE", kMountReadOnly), 0);
    EXPECT_TRUE(fs::exists(saves() / "BARE" / "sce_sys" / "corrupted"));
}

// A param.sfo that another program replaced by a folder cannot be read nor written back: the save
// mounts as found, its unmount reports the failure to the game and still ends the mount, so that
// the slot and the mount point are free again and nothing reaches an invariant check.
TEST_F(Mounting, AParamSfoReplacedByAFolderCostsTheUnmountItsAnswerOnly) {
    Initialize();
    fs::create_directories(saves() / "DIR" / "sce_sys" / "param.sfo");
    OrbisSaveDataMountResult result{};
    ASSERT_EQ(Mount("DIR", kMountReadWrite, 1000, &result), 0);
    EXPECT_EQ(Umount(result.mountPoint.data), kErrorInternal);
    EXPECT_FALSE(Core::FileSys::GetMountTable().GetMount(Core::FileSys::GuestPath("/savedata0")));
    // The marker stays because param.sfo could not be written back, so the next mount finds the
    // save marked as damaged. There is no backup, and it is mounted as found again.
    EXPECT_TRUE(fs::exists(saves() / "DIR" / "sce_sys" / "corrupted")) << "not closed cleanly";
    EXPECT_EQ(Umount(result.mountPoint.data), kErrorNotFound);
    ASSERT_EQ(Mount("DIR", kMountReadWrite, 1000, &result), 0) << "the slot is free again";
    EXPECT_EQ(Umount(result.mountPoint.data), kErrorInternal);
}

TEST_F(Mounting, ReadOnlyMountsLeaveNoMarkerAndWriteNothingBack) {
    Initialize();
    PSF psf = DefaultPsf("RO");
    WriteSave("RO", psf);
    const std::string before = ReadAll(saves() / "RO" / "sce_sys" / "param.sfo");
    ASSERT_EQ(Mount("RO", kMountReadOnly), 0);
    EXPECT_FALSE(fs::exists(saves() / "RO" / "sce_sys" / "corrupted"));
    const char title[] = "changed";
    const OrbisSaveDataMountPoint point = MountPoint("/savedata0");
    // Setting a title succeeds even on a read-only mount, since it changes only the parameters
    // held in memory. The unmount then drops them, and the file must match its earlier bytes
    // exactly.
    ASSERT_EQ(sceSaveDataSetParam(&point, kParamTitle, title, sizeof(title)), 0);
    ASSERT_EQ(Umount("/savedata0"), 0);
    EXPECT_EQ(ReadAll(saves() / "RO" / "sce_sys" / "param.sfo"), before);
}

TEST_F(Mounting, ASaveWithoutItsBlockCountGetsTheLargestQuota) {
    Initialize();
    PSF psf;
    // Only the title is stored, so SAVEDATA_BLOCKS is absent and the mount has to choose a quota
    // itself.
    psf.AddString("MAINTITLE", "old save");
    WriteSave("OLD", psf);
    ASSERT_EQ(Mount("OLD", kMountReadWrite), 0);
    OrbisSaveDataMountInfo info{};
    const OrbisSaveDataMountPoint point = MountPoint("/savedata0");
    ASSERT_EQ(sceSaveDataGetMountInfo(&point, &info), 0);
    EXPECT_EQ(info.blocks, 32768u);
}

TEST_F(Mounting, UmountWithBackupQueuesOneAfterTheFolderIsWritten) {
    Initialize();
    ASSERT_EQ(Mount("BK", kMountCreate), 0);
    const char title[] = "with backup";
    const OrbisSaveDataMountPoint point = MountPoint("/savedata0");
    // The new title is only in memory until the unmount writes it. Finding it in the backup below
    // proves that param.sfo was written before the copy was made.
    ASSERT_EQ(sceSaveDataSetParam(&point, kParamTitle, title, sizeof(title)), 0);
    ASSERT_EQ(Umount("/savedata0", true), 0);
    // The backup is queued and done later, so its event has to arrive before the copied files can
    // be looked at.
    ASSERT_TRUE(WaitForEvents(1));
    Backup::BackupRequest event;
    ASSERT_TRUE(Backup::TakeEvent(&event));
    EXPECT_EQ(event.origin, Backup::kOriginUmount);
    EXPECT_EQ(event.dirName, "BK");
    PSF backed_up;
    ASSERT_TRUE(backed_up.Open(saves() / "BK" / "sce_backup" / "sce_sys" / "param.sfo"));
    EXPECT_EQ(backed_up.GetString("MAINTITLE"), "with backup");
    // The marker must be gone before the copy starts, or a later restore would put back a save
    // that counts as damaged.
    EXPECT_FALSE(fs::exists(saves() / "BK" / "sce_backup" / "sce_sys" / "corrupted"));
}

TEST_F(Mounting, SaveFoldersAndDefaultTitles) {
    WriteSave("GOOD", DefaultPsf("GOOD"));
    // These two folders have valid parameters, so only their reserved names can be the reason they
    // are refused. LINKED likewise points to a good save and fails for being a link.
    WriteSave("sce_backup", DefaultPsf("x"));
    WriteSave("sce_sdmemory", DefaultPsf("x"));
    fs::create_symlink(saves() / "GOOD", saves() / "LINKED");
    fs::create_directories(saves() / "NOPARAM");
    struct Case {
        const char* name;
        bool save;
    } cases[] = {{"GOOD", true}, {"sce_backup", false}, {"sce_sdmemory", false}, {"LINKED", false},
                 {"NOPARAM", false}, {"MISSING", false}};
    for (const Case& c : cases) {
        std::error_code ec;
        EXPECT_EQ(IsSaveDirectory(saves() / c.name, ec), c.save) << c.name;
    }
    // Languages 18 and 11 get the English title, while 4 and 19 have their own.
    EXPECT_EQ(DefaultSaveTitle(18), "Saved Data");
    EXPECT_EQ(DefaultSaveTitle(11), "Saved Data");
    EXPECT_EQ(DefaultSaveTitle(4), "Gespeicherte Daten");
    EXPECT_EQ(DefaultSaveTitle(19), "Kayıtlı Veriler");
}

} // namespace
} // namespace SaveDataTest
