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
    OrbisSaveDataCheckBackupData check{};
    check.dirName = &name_;
    EXPECT_EQ(sceSaveDataCheckBackupData(&check), kErrorNotFound) << "no backup yet";

    const std::string long_title = "ABCD123456789";
    const OrbisSaveDataBackup backup{7, 0, long_title.c_str(), &name_, nullptr, {}};
    ASSERT_EQ(sceSaveDataBackup(&backup), 0);
    ASSERT_TRUE(WaitForEvents(1));
    OrbisSaveDataEvent event;
    std::memset(&event, 0x55, sizeof(event));
    ASSERT_EQ(sceSaveDataGetEventResult(&event), 0);
    EXPECT_EQ(event.type, Backup::kOriginBackup);
    EXPECT_EQ(event.errorCode, 0);
    EXPECT_EQ(event.userId, 7);
    EXPECT_STREQ(event.titleId, "ABCD12345") << "nine bytes and a terminator";
    EXPECT_EQ(static_cast<u8>(event.titleId[10]), 0x55) << "bytes after the terminator are left alone";
    EXPECT_STREQ(event.dirName, "BF");
    EXPECT_EQ(sceSaveDataGetEventResult(&event), kErrorNotFound);

    OrbisSaveDataParam param{};
    std::vector<u8> buffer(64);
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
    dir_.Write("saves/BF/game.dat", "v2");
    OrbisSaveDataRestoreBackupData restore{};
    restore.dirName = &name_;
    ASSERT_EQ(sceSaveDataRestoreBackupData(&restore), 0);
    EXPECT_EQ(TestSupport::TempDir::Read(saves() / "BF" / "game.dat"), "v1");
}

class Registration : public SaveDataFixture {
protected:
    void SetUp() override {
        SaveDataFixture::SetUp();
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
        F* entry = TestSupport::RegisteredEntry<F>(resolver_, name, "libSceSaveData", "libSceSaveData");
        EXPECT_NE(entry, nullptr) << name;
        return entry;
    }
    Core::Loader::SymbolsResolver resolver_;
};

TEST_F(Registration, NinetyFiveFunctionsEveryBodyOnItsRow) {
    EXPECT_EQ(resolver_.Size(), 95u);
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
    EXPECT_NE(log.Take().find("(STUBBED) called"), std::string::npos);
    EXPECT_EQ(Entry<s32(const void*)>("sceSaveDataInitialize3")(nullptr), 0);
    EXPECT_TRUE(LibraryInitialized);
}

TEST_F(Registration, TheOldSaveMemoryCallsAreTheirSuccessorsRequests) {
    auto* setup = Entry<s32(s32, u64, const OrbisSaveDataParam*)>("sceSaveDataSetupSaveDataMemory");
    auto* set = Entry<s32(s32, void*, u64, u64)>("sceSaveDataSetSaveDataMemory");
    auto* get = Entry<s32(s32, void*, u64, u64)>("sceSaveDataGetSaveDataMemory");
    EXPECT_EQ(Entry<s32()>("sceSaveDataClearProgress")(), kErrorInternal) << "not initialised, no firmware yet";
    char byte = 0;
    EXPECT_EQ(set(1000, &byte, 1, 0), kErrorInternal);
    Initialize();
    OrbisSaveDataParam param{};
    std::strcpy(param.title, "memory title");
    ASSERT_EQ(setup(1000, 256, &param), 0);
    PSF psf;
    ASSERT_TRUE(psf.Open(saves() / "sce_sdmemory" / "sce_sys" / "param.sfo"));
    EXPECT_EQ(psf.GetString("MAINTITLE"), "memory title");
    std::string bytes = "0123456789abcdef";
    ASSERT_EQ(set(1000, bytes.data(), bytes.size(), 16), 0);
    char out[8] = {};
    ASSERT_EQ(get(1000, out, sizeof(out), 20), 0);
    EXPECT_EQ(std::string(out, 8), "456789ab");
}

} // namespace
} // namespace SaveDataTest
