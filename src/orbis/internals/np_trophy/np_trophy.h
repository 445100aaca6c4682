#pragma once
// The platform's trophy library: context 1 and handle 1 only, the unlock-state query and the
// unlock over the trophy store.
#include <filesystem>
#include <span>

#include "orbis/common/types.h"

namespace Core {
struct HleBody;
}

namespace Libraries::NpTrophy {

class TrophyStore;
class TrophyToastQueue;

inline constexpr s32 kTrophyErrorInvalidArgument = static_cast<s32>(0x80551604);
inline constexpr s32 kTrophyErrorInvalidHandle = static_cast<s32>(0x80551608);
inline constexpr s32 kTrophyErrorInvalidContext = static_cast<s32>(0x80551609);
inline constexpr s32 kTrophyErrorInvalidTrophyId = static_cast<s32>(0x8055160A);
inline constexpr s32 kTrophyErrorTrophyAlreadyUnlocked = static_cast<s32>(0x8055160C);
inline constexpr s32 kTrophyErrorPlatinumCannotUnlock = static_cast<s32>(0x8055160D);
inline constexpr s32 kTrophyErrorUnlockStateUnavailable = static_cast<s32>(0x80551611);

// Written by sceNpTrophyGetTrophyUnlockState: bit n of the first word is trophy n.
struct OrbisNpTrophyFlagArray {
    u64 unlocked;
    u64 unused;
};
static_assert(sizeof(OrbisNpTrophyFlagArray) == 16);

struct TrophyConfig {
    std::filesystem::path saves_folder;
};

// Makes the process's trophy store over the saves folder; start-up calls it before the game runs.
void Configure(const TrophyConfig& config);
// The process's store and the toasts it queues (the store exists once Configure ran).
TrophyStore& Store();
TrophyToastQueue& Toasts();
// The normal exit's last attempt at pending trophy progress.
void RunExitSequence();

// The library's bodies for the registration table (libSceNpTrophy).
std::span<const Core::HleBody> HleBodies();

} // namespace Libraries::NpTrophy
