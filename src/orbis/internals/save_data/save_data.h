/*
 * Declares the record layouts, result codes and entry points through which a game mounts a save,
 * works on its parameters and icon, and unmounts it. A mount call takes a folder name and mode
 * bits and fills in an OrbisSaveDataMountResult; the mount point in that record then names the
 * save in the parameter, icon and unmount calls. The records are shared with the guest, so field
 * order, padding and sizes are fixed, and static_asserts guard the key offsets.
 */
#pragma once
// The save-data library's library-wide state and its guest calls: initialisation, mounting and
// unmounting saves, their parameters and icons.
#include <cstddef>
#include <filesystem>
#include <string>

#include "orbis/common/types.h"

// A forward declaration is enough for the references in the two conversions below and keeps the
// PSF header out of every file that includes this one.
class PSF;

namespace Libraries::SaveData {

// Results.
inline constexpr s32 kErrorParameter = static_cast<s32>(0x809F0000);
// The top bit is set in these codes, so the cast makes each of them a negative s32.
inline constexpr s32 kErrorNotInitialized = static_cast<s32>(0x809F0001);
inline constexpr s32 kErrorBusy = static_cast<s32>(0x809F0003);
inline constexpr s32 kErrorNotMounted = static_cast<s32>(0x809F0004);
inline constexpr s32 kErrorExists = static_cast<s32>(0x809F0007);
inline constexpr s32 kErrorNotFound = static_cast<s32>(0x809F0008);
inline constexpr s32 kErrorNoSpaceFs = static_cast<s32>(0x809F000A);
inline constexpr s32 kErrorInternal = static_cast<s32>(0x809F000B);
inline constexpr s32 kErrorMountFull = static_cast<s32>(0x809F000C);
inline constexpr s32 kErrorBadMounted = static_cast<s32>(0x809F000D);
inline constexpr s32 kErrorBrokenSaveData = static_cast<s32>(0x809F000F);
inline constexpr s32 kErrorInvalidLoginUser = static_cast<s32>(0x809F0011);
inline constexpr s32 kErrorBackupBusy = static_cast<s32>(0x809F0013);
// Its upper half is 0x8096, not 0x809F, so a test for this library's own range does not match it.
inline constexpr s32 kErrorUserServiceNotInitialized = static_cast<s32>(0x80960002);

// Mount mode bits.
enum : u32 {
    // Each mode is a single bit, so they combine: kMountReadWrite | kMountCreate is 0x06.
    kMountReadOnly = 0x01,
    kMountReadWrite = 0x02,
    kMountCreate = 0x04,
    kMountNoCorruptionMarker = 0x08,
    kMountCopyIcon = 0x10,
    kMountCreateIfMissing = 0x20,
};

// Firmware versions at which the library's behaviour changed.
inline constexpr u32 kFirmwareCorruptionMarker = 0x1600000;
// The values rise from one line to the next, so they can be compared as plain numbers with
// LibraryFirmwareVersion.
inline constexpr u32 kFirmwareNotInitUserService = 0x2000000;
inline constexpr u32 kFirmwareNotInitLibrary = 0x2500000;
inline constexpr u32 kFirmwareTerminateBusy = 0x4000000;
inline constexpr u32 kFirmwareCreateIfMissing = 0x4500000;

// Room for 31 bytes and a terminator. Read it through DirNameText, which stops at 32 bytes if the
// game left the terminator out.
struct OrbisSaveDataDirName {
    char data[32];
};
// Names made by SaveInstance fit easily: "/savedata3" takes 10 bytes and a terminator.
struct OrbisSaveDataMountPoint {
    char data[16];
};

// pad0 spells out the gap before the 8-byte pointer: 4 + 4 + 8 puts dirName at 16, as asserted
// below.
struct OrbisSaveDataMount {
    s32 userId;
    u32 pad0;
    const char* titleId;
    const OrbisSaveDataDirName* dirName;
    const void* fingerprint;
    u64 blocks;
    u32 mountMode;
};
static_assert(offsetof(OrbisSaveDataMount, dirName) == 16 && offsetof(OrbisSaveDataMount, blocks) == 32 &&
              offsetof(OrbisSaveDataMount, mountMode) == 40);

// Without titleId and fingerprint, blocks and mountMode sit 16 bytes earlier than in
// OrbisSaveDataMount, so one record cannot be read as the other.
struct OrbisSaveDataMount2 {
    s32 userId;
    u32 pad0;
    const OrbisSaveDataDirName* dirName;
    u64 blocks;
    u32 mountMode;
};
static_assert(offsetof(OrbisSaveDataMount2, dirName) == 8 && offsetof(OrbisSaveDataMount2, blocks) == 16 &&
              offsetof(OrbisSaveDataMount2, mountMode) == 24);

struct OrbisSaveDataTransferringMount {
    s32 userId;
    u32 pad0;
    const char* titleId;
    const OrbisSaveDataDirName* dirName;
};
static_assert(offsetof(OrbisSaveDataTransferringMount, dirName) == 16);

// unused holds the place that puts mountStatus at 16 + 8 + 4 = 28; removing it would shift the
// status the game reads.
struct OrbisSaveDataMountResult {
    OrbisSaveDataMountPoint mountPoint;
    u64 requiredBlocks;
    u32 unused;
    u32 mountStatus;
};
static_assert(offsetof(OrbisSaveDataMountResult, requiredBlocks) == 16 &&
              offsetof(OrbisSaveDataMountResult, mountStatus) == 28);

struct OrbisSaveDataMountInfo {
    u64 blocks;
    u64 freeBlocks;
};

// The three texts fill 128 + 128 + 1024 = 1280 bytes. reserved0 then brings mtime to 1288, and
// reserved1 brings the whole to 1328.
struct OrbisSaveDataParam {
    char title[128];
    char subTitle[128];
    char detail[1024];
    u32 userParam;
    u32 reserved0;
    s64 mtime;
    u8 reserved1[32];
};
static_assert(sizeof(OrbisSaveDataParam) == 1328 && offsetof(OrbisSaveDataParam, userParam) == 1280 &&
              offsetof(OrbisSaveDataParam, mtime) == 1288);

// Values for param_type. Apart from kParamAll, each one matches a field of OrbisSaveDataParam.
enum : u32 {
    kParamAll = 0,
    kParamTitle = 1,
    kParamSubTitle = 2,
    kParamDetail = 3,
    kParamUserParam = 4,
    kParamMtime = 5,
};

struct OrbisSaveDataIcon {
    void* buf;
    u64 bufSize;
    u64 dataSize;
};

// Library-wide state: set by initialisation, read by every call.
extern bool LibraryInitialized;
extern u32 LibraryFirmwareVersion;
extern std::string LibraryTitleId;

// The answer of every call made before initialisation (logged).
s32 NotInitializedResult();
// A name the game gives for a save folder: one plain folder name inside the saves root.
bool IsSafeDirName(const OrbisSaveDataDirName& name, std::string* out);

void ParamFromPsf(OrbisSaveDataParam* param, const PSF& psf);
void ParamToPsf(const OrbisSaveDataParam* param, PSF& psf);
s32 LoadIconFile(OrbisSaveDataIcon* icon, const std::filesystem::path& path);

// The registered adapter passes null, so params must not be needed.
s32 sceSaveDataInitialize(const void* params);
s32 sceSaveDataTerminate();
s32 sceSaveDataMount(const OrbisSaveDataMount* mount, OrbisSaveDataMountResult* result);
s32 sceSaveDataMount2(const OrbisSaveDataMount2* mount, OrbisSaveDataMountResult* result);
s32 sceSaveDataTransferringMount(const OrbisSaveDataTransferringMount* mount, OrbisSaveDataMountResult* result);
s32 sceSaveDataGetMountInfo(const OrbisSaveDataMountPoint* mount_point, OrbisSaveDataMountInfo* info);
// with_backup is not a guest argument; the two registered unmount entries fill it in.
s32 sceSaveDataUmount(const OrbisSaveDataMountPoint* mount_point, bool with_backup);
s32 sceSaveDataGetParam(const OrbisSaveDataMountPoint* mount_point, u32 param_type, void* param_buf,
                        u64 param_buf_size, u64* got_size);
s32 sceSaveDataSetParam(const OrbisSaveDataMountPoint* mount_point, u32 param_type, const void* param_buf,
                        u64 param_buf_size);
s32 sceSaveDataLoadIcon(const OrbisSaveDataMountPoint* mount_point, OrbisSaveDataIcon* icon);
s32 sceSaveDataSaveIcon(const OrbisSaveDataMountPoint* mount_point, const OrbisSaveDataIcon* icon);

// Tests: back to the state before the first initialisation (slots emptied, worker stopped).
void ResetForTest();

} // namespace Libraries::SaveData
