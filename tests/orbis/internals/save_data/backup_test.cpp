#include <set>

#include "support/log_capture.h"
#include "save_data_fixture.h"

namespace SaveDataTest {
namespace {

class BackupWorker : public SaveDataFixture {
protected:
    void SetUp() override {
        SaveDataFixture::SetUp();
        Initialize();
    }
    std::set<std::string> Names(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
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
