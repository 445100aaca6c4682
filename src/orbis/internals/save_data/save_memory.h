#pragma once
// Save memory: a block of memory per slot id that the game reads and writes by byte ranges, kept
// as memory.dat in a folder of its own in the saves folder and written whole on every Set and Sync.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "orbis/common/types.h"
#include "orbis/core/file_format/psf.h"

namespace Libraries::SaveData {

struct OrbisSaveDataParam;
struct OrbisSaveDataIcon;

struct OrbisSaveDataMemoryData {
    void* buf;
    u64 size;
    u64 offset;
    u8 reserved[40];
};
static_assert(sizeof(OrbisSaveDataMemoryData) == 64);

struct OrbisSaveDataMemorySetup2 {
    u32 option;
    s32 userId;
    u64 memorySize;
    u64 iconMemorySize;
    const OrbisSaveDataParam* initParam;
    const OrbisSaveDataIcon* initIcon;
    u32 slotId;
    u8 reserved[20];
};
static_assert(sizeof(OrbisSaveDataMemorySetup2) == 64 && offsetof(OrbisSaveDataMemorySetup2, slotId) == 40);

struct OrbisSaveDataMemorySetupResult {
    u64 existedMemorySize;
    u8 reserved[16];
};

struct OrbisSaveDataMemorySet2 {
    s32 userId;
    u32 pad0;
    const OrbisSaveDataMemoryData* data;
    const OrbisSaveDataParam* param;
    const OrbisSaveDataIcon* icon;
    u32 dataNum;
    u32 slotId;
    u8 reserved[32];
};
static_assert(sizeof(OrbisSaveDataMemorySet2) == 72 && offsetof(OrbisSaveDataMemorySet2, slotId) == 36);

struct OrbisSaveDataMemoryGet2 {
    s32 userId;
    u32 pad0;
    OrbisSaveDataMemoryData* data;
    OrbisSaveDataParam* param;
    OrbisSaveDataIcon* icon;
    u32 slotId;
    u8 reserved[28];
};
static_assert(sizeof(OrbisSaveDataMemoryGet2) == 64 && offsetof(OrbisSaveDataMemoryGet2, slotId) == 32);

struct OrbisSaveDataMemorySync {
    s32 userId;
    u32 slotId;
    u8 reserved[36];
};

inline constexpr s32 kErrorMemoryNotReady = static_cast<s32>(0x809F0012);
inline constexpr u32 kFirmwareMemorySlots = 0x5000001;

s32 sceSaveDataSetupSaveDataMemory2(const OrbisSaveDataMemorySetup2* setup, OrbisSaveDataMemorySetupResult* result);
s32 sceSaveDataSetSaveDataMemory2(const OrbisSaveDataMemorySet2* set);
s32 sceSaveDataGetSaveDataMemory2(OrbisSaveDataMemoryGet2* get);
s32 sceSaveDataSyncSaveDataMemory(const OrbisSaveDataMemorySync* sync);

namespace SaveMemory {

std::string FolderName(u32 slot_id);
std::filesystem::path FolderPath(u32 slot_id);

struct Slot {
    s32 userId = 0;
    std::string titleId;
    std::filesystem::path folder;
    PSF psf;
    std::vector<u8> memory;
    bool loaded = false; // memory holds the stored block (filled at the first read or write)
    u64 memorySize = 0;
};

// Returns the size of the stored block (0 for a new or unrecoverable one). Throws
// std::filesystem::filesystem_error.
u64 Setup(s32 user_id, u32 slot_id, const std::string& title_id, u64 memory_size);
bool IsSetUp(u32 slot_id);
// The slot's parameters; the record stays where it is until the process ends.
PSF* GetParamSfo(u32 slot_id);
void WriteParamSfo(u32 slot_id);
void WriteIcon(u32 slot_id, const void* bytes, u64 size);
// Writes the whole block and brings it to the disk (the game's Sync), retrying for about ten
// seconds before telling the player.
void Persist(u32 slot_id, bool take_lock);

// Byte ranges of the block. A write grows the block with zeros as needed, persists it and asks
// for a backup; the first read or write after Setup loads memory.dat.
void WriteRange(u32 slot_id, const void* bytes, u64 size, u64 offset);
void ReadRange(u32 slot_id, void* bytes, u64 size, u64 offset);
// Reads the slot's icon into `bytes`; the number of bytes copied.
u64 ReadIcon(u32 slot_id, void* bytes, u64 capacity);
void TellPlayer(const std::string& text);

// What tells the player about a failure the game cannot see (a blocking message box).
using UserMessage = void (*)(const std::string& text);
void SetUserMessage(UserMessage message);
// The wait between Persist's attempts; tests shorten it.
void SetRetryWaitForTest(std::chrono::milliseconds wait);
void ResetForTest();

} // namespace SaveMemory

} // namespace Libraries::SaveData
