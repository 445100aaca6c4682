/*
 * Gives each test its own folders and puts the shared program state back to a known start. SetUp
 * fills global paths, the game serial and the game's parameters, which the scan and import code
 * read, so tests in one process depend on it running first.
 */
#pragma once
// A game folder with its user folder and saves folder, the game's save id, and none of the
// variables the automatic search reads.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/save_import/save_import.h"
#include "app/shell/shell.h"
#include "app/user_paths/user_paths.h"
#include "host/file_ops.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/core/loader/elf_info.h"
#include "support/save_fixtures.h"
#include "support/temp_dir.h"

namespace SaveImportTest {

namespace fs = std::filesystem;
using namespace Zeph::SaveImport;

inline constexpr const char* kSearchVariables[] = {"APPDATA", "LOCALAPPDATA", "KELVAR_USER_DIR", "KELVAR_PORT_DIR",
                                                   "KELVAR_DATA_DIR"};

class SaveImportFixture : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kSearchVariables) {
            ::unsetenv(name);
        }
        game_ = dir_.path() / "game";
        fs::create_directories(game_);
        // The order matters: saves() asks the global user paths, so they must be filled from the
        // new user folder before it is called.
        user_ = Zeph::CreateUserFolder(game_);
        Zeph::FillUserPaths(user_);
        fs::create_directories(saves());
        ElfInfo::Instance().game_serial = TestSupport::kSaveTitleId;
        GameParamSfo() = PSF{};
        Host::FileOps::ResetFailuresForTest();
    }
    // Also covers a test that a failed ASSERT ended early with failures still armed.
    void TearDown() override { Host::FileOps::ResetFailuresForTest(); }

    fs::path saves() const { return Zeph::UserPath(Zeph::UserPathKind::saves); }
    fs::path other() const { return dir_.path() / "other"; }

    TestSupport::TempDir dir_;
    fs::path game_;
    fs::path user_;
};

} // namespace SaveImportTest
