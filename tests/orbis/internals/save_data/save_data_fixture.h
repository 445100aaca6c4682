/*
 * Gives save-data tests a throwaway folder tree and drives the library through its public calls.
 * SetUp resets the library, then configures it and fills in the game's identity; a test calls
 * Initialize itself, so it can choose a firmware or put saves on disk first. WriteSave goes around
 * the library and encodes param.sfo directly, while Mount and Umount build the request structures
 * and hand back the library's code unchanged. TearDown resets the library while the temporary
 * folder still exists, since dir_ goes away with the fixture object.
 */
#pragma once
// A saves folder, a game folder mounted at /app0 and an initialised save-data library.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <gtest/gtest.h>

#include "orbis/core/file_format/psf.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/internals/save_data/backup.h"
#include "orbis/internals/save_data/save_data.h"
#include "orbis/internals/save_data/save_instance.h"
#include "support/temp_dir.h"

namespace SaveDataTest {

using namespace Libraries::SaveData;
namespace fs = std::filesystem;

// A name that fills the whole array arrives without a terminating null; shorter ones are padded by
// the zeroed struct.
inline OrbisSaveDataDirName DirName(std::string_view name) {
    OrbisSaveDataDirName dir{};
    std::memcpy(dir.data, name.data(), std::min(name.size(), sizeof(dir.data)));
    return dir;
}

// Unlike DirName, keeps the last byte zero, so even a name cut to fit stays terminated.
inline OrbisSaveDataMountPoint MountPoint(std::string_view name) {
    OrbisSaveDataMountPoint point{};
    std::memcpy(point.data, name.data(), std::min(name.size(), sizeof(point.data) - 1));
    return point;
}

class SaveDataFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ResetForTest();
        Core::FileSys::CreateMountTableForTest();
        Configure({saves(), 1});
        ElfInfo& info = ElfInfo::Create();
        info.filled = true;
        info.game_serial = "CUSA09001";
        info.firmware_ver = 0x4500000;
        InitGameParamSfo();
        // This setting outlives the fixture object, so TearDown has to put five seconds back.
        Backup::SetPauseForTest(std::chrono::milliseconds(0));
        fs::create_directories(game());
        Core::FileSys::GetMountTable().Mount(game(), "/app0", true);
    }
    void TearDown() override {
        ResetForTest();
        Backup::SetPauseForTest(std::chrono::seconds(5));
    }

    fs::path saves() const { return dir_.path() / "saves"; }
    fs::path game() const { return dir_.path() / "game"; }

    // The ASSERT returns from this helper only: after a failed initialisation the test body still
    // goes on.
    void Initialize(u32 firmware = 0x4500000) {
        ElfInfo::Instance().firmware_ver = firmware;
        ASSERT_EQ(sceSaveDataInitialize(nullptr), 0);
    }

    // Mount2 of `name` with `mode`; the mount point on success.
    s32 Mount(std::string_view name, u32 mode, u64 blocks = 1000, OrbisSaveDataMountResult* out = nullptr,
              s32 user = 1) {
        const OrbisSaveDataDirName dir = DirName(name);
        const OrbisSaveDataMount2 request{user, 0, &dir, blocks, mode};
        OrbisSaveDataMountResult result{};
        const s32 code = sceSaveDataMount2(&request, &result);
        // Copied whatever the code is, so after a failed mount the caller sees a zeroed struct
        // plus anything the library wrote to it.
        if (out != nullptr) {
            *out = result;
        }
        return code;
    }
    s32 Umount(std::string_view point, bool backup = false) {
        const OrbisSaveDataMountPoint mount_point = MountPoint(point);
        return sceSaveDataUmount(&mount_point, backup);
    }

    // A save on disk as an earlier run left it.
    void WriteSave(std::string_view name, const PSF& psf) const {
        fs::create_directories(saves() / name / "sce_sys");
        PSF copy = psf;
        ASSERT_TRUE(copy.Encode(saves() / name / "sce_sys" / "param.sfo"));
    }
    PSF DefaultPsf(std::string_view name) const {
        PSF psf;
        MakeDefaultParamSfo(psf, name, "CUSA09001");
        return psf;
    }

    // Waits until the backup worker has finished `count` events (or a two-minute hang guard).
    static bool WaitForEvents(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (Backup::EventCount() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    TestSupport::TempDir dir_;
};

} // namespace SaveDataTest
