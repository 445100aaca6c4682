/*
 * Declares the guest-facing structures and entry points for searching and deleting saves. The
 * structures are read and written directly in guest memory, so field order, padding and sizes are
 * fixed, and the assertions stop the build when a checked one moves.
 */
#pragma once
// Listing the saves of the saves folder by name pattern and sort key, and deleting one.
#include <string_view>

#include "orbis/common/types.h"
#include "orbis/internals/save_data/save_data.h"

namespace Libraries::SaveData {

struct OrbisSaveDataDelete {
    s32 userId;
    u32 pad0;
    const char* titleId;
    const OrbisSaveDataDirName* dirName;
    u32 unused;
    u8 reserved[36];
};
// Two 4-byte fields and one 8-byte pointer come first: 4 + 4 + 8 = 0x10.
static_assert(offsetof(OrbisSaveDataDelete, dirName) == 0x10);

struct OrbisSaveDataDirNameSearchCond {
    s32 userId;
    u32 pad0;
    const char* titleId;
    const OrbisSaveDataDirName* dirName;
    // Sort key from 0 to 5; larger values are rejected. The order below is 0 for ascending or 1
    // for reversed.
    u32 key;
    u32 order;
    u8 reserved[32];
};
static_assert(offsetof(OrbisSaveDataDirNameSearchCond, key) == 0x18 &&
              offsetof(OrbisSaveDataDirNameSearchCond, order) == 0x1C);

struct OrbisSaveDataSearchInfo {
    u64 blocks;
    u64 freeBlocks;
    u8 reserved[32];
};
// The guest passes an array of these, so a wrong size would misplace every entry after the first.
static_assert(sizeof(OrbisSaveDataSearchInfo) == 48);

struct OrbisSaveDataDirNameSearchResult {
    u32 hitNum;
    u32 pad0;
    OrbisSaveDataDirName* dirNames;
    // Capacity of dirNames, set by the guest. When params and infos are not null, they are filled
    // at the same indexes and need as many entries.
    u32 dirNamesNum;
    u32 setNum;
    OrbisSaveDataParam* params;
    OrbisSaveDataSearchInfo* infos;
    u8 reserved[12];
};
static_assert(offsetof(OrbisSaveDataDirNameSearchResult, dirNamesNum) == 0x10 &&
              offsetof(OrbisSaveDataDirNameSearchResult, setNum) == 0x14 &&
              offsetof(OrbisSaveDataDirNameSearchResult, params) == 0x18 &&
              offsetof(OrbisSaveDataDirNameSearchResult, infos) == 0x20);

inline constexpr u32 kFirmwareSearchSetCount = 0x1700000;
inline constexpr u32 kFirmwareSearchInfos = 0x2500000;

// Whole-name match: "_" is any one byte, "%" any run of bytes. Both arrive folded to lower case.
bool MatchPattern(std::string_view name, std::string_view pattern);

s32 sceSaveDataDirNameSearch(const OrbisSaveDataDirNameSearchCond* cond, OrbisSaveDataDirNameSearchResult* result);
s32 sceSaveDataDelete(const OrbisSaveDataDelete* del);

} // namespace Libraries::SaveData
