#include "orbis/internals/np_trophy/np_trophy.h"

#include <memory>

#include "orbis/core/loader/hle.h"
#include "orbis/internals/np_trophy/trophy_store.h"

namespace Libraries::NpTrophy {

namespace {

// There are no real contexts or handles: every one the library hands out is 1.
constexpr s32 kTheContext = 1;
constexpr s32 kTheHandle = 1;

std::unique_ptr<TrophyStore>& StoreSlot() {
    static std::unique_ptr<TrophyStore> store;
    return store;
}

s32 CreateContext(s32* context, u32 /*user_id*/, u32 service_label, u64 options) {
    if (context == nullptr || service_label != 0 || options != 0) {
        return kTrophyErrorInvalidArgument;
    }
    *context = kTheContext;
    return 0;
}

s32 CreateHandle(s32* handle) {
    if (handle == nullptr) {
        return kTrophyErrorInvalidArgument;
    }
    *handle = kTheHandle;
    return 0;
}

s32 RegisterContext(s32 context, s32 handle, u64 options) {
    if (options != 0) {
        return kTrophyErrorInvalidArgument;
    }
    if (context != kTheContext) {
        return kTrophyErrorInvalidContext;
    }
    if (handle != kTheHandle) {
        return kTrophyErrorInvalidHandle;
    }
    return 0;
}

s32 GetUnlockState(s32 context, s32 handle, OrbisNpTrophyFlagArray* flags, u32* count) {
    if (context != kTheContext) {
        return kTrophyErrorInvalidContext;
    }
    if (handle != kTheHandle) {
        return kTrophyErrorInvalidHandle;
    }
    if (flags == nullptr || count == nullptr) {
        return kTrophyErrorInvalidArgument;
    }
    TrophyStore& store = Store();
    const TrophyStore::SyncResult result = store.SyncAndRetry(0);
    // Unlocks that became durable since (after a busy lock, say) are announced now.
    store.AnnounceUnlocks(result.announceMask);
    if (!result.knownValid) {
        return kTrophyErrorUnlockStateUnavailable;
    }
    flags->unlocked = result.knownMask;
    flags->unused = 0;
    *count = kTrophyCount;
    return 0;
}

s32 Unlock(s32 context, s32 handle, s32 trophy_id, s32* platinum_id) {
    if (context != kTheContext) {
        return kTrophyErrorInvalidContext;
    }
    if (handle != kTheHandle) {
        return kTrophyErrorInvalidHandle;
    }
    if (platinum_id == nullptr) {
        return kTrophyErrorInvalidArgument;
    }
    *platinum_id = -1;
    if (static_cast<u32>(trophy_id) >= kTrophyCount) {
        return kTrophyErrorInvalidTrophyId;
    }
    if (trophy_id == static_cast<s32>(kPlatinumTrophy)) {
        return kTrophyErrorPlatinumCannotUnlock;
    }
    TrophyStore& store = Store();
    const TrophyStore::SyncResult result = store.SyncAndRetry(u64{1} << trophy_id);
    if (result.platinumUnlocked) {
        *platinum_id = static_cast<s32>(kPlatinumTrophy);
    }
    store.AnnounceUnlocks(result.announceMask);
    // An unlock while a trophy file is unreadable is parked by the store and still succeeds.
    return result.alreadyUnlocked ? kTrophyErrorTrophyAlreadyUnlocked : 0;
}

s32 DestroyContext(s32 context) {
    return context == kTheContext ? 0 : kTrophyErrorInvalidContext;
}

s32 ReleaseHandle(s32 handle) {
    return handle == kTheHandle ? 0 : kTrophyErrorInvalidHandle;
}

} // namespace

void Configure(const TrophyConfig& config) {
    auto& slot = StoreSlot();
    slot.reset(); // joins a writer thread of an earlier store first
    slot = std::make_unique<TrophyStore>(config.saves_folder, &Toasts());
}

TrophyStore& Store() {
    auto& slot = StoreSlot();
    if (!slot) {
        // Not configured: a store without a folder reads nothing and parks nothing.
        slot = std::make_unique<TrophyStore>(std::filesystem::path(), &Toasts());
    }
    return *slot;
}

TrophyToastQueue& Toasts() {
    static TrophyToastQueue toasts;
    return toasts;
}

void RunExitSequence() {
    if (StoreSlot()) {
        StoreSlot()->RunExitSequence();
    }
}

} // namespace Libraries::NpTrophy

// The calls are this file's own, so their body list is generated into it.
#include "np_trophy.hle-table.inc"
