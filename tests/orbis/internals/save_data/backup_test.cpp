#include <cerrno>
#include <functional>
#include <set>
#include <unistd.h>

#include "host/file_ops.h"
#include "orbis/common/false_positives.h"
#include "orbis/internals/save_data/save_memory.h"
#include "support/killed_writer.h"
#include "support/log_capture.h"
#include "save_data_fixture.h"

namespace SaveDataTest {
namespace {

// The forked worker's end: at this moment of its step it tells the test and waits for the kill.
Backup::StepMoment g_kill_at;
int g_ack_fd = -1;
void WaitForKillAt(Backup::StepMoment moment) {
    if (moment == g_kill_at) {
        const u64 reached = 1;
        (void)::write(g_ack_fd, &reached, sizeof(reached));
        for (;;) {
            ::pause();
        }
    }
}

class BackupWorker : public SaveDataFixture {
protected:
    void SetUp() override {
        SaveDataFixture::SetUp();
        Initialize();
    }
    // `work` in a child process, killed with SIGKILL at `moment` of a step or restore; true when
    // it died there.
    bool KillAt(Backup::StepMoment moment, const std::function<void()>& work) {
        Backup::StopThread(); // the child has no worker but one it starts itself
        const TestSupport::KilledWriter outcome = TestSupport::RunAndKillWriter(
            [&](int ack) {
                g_ack_fd = ack;
                g_kill_at = moment;
                Backup::SetStepObserverForTest(&WaitForKillAt);
                work(); // returns only when it never came to the moment
            },
            {}, 1, false, std::chrono::microseconds(0));
        Backup::StartThread();
        return outcome.killed && outcome.acked;
    }
    // A backup of `name` by a worker in a child process, killed at `moment` of its step.
    bool KillBackupAt(const std::string& name, Backup::StepMoment moment) {
        return KillAt(moment, [&] {
            Backup::StartThread();
            Backup::NewRequest(1, "CUSA09001", name, Backup::kOriginBackup);
            WaitForEvents(1);
        });
    }
    // A restore of `name` in a child process, killed at `moment`.
    bool KillRestoreAt(const std::string& name, Backup::StepMoment moment) {
        return KillAt(moment, [&] { Backup::Restore(saves() / name); });
    }
    // Backed up with game.dat and more.dat at "v1", then found damaged: game.dat torn, an entry
    // the backup lacks, the corruption marker left.
    void BackedUpThenDamaged(const std::string& name) {
        dir_.Write("saves/" + name + "/game.dat", "v1");
        dir_.Write("saves/" + name + "/more.dat", "v1");
        BackUp(name);
        dir_.Write("saves/" + name + "/game.dat", "TORN");
        dir_.Write("saves/" + name + "/added.dat", "new");
        dir_.Write("saves/" + name + "/sce_sys/corrupted", "");
    }
    void BackUp(const std::string& name) {
        Backup::NewRequest(1, "CUSA09001", name, Backup::kOriginBackup);
        ASSERT_TRUE(WaitForEvents(1));
        Backup::BackupRequest event;
        ASSERT_TRUE(Backup::TakeEvent(&event));
    }
    // The save found damaged (torn data, its marker left) and mounted: what the game then reads.
    std::string MountedAfterDamage(const std::string& name) {
        dir_.Write("saves/" + name + "/game.dat", "TORN");
        dir_.Write("saves/" + name + "/sce_sys/corrupted", "");
        EXPECT_EQ(Mount(name, kMountReadWrite), 0);
        const std::string data = TestSupport::TempDir::Read(saves() / name / "game.dat");
        EXPECT_EQ(Umount("/savedata0"), 0);
        return data;
    }
    std::set<std::string> Names(const fs::path& folder) const {
        std::set<std::string> names;
        std::error_code missing; // none
        for (const auto& entry : fs::directory_iterator(folder, missing)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
};

TEST_F(BackupWorker, ACopyOfTheWholeSaveReplacesTheLastOne) {
    dir_.Write("saves/B/sce_sys/param.sfo", "params");
    dir_.Write("saves/B/sce_sys/icon0.png", "icon");
    Backup::NewRequest(1, "CUSA09001", "B", Backup::kOriginBackup);
    ASSERT_TRUE(WaitForEvents(1));
    const fs::path backup = saves() / "B" / "sce_backup";
    EXPECT_EQ(Names(backup / "sce_sys"), (std::set<std::string>{"param.sfo", "icon0.png"}));
    EXPECT_EQ(Backup::Progress(), 100);

    dir_.Write("saves/B/sce_sys/icon0.png", "new icon");
    Backup::NewRequest(1, "CUSA09001", "B", Backup::kOriginBackup);
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(TestSupport::TempDir::Read(backup / "sce_sys" / "icon0.png"), "new icon");
    EXPECT_EQ(Names(saves() / "B"), (std::set<std::string>{"sce_sys", "sce_backup"}));
    EXPECT_EQ(Names(backup), (std::set<std::string>{"sce_sys"})) << "no backup inside the backup";
}

// Wherever a backup step is killed, the save found damaged afterwards comes back whole: as the
// last copy in place, or as the new one once it was complete. A second step after a kill between
// the two renames keeps the copies that kill left until its own is in place.
TEST_F(BackupWorker, AKilledBackupStepLeavesAWholeCopyToRestore) {
    using M = Backup::StepMoment;
    const struct {
        M moment;
        const char* once;  // restored after one killed step (v1 backed up, v2 in the save)
        const char* twice; // restored after a step killed between its renames, v3, then this one
    } cases[] = {
        {M::Copying, "v1", "v2"},
        {M::Copied, "v1", "v2"},
        {M::OldMovedAside, "v2", "v3"},
        {M::NewInPlace, "v2", "v3"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row);
        const std::string once = "ONCE" + std::to_string(row);
        WriteSave(once, DefaultPsf(once));
        dir_.Write("saves/" + once + "/game.dat", "v1");
        BackUp(once);
        dir_.Write("saves/" + once + "/game.dat", "v2");
        ASSERT_TRUE(KillBackupAt(once, c.moment));
        EXPECT_EQ(MountedAfterDamage(once), c.once);

        const std::string twice = "TWICE" + std::to_string(row++);
        WriteSave(twice, DefaultPsf(twice));
        dir_.Write("saves/" + twice + "/game.dat", "v1");
        BackUp(twice);
        dir_.Write("saves/" + twice + "/game.dat", "v2");
        ASSERT_TRUE(KillBackupAt(twice, M::OldMovedAside));
        dir_.Write("saves/" + twice + "/game.dat", "v3");
        ASSERT_TRUE(KillBackupAt(twice, c.moment));
        EXPECT_EQ(MountedAfterDamage(twice), c.twice);
    }
}

// Wherever a restore is killed, the save then mounts as the backup's copy, whole: until the copy
// is complete the save is the damaged one it was, and from the removal of its param.sfo until the
// copy's sce_sys is in place it has none, and either way it is restored again.
TEST_F(BackupWorker, AKilledRestoreLeavesASaveThatMountsAsTheBackup) {
    using M = Backup::StepMoment;
    const M moments[] = {M::RestoreCopying, M::RestoreCopied, M::ParamsRemoved, M::Clearing,
                         M::Cleared,        M::Moving,        M::Restored};
    int row = 0;
    for (const M moment : moments) {
        SCOPED_TRACE(row);
        const std::string name = "RESTORE" + std::to_string(row++);
        const fs::path save = saves() / name;
        WriteSave(name, DefaultPsf(name));
        BackedUpThenDamaged(name);
        ASSERT_TRUE(KillRestoreAt(name, moment));
        ASSERT_EQ(Mount(name, kMountReadWrite), 0);
        EXPECT_EQ(TestSupport::TempDir::Read(save / "game.dat"), "v1");
        EXPECT_EQ(TestSupport::TempDir::Read(save / "more.dat"), "v1");
        EXPECT_EQ(Umount("/savedata0"), 0);
        EXPECT_EQ(Names(save), (std::set<std::string>{"sce_sys", "game.dat", "more.dat", "sce_backup"}));
        EXPECT_EQ(Names(save / "sce_sys"), (std::set<std::string>{"param.sfo"}));
    }
}

// The same for a save-memory folder, found at its set-up without param.sfo.
TEST_F(BackupWorker, AKilledRestoreOfSaveMemoryIsDoneAgainAtItsSetUp) {
    const std::string name = SaveMemory::FolderName(0);
    WriteSave(name, DefaultPsf(name));
    dir_.Write("saves/" + name + "/memory.dat", "12345678");
    BackUp(name);
    dir_.Write("saves/" + name + "/memory.dat", "TORN");
    ASSERT_TRUE(KillRestoreAt(name, Backup::StepMoment::Cleared));
    SaveMemory::ResetForTest();
    EXPECT_EQ(SaveMemory::Setup(1, 0, "CUSA09001", 8), 8u);
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / name / "memory.dat"), "12345678");
    SaveMemory::ResetForTest();
}

// A copy that cannot be brought to the disk is never relied on: with every flush failing, a
// backup step keeps the last copy (its request still finishes) and a restore leaves the save as
// it was.
TEST_F(BackupWorker, ACopyThatCannotBeFlushedIsNeverSwappedIn) {
    WriteSave("FLUSH", DefaultPsf("FLUSH"));
    dir_.Write("saves/FLUSH/game.dat", "v1");
    BackUp("FLUSH");
    dir_.Write("saves/FLUSH/game.dat", "v2");
    TestSupport::LogCapture log;
    Host::FileOps::FailEveryCallFrom("sync", 1, EIO);
    BackUp("FLUSH");
    EXPECT_THROW(Backup::Restore(saves() / "FLUSH"), fs::filesystem_error);
    Host::FileOps::ResetFailuresForTest();
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "FLUSH" / "sce_backup" / "game.dat"), "v1");
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "FLUSH" / "game.dat"), "v2");
    EXPECT_NE(log.Take().find("Failed to backup"), std::string::npos);
}

// g++ 12 takes the joins of a literal and a temporary string for overlapping copies.
ZEPH_GCC_FALSE_POSITIVE("-Wrestrict")
TEST_F(BackupWorker, EventsKeepTheLastTwentyAndSaveMemoryWritesMakeNone) {
    Backup::NewRequest(1, "CUSA09001", "GONE", Backup::kOriginBackup);
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_FALSE(fs::exists(saves() / "GONE")) << "a missing folder is not made by its backup";
    for (int i = 0; i < 24; ++i) {
        dir_.Write("saves/E" + std::to_string(i) + "/f", "x");
        Backup::NewRequest(1, "CUSA09001", "E" + std::to_string(i), Backup::kOriginBackup);
        // One at a time, so that none is dropped as already queued.
        while (Backup::IsQueued(saves() / ("E" + std::to_string(i)))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(Backup::EventCount(), Backup::kMaxEvents);
    Backup::BackupRequest event;
    ASSERT_TRUE(Backup::TakeEvent(&event));
    EXPECT_EQ(event.dirName, "E4") << "the oldest five were dropped";

    while (Backup::TakeEvent(&event)) {
    }
    dir_.Write("saves/MEM/f", "x");
    Backup::NewRequest(1, "CUSA09001", "MEM", Backup::kOriginSaveMemoryWrite);
    Backup::NewRequest(1, "CUSA09001", "GONE", Backup::kOriginBackup);
    ASSERT_TRUE(WaitForEvents(1));
    ASSERT_TRUE(Backup::TakeEvent(&event));
    EXPECT_EQ(event.dirName, "GONE");
    EXPECT_TRUE(fs::exists(saves() / "MEM" / "sce_backup" / "f"));
}
ZEPH_GCC_FALSE_POSITIVE_END

TEST_F(BackupWorker, RestorePutsTheBackupBackAndKeepsIt) {
    dir_.Write("saves/R/keep.dat", "v1");
    dir_.Write("saves/R/deleted.dat", "v1");
    Backup::NewRequest(1, "CUSA09001", "R", Backup::kOriginBackup);
    ASSERT_TRUE(WaitForEvents(1));
    fs::remove(saves() / "R" / "deleted.dat");
    dir_.Write("saves/R/keep.dat", "v2");
    dir_.Write("saves/R/added.dat", "v2");
    ASSERT_TRUE(Backup::Restore(saves() / "R"));
    EXPECT_EQ(Names(saves() / "R"), (std::set<std::string>{"keep.dat", "deleted.dat", "sce_backup"}));
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "R" / "keep.dat"), "v1");
    EXPECT_FALSE(Backup::Restore(saves() / "NONE"));
    dir_.Write("saves/NOBACKUP/f", "x");
    EXPECT_FALSE(Backup::Restore(saves() / "NOBACKUP"));
}

// A worker stopped before its thread took its first turn (a loaded machine) left its stop marker
// queued, and the next worker ended on it with the request behind it never backed up.
TEST_F(BackupWorker, AWorkerStoppedAsItStartsLeavesNoStopForTheNextOne) {
    for (int i = 0; i < 200; ++i) {
        Backup::StopThread();
        Backup::StartThread();
    }
    dir_.Write("saves/NEXT/f", "x");
    Backup::NewRequest(1, "CUSA09001", "NEXT", Backup::kOriginBackup);
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_TRUE(fs::exists(saves() / "NEXT" / "sce_backup" / "f"));
}

TEST_F(BackupWorker, RequestsOutsideARunningWorkerAreRefusedAndNamed) {
    ASSERT_EQ(sceSaveDataTerminate(), 0);
    EXPECT_EQ(Backup::Status(), Backup::WorkerStatus::NotStarted);
    Backup::StopThread(); // never running: returns at once
    TestSupport::LogCapture log;
    Backup::NewRequest(1, "CUSA09001", "LATE", Backup::kOriginBackup);
    EXPECT_TRUE(log.Contains("Called backup while status is NotStarted. Backup request to"));
    EXPECT_FALSE(Backup::IsQueued(saves() / "LATE"));
    // A second start after a stop runs requests again.
    Initialize();
    dir_.Write("saves/AGAIN/f", "x");
    Backup::NewRequest(1, "CUSA09001", "AGAIN", Backup::kOriginBackup);
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_TRUE(fs::exists(saves() / "AGAIN" / "sce_backup" / "f"));
}

} // namespace
} // namespace SaveDataTest
