#pragma once
// The platform's save-data dialog library: the game opens a dialog to pick a save slot, to
// confirm a save, load or delete, or to show a system message, an error code or progress; it
// polls the status and reads the player's answer. The dialog is drawn by the overlay window of
// save_dialog.h over the running game.
#include <atomic>
#include <cstddef>
#include <span>

#include "orbis/common/types.h"
#include "orbis/internals/save_data/save_data.h"

namespace Core {
struct HleBody;
}

namespace Libraries::SaveData::Dialog {

// Set by the title menu when the player chose to continue; the next load dialog is then
// answered at once with the newest gameplay save, without showing anything.
extern std::atomic<bool> ContinuePending;

// Guest records.
struct OrbisSaveDataDialogItems {
    s32 userId;
    u32 pad0;
    const char* titleId;
    const OrbisSaveDataDirName* dirName;
    u32 dirNameNum;
    u32 pad1;
    const void* newItem;
    u32 focusPos;
    u32 pad2;
    const OrbisSaveDataDirName* focusPosDirName;
    u32 itemStyle;
    u32 pad3;
};
static_assert(offsetof(OrbisSaveDataDialogItems, focusPosDirName) == 0x30 &&
              offsetof(OrbisSaveDataDialogItems, itemStyle) == 0x38);

struct OrbisSaveDataDialogUserMessageParam {
    u32 buttonType;
    u32 msgType;
    const char* msg;
};
struct OrbisSaveDataDialogSystemMessageParam {
    u32 sysMsgType;
    u32 pad0;
    u64 value; // blocks of 32 KiB still needed, for the no-space messages
};
struct OrbisSaveDataDialogErrorCodeParam {
    u32 errorCode;
};
struct OrbisSaveDataDialogProgressBarParam {
    u32 barType;
    u32 pad0;
    const char* msg;
    u32 sysMsgType;
    u32 pad1;
};
struct OrbisSaveDataDialogOptionParam {
    u32 back; // 0 offers the back action
};

struct OrbisSaveDataDialogParam {
    u64 baseSize; // the common dialog header: its size, then 40 unread bytes
    u8 baseReserved[40];
    u32 size;
    u32 mode;
    u32 dispType;
    u32 pad0;
    const void* animParam;
    const OrbisSaveDataDialogItems* items;
    const OrbisSaveDataDialogUserMessageParam* userMsgParam;
    const OrbisSaveDataDialogSystemMessageParam* sysMsgParam;
    const OrbisSaveDataDialogErrorCodeParam* errorCodeParam;
    const OrbisSaveDataDialogProgressBarParam* progBarParam;
    u64 userData;
    const OrbisSaveDataDialogOptionParam* optionParam;
    u8 reserved[24];
};
static_assert(sizeof(OrbisSaveDataDialogParam) == 152 && offsetof(OrbisSaveDataDialogParam, size) == 0x30 &&
              offsetof(OrbisSaveDataDialogParam, items) == 0x48 &&
              offsetof(OrbisSaveDataDialogParam, userData) == 0x70 &&
              offsetof(OrbisSaveDataDialogParam, optionParam) == 0x78);

struct OrbisSaveDataDialogResult {
    u32 mode;
    s32 result;
    u32 buttonId;
    u32 pad0;
    OrbisSaveDataDirName* dirName;
    OrbisSaveDataParam* param;
    u64 userData;
};
static_assert(offsetof(OrbisSaveDataDialogResult, dirName) == 0x10 &&
              offsetof(OrbisSaveDataDialogResult, userData) == 0x20);

s32 sceSaveDataDialogInitialize();
s32 sceSaveDataDialogOpen(const OrbisSaveDataDialogParam* param);
s32 sceSaveDataDialogClose();
s32 sceSaveDataDialogGetStatus();
s32 sceSaveDataDialogUpdateStatus();
s32 sceSaveDataDialogGetResult(OrbisSaveDataDialogResult* result);
s32 sceSaveDataDialogIsReadyToDisplay();
s32 sceSaveDataDialogProgressBarInc(u32 target, u32 delta);
s32 sceSaveDataDialogProgressBarSetValue(u32 target, u32 rate);
s32 sceSaveDataDialogTerminate();

std::span<const Core::HleBody> HleBodies();

} // namespace Libraries::SaveData::Dialog
