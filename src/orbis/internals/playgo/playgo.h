#pragma once
// The PlayGo library: the game's installation is always complete, so every chunk of the game's
// chunk file is present and nothing is left to install.
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Libraries::PlayGo {

constexpr s32 ORBIS_PLAYGO_ERROR_BAD_VALUE = static_cast<s32>(0x80B20004u);
constexpr s32 ORBIS_PLAYGO_ERROR_NOT_INITIALIZED = static_cast<s32>(0x80B20005u);
constexpr s32 ORBIS_PLAYGO_ERROR_ALREADY_INITIALIZED = static_cast<s32>(0x80B20006u);
constexpr s32 ORBIS_PLAYGO_ERROR_BAD_HANDLE = static_cast<s32>(0x80B20009u);
constexpr s32 ORBIS_PLAYGO_ERROR_BAD_POINTER = static_cast<s32>(0x80B2000Au);
constexpr s32 ORBIS_PLAYGO_ERROR_BAD_SIZE = static_cast<s32>(0x80B2000Bu);
constexpr s32 ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID = static_cast<s32>(0x80B2000Cu);
constexpr s32 ORBIS_PLAYGO_ERROR_NOT_SUPPORT_PLAYGO = static_cast<s32>(0x80B2000Eu);
constexpr s32 ORBIS_PLAYGO_ERROR_BAD_LOCUS = static_cast<s32>(0x80B20010u);

constexpr u32 kPlayGoHandle = 1;
constexpr u8 kLocusLocalFast = 3;
constexpr u32 kChunkFileMagic = 0x6F676C70; // "plgo"
constexpr std::size_t kChunkHeaderSize = 256;

struct PlayGoInitRecord {
    u64 buf_addr;
    u32 buf_size;
};

struct PlayGoProgressRecord {
    u64 progress_size;
    u64 total_size;
};

struct PlayGoToDo {
    u16 chunk_id;
    u8 locus;
    s8 reserved;
};

struct ChunkInfo {
    u64 flags; // the record's byte at offset 2
    u64 language_mask;
    u64 total_size;
    std::string label;
};

struct PlayGoContext {
    s32 install_speed = 2;
    s64 install_speed_time = 0; // ms
    u64 language_mask = 0;
    std::vector<ChunkInfo> chunks;
    u8 header[kChunkHeaderSize] = {};
    std::mutex lock;
};

// Parses a chunk file into `chunks`; false when it is malformed (the header is copied first).
bool ParseChunkFile(const std::vector<u8>& file, PlayGoContext& context);

// The system language, from the system-service library once it is there.
using SystemLanguageQuery = s32 (*)(s32* language);
void SetSystemLanguageQuery(SystemLanguageQuery query);
// The millisecond clock of the install speed (a test seam).
using MillisecondClock = s64 (*)();
void SetMillisecondClock(MillisecondClock clock);

s32 scePlayGoInitialize(const PlayGoInitRecord* init);
s32 scePlayGoTerminate();
s32 scePlayGoOpen(u32* out_handle, const void* param);
s32 scePlayGoClose(u32 handle);
s32 scePlayGoGetChunkId(u32 handle, u16* out_chunk_ids, u32 number_of_entries, u32* out_entries);
s32 scePlayGoGetEta(u32 handle, const u16* chunk_ids, u32 number_of_entries, u64* out_eta);
s32 scePlayGoGetInstallSpeed(u32 handle, s32* out_speed);
s32 scePlayGoSetInstallSpeed(u32 handle, s32 speed);
s32 scePlayGoGetLanguageMask(u32 handle, u64* out_language_mask);
s32 scePlayGoSetLanguageMask(u32 handle, u64 language_mask);
s32 scePlayGoGetLocus(u32 handle, const u16* chunk_ids, u32 number_of_entries, u8* out_loci);
s32 scePlayGoGetProgress(u32 handle, const u16* chunk_ids, u32 number_of_entries, PlayGoProgressRecord* out_progress);
s32 scePlayGoGetToDoList(u32 handle, PlayGoToDo* out_todo_list, u32 number_of_entries, u32* out_entries);
s32 scePlayGoSetToDoList(u32 handle, const PlayGoToDo* todo_list, u32 number_of_entries);
s32 scePlayGoPrefetch(u32 handle, const u16* chunk_ids, u32 number_of_entries, u8 minimum_locus);

} // namespace Libraries::PlayGo

namespace Core {
struct HleBody;
}
namespace Libraries::PlayGo {
// The library's bodies for the registration table (libScePlayGo and libSceDbgPlayGo).
std::span<const Core::HleBody> HleBodies();
} // namespace Libraries::PlayGo
