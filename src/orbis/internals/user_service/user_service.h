#pragma once
// The user-service library: one local user (id 1000), logged in from start-up, with its login
// event; every other function of the family is a named stub.
#include <atomic>
#include <span>

#include "orbis/common/types.h"
#include "orbis/core/loader/hle.h"

namespace Libraries::UserService {

constexpr s32 ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT = static_cast<s32>(0x80960005u);
constexpr s32 ORBIS_USER_SERVICE_ERROR_NO_EVENT = static_cast<s32>(0x80960007u);
constexpr s32 ORBIS_USER_SERVICE_ERROR_BUFFER_TOO_SHORT = static_cast<s32>(0x8096000Au);

constexpr s32 kLocalUserId = 1000;
constexpr s32 kNoUser = -1;
constexpr const char* kUserName = "brinePS4";
constexpr s32 kUserColor = 1;

enum class OrbisUserServiceEventType : s32 { Login = 0, Logout = 1 };

struct OrbisUserServiceEvent {
    OrbisUserServiceEventType event_type;
    s32 user_id;
};

struct OrbisUserServiceLoginUserIdList {
    s32 user_id[4];
};

// True once the login event was pushed; the controller scan sets it by exchange and pushes only
// when it was false.
extern std::atomic<bool> LoginPushed;

// Appends the login event of the local user to the queue.
void PushLoginEvent();
// Pushes the login event unless it was pushed already (the controllers' first scan calls it).
void PushLoginOnce();
// Empties the queue and clears the login flag (tests).
void ResetForTest();

s32 sceUserServiceInitialize(const void* params);
s32 sceUserServiceGetInitialUser(s32* user_id);
s32 sceUserServiceGetLoginUserIdList(OrbisUserServiceLoginUserIdList* list);
s32 sceUserServiceGetEvent(OrbisUserServiceEvent* event);
s32 sceUserServiceGetUserName(s32 user_id, char* user_name, u64 size);
s32 sceUserServiceGetUserColor(s32 user_id, s32* color);

std::span<const Core::HleBody> HleBodies();
void RegisterUserServiceLibraries(Core::Loader::SymbolsResolver* resolver);

} // namespace Libraries::UserService
