#pragma once
// What the guest save-dialog tests share: the import slots and C declarations of a guest program
// that drives the save dialog and mounts a save, and the runtime it runs against.
#include <filesystem>

#include "orbis/core/file_format/psf.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/hle.h"
#include "orbis/internals/common_dialog/common_dialog.h"
#include "orbis/internals/save_data/dialog/save_data_dialog.h"
#include "orbis/internals/save_data/registration.h"
#include "orbis/internals/save_data/save_data.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"

namespace SaveDialogGuest {

constexpr TestSupport::GuestImportSlot kImports[] = {
    {"cd_init", "sceCommonDialogInitialize", "libSceCommonDialog"},
    {"sdd_init", "sceSaveDataDialogInitialize", "libSceSaveDataDialog"},
    {"sdd_open", "sceSaveDataDialogOpen", "libSceSaveDataDialog"},
    {"sdd_update", "sceSaveDataDialogUpdateStatus", "libSceSaveDataDialog"},
    {"sdd_result", "sceSaveDataDialogGetResult", "libSceSaveDataDialog"},
    {"sdd_term", "sceSaveDataDialogTerminate", "libSceSaveDataDialog"},
    {"sd_init", "sceSaveDataInitialize3", "libSceSaveData"},
    {"sd_mount", "sceSaveDataMount2", "libSceSaveData"},
    {"sd_umount", "sceSaveDataUmount", "libSceSaveData"},
    {"usleep", "sceKernelUsleep", "libkernel"},
};

// The slots of kImports and the records the dialog and the mount take, as the game declares them.
constexpr const char* kDeclarations = R"(
int (*cd_init)(void);
int (*sdd_init)(void);
int (*sdd_open)(const void*);
int (*sdd_update)(void);
int (*sdd_result)(void*);
int (*sdd_term)(void);
int (*sd_init)(const void*);
int (*sd_mount)(const void*, void*);
int (*sd_umount)(const void*);
int (*usleep)(unsigned);

struct DirName { char data[32]; };
struct Items {
    int user; int pad0; const char* title; const struct DirName* names; unsigned count; unsigned pad1;
    const void* new_item; unsigned focus; unsigned pad2; const struct DirName* focus_name; unsigned style;
    unsigned char reserved[36];
};
struct Param {
    unsigned long base_size; unsigned char base[40];
    unsigned size; unsigned mode; unsigned disp; unsigned pad;
    const void* anim; const struct Items* items; const void* user; const void* sys; const void* error;
    const void* progress; unsigned long user_data; const void* option; unsigned char reserved[24];
};
struct Result {
    unsigned mode; int result; unsigned button; unsigned pad;
    struct DirName* name; void* param; unsigned long user_data; unsigned char reserved[32];
};
struct Mount { int user; int pad; const struct DirName* name; unsigned long blocks; unsigned mode; unsigned pad1;
               unsigned char reserved[32]; };
struct MountResult { char point[16]; unsigned long required; unsigned unused; unsigned status;
                     unsigned char reserved[28]; };
)";

// A game's identity and mount table, save data kept under `dir`/saves for user 1, and the dialog
// libraries registered into `linker`. The folder of the saves.
inline std::filesystem::path StartRuntime(Core::Linker* linker, const TestSupport::TempDir& dir) {
    ElfInfo& info = ElfInfo::Instance();
    info.game_serial = "CUSA09001";
    info.firmware_ver = 0x4500000;
    InitGameParamSfo();
    Core::FileSys::CreateMountTableForTest();
    const std::filesystem::path saves = dir.path() / "saves";
    Libraries::SaveData::ResetForTest();
    Libraries::SaveData::Configure({saves, 1});
    Core::RegisterHleBodies(&linker->HleSymbols(), Libraries::CommonDialog::HleBodies());
    Core::RegisterHleBodies(&linker->HleSymbols(), Libraries::SaveData::Dialog::HleBodies());
    Core::RegisterHleBodies(&linker->HleSymbols(), Libraries::SaveData::HleBodies());
    Libraries::CommonDialog::ResetForTest();
    Libraries::SaveData::Dialog::ResetForTest();
    return saves;
}

} // namespace SaveDialogGuest
