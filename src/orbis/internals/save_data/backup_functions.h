/*
 * Declares the backup entry points and the records a game passes to them. The records are shared
 * with the guest as raw memory, so field order, padding and sizes are a binary contract, and the
 * assertions pin the offsets that would move if a field before them changed.
 */
#pragma once
// The guest's side of save backups: posting one, checking and restoring a backup, finished
// backups as events, and the copy's progress.
#include "orbis/common/types.h"
#include "orbis/internals/save_data/save_data.h"

namespace Libraries::SaveData {

struct OrbisSaveDataBackup {
    s32 userId;
    // Brings titleId to offset 8, where a 64-bit pointer is aligned; dirName then lands on 0x10,
    // as asserted below.
    u32 pad0;
    const char* titleId;
    const OrbisSaveDataDirName* dirName;
    const void* param;
    u8 reserved[32];
};
static_assert(offsetof(OrbisSaveDataBackup, dirName) == 0x10);

struct OrbisSaveDataCheckBackupData {
    s32 userId;
    u32 pad0;
    const char* titleId;
    const OrbisSaveDataDirName* dirName;
    // Both param and icon may be null, which leaves that part of the backup unread.
    OrbisSaveDataParam* param;
    OrbisSaveDataIcon* icon;
    u8 reserved[32];
};
static_assert(offsetof(OrbisSaveDataCheckBackupData, param) == 0x18 &&
              offsetof(OrbisSaveDataCheckBackupData, icon) == 0x20);

struct OrbisSaveDataRestoreBackupData {
    s32 userId;
    u32 pad0;
    const char* titleId;
    const OrbisSaveDataDirName* dirName;
    u8 reserved[40];
};
static_assert(offsetof(OrbisSaveDataRestoreBackupData, dirName) == 0x10);

struct OrbisSaveDataEvent {
    s32 type;
    s32 errorCode;
    s32 userId;
    u32 pad0;
    // The four 32-bit fields before this take 16 bytes, so titleId starts at 0x10, and its own 16
    // bytes put dirName at 0x20.
    char titleId[16];
    char dirName[32];
    u8 reserved[40];
};
static_assert(offsetof(OrbisSaveDataEvent, titleId) == 0x10 && offsetof(OrbisSaveDataEvent, dirName) == 0x20);

s32 sceSaveDataBackup(const OrbisSaveDataBackup* backup);
s32 sceSaveDataCheckBackupData(const OrbisSaveDataCheckBackupData* check);
s32 sceSaveDataRestoreBackupData(const OrbisSaveDataRestoreBackupData* restore);
s32 sceSaveDataGetEventResult(OrbisSaveDataEvent* event);
s32 sceSaveDataGetProgress(float* progress);
s32 sceSaveDataClearProgress();

} // namespace Libraries::SaveData
