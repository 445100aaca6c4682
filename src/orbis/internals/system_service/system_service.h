#pragma once
// The system-service library: the system event queue, the integer system parameters, the display
// safe area; every other function of the family is a named stub.
#include <span>

#include "orbis/common/types.h"
#include "orbis/core/loader/hle.h"

namespace Libraries::SystemService {

constexpr s32 ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER = static_cast<s32>(0x80A10003u);
constexpr s32 ORBIS_SYSTEM_SERVICE_ERROR_NO_EVENT = static_cast<s32>(0x80A10004u);

constexpr s32 ORBIS_SYSTEM_SERVICE_PARAM_ID_LANG = 1;
constexpr s32 ORBIS_SYSTEM_SERVICE_PARAM_ID_DATE_FORMAT = 2;
constexpr s32 ORBIS_SYSTEM_SERVICE_PARAM_ID_TIME_FORMAT = 3;
constexpr s32 ORBIS_SYSTEM_SERVICE_PARAM_ID_TIME_ZONE = 4;
constexpr s32 ORBIS_SYSTEM_SERVICE_PARAM_ID_SUMMERTIME = 5;
constexpr s32 ORBIS_SYSTEM_SERVICE_PARAM_ID_GAME_PARENTAL_LEVEL = 7;
constexpr s32 ORBIS_SYSTEM_SERVICE_PARAM_ID_ENTER_BUTTON_ASSIGN = 1000;

constexpr std::size_t kEventDataSize = 8192;

struct OrbisSystemServiceEvent {
    u32 event_type;
    u8 data[kEventDataSize];
};
static_assert(sizeof(OrbisSystemServiceEvent) == 8196);

// Only the count and the five flag bytes are written; the platform's reserved bytes follow.
struct OrbisSystemServiceStatus {
    s32 event_num;
    u8 is_system_ui_overlaid;
    u8 is_in_background_execution;
    u8 is_cpu_mode7_cpu_normal;
    u8 is_game_live_streaming_on_air;
    u8 is_out_of_vr_play_area;
    u8 reserved[125];
};

struct OrbisSystemServiceDisplaySafeAreaInfo {
    float ratio;
    u8 reserved[128];
};

// What the library needs from the settings above it; start-up fills it before the game runs.
struct SystemServiceConfig {
    s32 system_language = 1; // platform language number
    bool enter_button_flag = false;
};
void Configure(const SystemServiceConfig& config);

// The game's compiled SDK version, which selects the language remapping.
void SetCompiledSdkVersion(u32 version);
u32 CompiledSdkVersion();

// Appends one event of `type` with an all-zero payload to the system event queue.
void PushEvent(u32 type);
// Empties the queue (tests).
void ClearEventsForTest();

s32 sceSystemServiceGetStatus(OrbisSystemServiceStatus* status);
s32 sceSystemServiceReceiveEvent(OrbisSystemServiceEvent* event);
s32 sceSystemServiceParamGetInt(s32 param_id, s32* value);
s32 sceSystemServiceGetDisplaySafeAreaInfo(OrbisSystemServiceDisplaySafeAreaInfo* info);
s32 sceSystemServiceHideSplashScreen();

// The language number after the SDK-version remapping of older games.
s32 RemapLanguage(s32 language, u32 sdk_version);

std::span<const Core::HleBody> HleBodies();
// Copies the game's compiled SDK version and registers the whole family.
void RegisterSystemServiceLibraries(Core::Loader::SymbolsResolver* resolver);

} // namespace Libraries::SystemService
