#pragma once
// The pad library: the game opens pad ports for its user and reads pad samples through the
// handles. Behind every handle stands one controller of the process-wide set; the library reads
// that controller and writes only its light bar, vibration and orientation.
#include <atomic>
#include <span>

#include "orbis/common/types.h"
#include "orbis/core/loader/hle.h"

namespace Libraries::Pad {

constexpr s32 ORBIS_PAD_ERROR_INVALID_ARG = static_cast<s32>(0x80920001u);
constexpr s32 ORBIS_PAD_ERROR_INVALID_HANDLE = static_cast<s32>(0x80920003u);
constexpr s32 ORBIS_PAD_ERROR_ALREADY_OPENED = static_cast<s32>(0x80920004u);
constexpr s32 ORBIS_PAD_ERROR_NOT_INITIALIZED = static_cast<s32>(0x80920005u);
constexpr s32 ORBIS_PAD_ERROR_INVALID_LIGHTBAR_SETTING = static_cast<s32>(0x80920006u);
constexpr s32 ORBIS_PAD_ERROR_DEVICE_NOT_CONNECTED = static_cast<s32>(0x80920008u);
constexpr s32 ORBIS_PAD_ERROR_INVALID_USER = static_cast<s32>(0x809B0001u);
constexpr s32 ORBIS_PAD_ERROR_USER_NOT_LOGGED_IN = static_cast<s32>(0x809B0081u);

constexpr s32 ORBIS_PAD_PORT_TYPE_STANDARD = 0;
constexpr s32 ORBIS_PAD_PORT_TYPE_SPECIAL = 2;
constexpr s32 ORBIS_PAD_PORT_TYPE_REMOTE_CONTROL = 16;
constexpr s32 kRemoteControlUser = 255;
constexpr s32 kMaxReadCount = 64;

// What the library takes from the settings object, handed down by start-up.
struct PadSettings {
    bool special_pad = false;
    u32 special_pad_class = 1;
};
void Configure(const PadSettings& settings);

struct OrbisPadLightBarParam {
    u8 r, g, b;
};
struct OrbisPadVibrationParam {
    u8 large_motor, small_motor;
};
// Records the library writes; built here and copied out, so a guest buffer needs no alignment.
struct OrbisPadControllerInformation;
struct OrbisPadExtControllerInformation;
struct OrbisPadDeviceClassExtendedInformation;
struct OrbisPadInfo;
struct OrbisPadData;

constexpr std::size_t kControllerInformationSize = 28;
constexpr std::size_t kExtControllerInformationSize = 44;
constexpr std::size_t kDeviceClassExtendedInformationSize = 20;
constexpr std::size_t kPadInfoSize = 152;
constexpr std::size_t kPadDataSize = 120;

s32 scePadInit();
s32 scePadOpen(s32 user_id, s32 type, s32 index, const void* param);
s32 scePadOpenExt(s32 user_id, s32 type, s32 index, const void* param);
s32 scePadClose(s32 handle);
s32 scePadGetHandle(s32 user_id, s32 type, s32 index);
s32 scePadGetControllerInformation(s32 handle, OrbisPadControllerInformation* info);
s32 scePadGetExtControllerInformation(s32 handle, OrbisPadExtControllerInformation* info);
s32 scePadDeviceClassGetExtendedInformation(s32 handle, OrbisPadDeviceClassExtendedInformation* info);
s32 scePadGetInfo(OrbisPadInfo* info);
s32 scePadSetLightBar(s32 handle, const OrbisPadLightBarParam* param);
s32 scePadSetLightBarForTracker(s32 handle, const OrbisPadLightBarParam* param);
s32 scePadResetLightBar(s32 handle);
s32 scePadSetVibration(s32 handle, const OrbisPadVibrationParam* param);
s32 scePadResetOrientation(s32 handle);
s32 scePadRead(s32 handle, OrbisPadData* data, s32 count);
s32 scePadReadState(s32 handle, OrbisPadData* data);

// While an overlay screen takes the player's input the game reads a neutral pad: screens that
// stay open while the game runs raise the count; the overlay sets bit 0 of the flag while its UI
// wants input.
extern std::atomic<u32> OverlayInputCaptureCount;
extern std::atomic<u8> OverlayWantsInput;

// Forgets every port and the initialisation (tests).
void ResetForTest();

std::span<const Core::HleBody> HleBodies();

} // namespace Libraries::Pad
