#pragma once
// The audio-out library: the game opens ports and pushes one buffer of samples per period into
// each; the calls block so that the game is paced by the port's clock.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "orbis/common/types.h"
#include "orbis/core/loader/hle.h"

namespace Libraries::AudioOut {

class AudioOutBackend;

constexpr s32 ORBIS_AUDIO_OUT_ERROR_NOT_OPENED = static_cast<s32>(0x80260001u);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_PORT = static_cast<s32>(0x80260003u);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER = static_cast<s32>(0x80260004u);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_PORT_FULL = static_cast<s32>(0x80260005u);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE = static_cast<s32>(0x80260006u);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT = static_cast<s32>(0x80260007u);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_SAMPLE_FREQ = static_cast<s32>(0x80260008u);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_VOLUME = static_cast<s32>(0x80260009u);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE = static_cast<s32>(0x8026000Au);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_OUT_OF_MEMORY = static_cast<s32>(0x8026000Du);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_ALREADY_INIT = static_cast<s32>(0x8026000Eu);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_NOT_INIT = static_cast<s32>(0x8026000Fu);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_TRANS_EVENT = static_cast<s32>(0x80260012u);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_MIXLEVEL = static_cast<s32>(0x80260014u);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_FLAG = static_cast<s32>(0x80260201u);

enum OrbisAudioOutPort : u32 {
    Main = 0,
    Bgm = 1,
    Voice = 2,
    Personal = 3,
    PadSpk = 4,
    Audio3d = 126,
    Aux = 127,
};

constexpr u32 kPortSlots = 25;

struct OrbisAudioOutOutputParam {
    s32 handle;
    u32 padding;
    const void* ptr;
};
static_assert(sizeof(OrbisAudioOutOutputParam) == 16);

struct OrbisAudioOutPortState {
    u16 output;
    u8 channel;
    u8 reserved;
    s16 volume;
    u16 rerouteCounter;
    u64 flag;
};
static_assert(sizeof(OrbisAudioOutPortState) == 16);

// What the library takes from the settings object, handed down by start-up.
struct AudioOutSettings {
    // "Default Device" or empty plays on the default device, "None" plays nothing.
    std::string device = "Default Device";
    // The player's volume in percent, read live; 100 when unset.
    const std::atomic<s32>* volume = nullptr;
};
void Configure(const AudioOutSettings& settings);
AudioOutSettings CurrentSettings();
float VolumeScale(); // the player's volume x 0.01

s32 sceAudioOutInit();
s32 sceAudioOutOpen(s32 user_id, u32 port_type, s32 index, u32 length, u32 sample_rate, u32 param);
s32 sceAudioOutClose(s32 handle);
s32 sceAudioOutOutput(s32 handle, const void* ptr);
s32 sceAudioOutOutputs(const OrbisAudioOutOutputParam* param, u32 num);
s32 sceAudioOutSetVolume(s32 handle, s32 flag, const s32* vol);
s32 sceAudioOutSetMixLevelPadSpk(s32 handle, s32 mixlevel);
s32 sceAudioOutGetPortState(s32 handle, OrbisAudioOutPortState* state);
s32 sceAudioOutGetLastOutputTime(s32 handle, u64* output_time);
s32 sceAudioOutGetSystemState(void* state);
s32 sceAudioOutMasteringInit(u32 flags);

// The mute while the main window is in the background: start-up and the game menu write the
// player's switch, the main window its focus; each write recomputes the mute of every port.
bool IsMuted();
void SetMuteInBackground(bool mute);
void SetWindowFocus(bool focused);
// The mute in force now: the switch is on and the window is in the background.
bool IsBackgroundMutedForTest();

// The factory sceAudioOutInit installs; the host audio backend unless a test replaces it.
void SetBackendFactoryForTest(std::function<std::unique_ptr<AudioOutBackend>()> factory);
// Closes every port and forgets the initialisation (tests).
void ResetForTest();

std::span<const Core::HleBody> HleBodies();

} // namespace Libraries::AudioOut
