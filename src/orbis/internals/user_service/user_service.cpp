/*
 * Presents one fixed local user and a locked queue of login events. PushLoginOnce sets LoginPushed
 * and queues the event, the event call hands it to the game, and the user list names the user only
 * once the flag is set. Name, colour and initial user are constants that do not depend on the
 * login.
 */
#include "orbis/internals/user_service/user_service.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "orbis/common/log.h"

namespace Libraries::UserService {

// Separate from the queue: it stays true after the game has taken the event, so the user remains
// listed as logged in.
std::atomic<bool> LoginPushed{false};

namespace {

// Game threads poll the queue while a late login push may come from the main loop, so it has a
// leaf lock of its own.
struct EventQueue {
    std::mutex mutex;
    std::deque<OrbisUserServiceEvent> events;
};

EventQueue& Queue() {
    static EventQueue queue;
    return queue;
}

} // namespace

// Does not touch LoginPushed. Called directly, it queues an event while the login list still shows
// no user, and a later PushLoginOnce adds a second event.
void PushLoginEvent() {
    const OrbisUserServiceEvent event{OrbisUserServiceEventType::Login, kLocalUserId};
    LOG_DEBUG(Lib_UserService, "Event added to queue: {} {}", static_cast<s32>(event.event_type), event.user_id);
    EventQueue& q = Queue();
    std::scoped_lock lock{q.mutex};
    q.events.push_back(event);
}

void PushLoginOnce() {
    // exchange returns the old value in one atomic step, so of several simultaneous callers only
    // one sees false and pushes. The flag is set before the event is queued, so the list may name
    // the user slightly earlier than the event arrives.
    if (!LoginPushed.exchange(true)) {
        PushLoginEvent();
    }
}

void ResetForTest() {
    EventQueue& q = Queue();
    std::scoped_lock lock{q.mutex};
    q.events.clear();
    // Without this the next PushLoginOnce would queue nothing.
    LoginPushed = false;
}

s32 sceUserServiceInitialize(const void*) {
    LOG_WARNING(Lib_UserService, "(dummy) called");
    return 0;
}

// Succeeds whether or not the login event was pushed.
s32 sceUserServiceGetInitialUser(s32* user_id) {
    LOG_DEBUG(Lib_UserService, "called");
    if (user_id == nullptr) {
        LOG_ERROR(Lib_UserService, "user_id is null");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    *user_id = kLocalUserId;
    return 0;
}

s32 sceUserServiceGetLoginUserIdList(OrbisUserServiceLoginUserIdList* list) {
    if (list == nullptr) {
        LOG_ERROR(Lib_UserService, "userIdList is null");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    // Every slot is written first, so unused ones read as no user: after login the list is 1000,
    // -1, -1, -1.
    for (s32& id : list->user_id) {
        id = kNoUser;
    }
    if (LoginPushed.load()) {
        list->user_id[0] = kLocalUserId;
    }
    return 0;
}

s32 sceUserServiceGetEvent(OrbisUserServiceEvent* event) {
    LOG_TRACE(Lib_UserService, "called");
    EventQueue& q = Queue();
    std::scoped_lock lock{q.mutex};
    // The empty test comes before the null test, so polling an empty queue with a null record
    // reports no event, not a bad argument.
    if (q.events.empty()) {
        return ORBIS_USER_SERVICE_ERROR_NO_EVENT;
    }
    // A null record with an event waiting must not lose the event.
    if (event == nullptr) {
        LOG_ERROR(Lib_UserService, "event is null");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    *event = q.events.front();
    q.events.pop_front();
    // Reads the caller's copy, because the queue's own entry is already gone.
    LOG_INFO(Lib_UserService, "Event processed by the game: {} {}", static_cast<s32>(event->event_type),
             event->user_id);
    return 0;
}

s32 sceUserServiceGetUserName(s32 user_id, char* user_name, u64 size) {
    LOG_DEBUG(Lib_UserService, "called user_id = {}, size = {} ", user_id, size);
    // Only -1 is refused; every other id gets the same name.
    if (user_id == kNoUser) {
        LOG_ERROR(Lib_UserService, "invalid user_id");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    if (user_name == nullptr) {
        LOG_ERROR(Lib_UserService, "user_name is null");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    // The extra byte is for the terminator: the name has 8 characters, so a size of 8 is refused
    // and 9 is enough. Without the test snprintf would cut the name short silently.
    if (size < std::strlen(kUserName) + 1) {
        LOG_ERROR(Lib_UserService, "buffer is too short");
        return ORBIS_USER_SERVICE_ERROR_BUFFER_TOO_SHORT;
    }
    std::snprintf(user_name, size, "%s", kUserName);
    return 0;
}

// The user id is only logged, so any id gets the same colour.
s32 sceUserServiceGetUserColor(s32 user_id, s32* color) {
    LOG_DEBUG(Lib_UserService, "called user_id = {}", user_id);
    if (color == nullptr) {
        LOG_ERROR(Lib_UserService, "color is null");
        return ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT;
    }
    *color = kUserColor;
    return 0;
}

} // namespace Libraries::UserService
