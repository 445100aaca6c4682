/*
 * Gives the save-data dialog tests a clean process state and the helpers to drive a dialog from
 * start to result. SetUp resets the global state of the libraries and the overlay, points the
 * library at a temporary saves folder and registers both dialog libraries with the resolver. A
 * test then writes its saves, calls Ready, fills a parameter record with Block and passes it to
 * Open, after which Status, Close and GetResult follow the dialog. The records that Block links
 * together are fixture members, so a second Block overwrites the first.
 */
#pragma once
// A saves folder with saves made to order, an initialised common dialog and an empty save-data
// dialog; the dialog's calls are reached through their registered entries.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "orbis/core/file_format/psf.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/common_dialog/common_dialog.h"
#include "orbis/internals/save_data/dialog/save_data_dialog.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"
#include "orbis/internals/save_data/save_data.h"
#include "orbis/internals/save_data/save_instance.h"
#include "support/registered_entry.h"
#include "support/temp_dir.h"
#include "ui/overlay.h"

namespace DialogTest {

namespace fs = std::filesystem;
using namespace Libraries::SaveData;
using namespace Libraries::SaveData::Dialog;

constexpr s64 kTicks = 10'000'000;

struct SaveOnDisk {
    std::string name = "";
    std::string title = "Pale Oath Saga";
    // When empty, this and detail are left out of the param.sfo altogether, not stored as empty
    // strings.
    std::string subtitle = "";
    std::string detail = "";
    s64 seconds = 1'700'000'000; // write time of the param.sfo
    bool corrupted = false;
    bool gameplay = false; // holds a SAVEDATA file
    // Used only when gameplay is set; it can differ from seconds, so the two files can carry
    // different times.
    s64 gameplaySeconds = 1'700'000'000;
};

inline OrbisSaveDataDirName Name(std::string_view text) {
    OrbisSaveDataDirName name{};
    // Longer text is cut to the field's size. The terminator comes from the zeroed record, so text
    // must be shorter than the field to keep one.
    std::memcpy(name.data, text.data(), std::min(text.size(), sizeof(name.data)));
    return name;
}

inline void SetTime(const fs::path& path, s64 seconds) {
    // The file clock may count from another epoch than the system clock, so the Unix seconds are
    // converted and not used as they are.
    const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
    fs::last_write_time(path, when);
}

class DialogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Libraries::SaveData::ResetForTest();
        Libraries::SaveData::Dialog::ResetForTest();
        Libraries::CommonDialog::ResetForTest();
        Zeph::Overlay::ResetForTest();
        // Language is static so that it can be passed as a plain function. The value it returns is
        // therefore shared by all tests, and is set back to 0 here.
        SetUiLanguageSource(&Language);
        language_ = 0;
        Core::FileSys::CreateMountTableForTest();
        Configure({saves(), 1});
        ElfInfo& info = ElfInfo::Create();
        info.filled = true;
        info.game_serial = "CUSA09001";
        info.firmware_ver = 0x4500000;
        InitGameParamSfo();
        fs::create_directories(saves());
        const std::vector<std::span<const Core::HleBody>> lists{Libraries::CommonDialog::HleBodies(),
                                                                Libraries::SaveData::Dialog::HleBodies()};
        Core::RegisterHleTableLibrary(&resolver_, "libSceCommonDialog", lists);
        Core::RegisterHleTableLibrary(&resolver_, "libSceSaveDataDialog", lists);
    }
    void TearDown() override {
        Libraries::SaveData::Dialog::ResetForTest();
        Zeph::Overlay::ResetForTest();
        // Takes the fixture's function back, so that code running after this test no longer reads
        // its language.
        SetUiLanguageSource(nullptr);
    }

    fs::path saves() const { return dir_.path() / "saves"; }

    void WriteSave(const SaveOnDisk& save) const {
        const fs::path folder = saves() / save.name;
        fs::create_directories(folder / "sce_sys");
        PSF psf;
        psf.AddString("MAINTITLE", save.title);
        if (!save.subtitle.empty()) {
            psf.AddString("SUBTITLE", save.subtitle);
        }
        if (!save.detail.empty()) {
            psf.AddString("DETAIL", save.detail);
        }
        const fs::path param = folder / "sce_sys" / "param.sfo";
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(psf.Encode(param));
        // Must follow the encoding, since writing the file sets its time to the present.
        SetTime(param, save.seconds);
        if (save.corrupted) {
            std::ofstream(folder / "sce_sys" / "corrupted").put('\0');
        }
        if (save.gameplay) {
            // The unnamed stream is closed at the end of this statement, so the data is written
            // before the time is set; a later flush would move the time again.
            std::ofstream(folder / "SAVEDATA") << "progress";
            SetTime(folder / "SAVEDATA", save.gameplaySeconds);
        }
    }
    // A file of exactly `bytes` in the save, beside its param.sfo.
    void Pad(const std::string& name, u64 bytes) const {
        const fs::path folder = saves() / name;
        // Adds up the save's regular files, subfolders included. With 300 bytes there and 1000
        // asked for, pad.bin gets 700. An earlier pad.bin would be counted and then overwritten,
        // so pad a save once, after its other files are written.
        u64 have = 0;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (e.is_regular_file()) {
                have += e.file_size();
            }
        }
        // The sizes are unsigned: a target below what is already there would wrap round to a huge
        // length.
        ASSERT_LE(have, bytes);
        std::ofstream(folder / "pad.bin", std::ios::binary) << std::string(bytes - have, 'x');
    }

    template <typename F>
    F* Entry(const char* name, const char* library = "libSceSaveDataDialog") {
        F* f = TestSupport::RegisteredEntry<F>(resolver_, name, library, library);
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    void Ready() {
        // Kept out of SetUp, so a test can also make calls before initialisation. The common
        // dialog comes first because the save-data dialog depends on it.
        ASSERT_EQ(Entry<s32()>("sceCommonDialogInitialize", "libSceCommonDialog")(), 0);
        ASSERT_EQ(Entry<s32()>("sceSaveDataDialogInitialize")(), 0);
    }
    s32 Status() { return Entry<s32()>("sceSaveDataDialogGetStatus")(); }

    // A parameter block over the named saves; the records live in the fixture.
    OrbisSaveDataDialogParam& Block(u32 mode, u32 disp, const std::vector<std::string>& names,
                                    bool new_item = false) {
        names_.clear();
        for (const std::string& n : names) {
            names_.push_back(Name(n));
        }
        items_ = {};
        items_.userId = 1;
        // Taken after the last push_back, since a growing vector moves its elements and would
        // leave an earlier pointer dangling. Without names the list is null with a count of 0.
        items_.dirName = names_.empty() ? nullptr : names_.data();
        items_.dirNameNum = static_cast<u32>(names_.size());
        items_.newItem = new_item ? &new_item_record_ : nullptr;
        param_ = {};
        param_.baseSize = 48;
        param_.size = sizeof(OrbisSaveDataDialogParam);
        param_.mode = mode;
        param_.dispType = disp;
        param_.items = &items_;
        // The four message records are attached whatever the mode, and unlike items_ and param_
        // they are not cleared here, so a test may fill them before or after this call.
        param_.userMsgParam = &user_;
        param_.sysMsgParam = &system_;
        param_.errorCodeParam = &error_;
        param_.progBarParam = &progress_;
        param_.userData = 0x1234;
        return param_;
    }
    s32 Open(const OrbisSaveDataDialogParam& param) {
        return Entry<s32(const OrbisSaveDataDialogParam*)>("sceSaveDataDialogOpen")(&param);
    }
    s32 Close() { return Entry<s32()>("sceSaveDataDialogClose")(); }
    s32 GetResult(OrbisSaveDataDialogResult* r) {
        return Entry<s32(OrbisSaveDataDialogResult*)>("sceSaveDataDialogGetResult")(r);
    }

    static s32 Language() { return language_; }
    static inline s32 language_ = 0;

    TestSupport::TempDir dir_;
    Core::Loader::SymbolsResolver resolver_;
    std::vector<OrbisSaveDataDirName> names_;
    OrbisSaveDataDialogItems items_{};
    OrbisSaveDataDialogParam param_{};
    OrbisSaveDataDialogUserMessageParam user_{};
    OrbisSaveDataDialogSystemMessageParam system_{};
    OrbisSaveDataDialogErrorCodeParam error_{};
    OrbisSaveDataDialogProgressBarParam progress_{};
    u64 new_item_record_ = 0;
};

} // namespace DialogTest
