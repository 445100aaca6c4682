/*
 * Answers a game's polling calls from process-wide state: a locked first-in, first-out queue of
 * event types, and atomics for the language, button flag and SDK version. PushEvent fills the
 * queue, the status call reports its length and the receive call takes the oldest entry. Configure
 * and SetCompiledSdkVersion store what the parameter call reads anew each time, so both must run
 * before a game asks for its language. Time zone and daylight saving come from the host's C
 * library instead.
 */
#include "orbis/internals/system_service/system_service.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "orbis/common/log.h"

namespace Libraries::SystemService {

namespace {

struct EventQueue {
    std::mutex mutex; // a leaf lock: nothing else is taken while it is held but the log's
    std::deque<u32> types; // every payload is zero, so the type is the whole event
};

// The static is built on first use, so a push from another file's start-up code still finds a
// constructed queue.
EventQueue& Queue() {
    static EventQueue queue;
    return queue;
}

std::atomic<s32> g_system_language{1};
std::atomic<bool> g_enter_button_flag{false};
std::atomic<u32> g_compiled_sdk_version{0};

// Standard-time offset east of UTC in minutes, read anew each call so a changed TZ is seen.
s32 TimeZoneMinutes() {
    // Loads the global timezone from the TZ setting, so it has to run before that global is read.
    tzset();
    // timezone counts seconds west of UTC, hence the sign change: UTC+1 has -3600, which gives 60.
    return static_cast<s32>(-(timezone / 60));
}

s32 DaylightSavingNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // A negative tm_isdst means the state is unknown and is reported as no daylight saving.
    return local.tm_isdst > 0 ? 1 : 0;
}

} // namespace

// The two stores are separate, so a reader running at the same time could see the new language
// with the old button flag.
void Configure(const SystemServiceConfig& config) {
    g_system_language = config.system_language;
    g_enter_button_flag = config.enter_button_flag;
}

void SetCompiledSdkVersion(u32 version) { g_compiled_sdk_version = version; }
u32 CompiledSdkVersion() { return g_compiled_sdk_version; }

void PushEvent(u32 type) {
    EventQueue& q = Queue();
    std::scoped_lock lock{q.mutex};
    q.types.push_back(type);
}

void ClearEventsForTest() {
    EventQueue& q = Queue();
    std::scoped_lock lock{q.mutex};
    q.types.clear();
}

// No replacement value matches a later test, so at most one rule applies. Language 23 with version
// 0x04500000 becomes 18, but stays 23 from 0x05000000 on. A version of 0, the value before
// SetCompiledSdkVersion runs, is below every limit, so 21 to 30 are all remapped.
s32 RemapLanguage(s32 l, u32 v) {
    if (l == 21 && v < 0x02000000u) {
        l = 18;
    }
    if (l == 22 && v < 0x02500000u) {
        l = 2;
    }
    if (l >= 23 && l <= 26 && v < 0x05000000u) {
        l = 18;
    }
    if (l >= 27 && l <= 29 && v < 0x05000000u) {
        l = 1;
    }
    if (l == 30 && v < 0x10000000u) {
        l = 18;
    }
    return l;
}

s32 sceSystemServiceGetStatus(OrbisSystemServiceStatus* status) {
    LOG_TRACE(Lib_SystemService, "called");
    if (status == nullptr) {
        LOG_ERROR(Lib_SystemService, "OrbisSystemServiceStatus is null");
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    EventQueue& q = Queue();
    std::scoped_lock lock{q.mutex};
    // The count is only a snapshot: a push after the lock is released makes it too low.
    status->event_num = static_cast<s32>(q.types.size());
    status->is_system_ui_overlaid = 0;
    status->is_in_background_execution = 0;
    status->is_cpu_mode7_cpu_normal = 1;
    status->is_game_live_streaming_on_air = 0;
    status->is_out_of_vr_play_area = 0;
    return 0;
}

s32 sceSystemServiceReceiveEvent(OrbisSystemServiceEvent* event) {
    LOG_TRACE(Lib_SystemService, "called");
    // Tested before the queue is touched, so a null record never costs an event.
    if (event == nullptr) {
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    EventQueue& q = Queue();
    std::scoped_lock lock{q.mutex};
    if (q.types.empty()) {
        return ORBIS_SYSTEM_SERVICE_ERROR_NO_EVENT;
    }
    // The front is copied out before pop_front destroys it, and both happen under one lock, so two
    // receivers cannot get the same event.
    event->event_type = q.types.front();
    std::memset(event->data, 0, sizeof(event->data));
    q.types.pop_front();
    LOG_DEBUG(Lib_SystemService, "delivered event type={:#x} ({} still queued)", event->event_type, q.types.size());
    return 0;
}

s32 sceSystemServiceParamGetInt(s32 param_id, s32* value) {
    LOG_DEBUG(Lib_SystemService, "called param_id {}", static_cast<u32>(param_id));
    if (value == nullptr) {
        LOG_ERROR(Lib_SystemService, "value is null");
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    switch (param_id) {
    case ORBIS_SYSTEM_SERVICE_PARAM_ID_LANG:
        *value = RemapLanguage(g_system_language.load(), g_compiled_sdk_version.load());
        break;
    case ORBIS_SYSTEM_SERVICE_PARAM_ID_DATE_FORMAT:
    case ORBIS_SYSTEM_SERVICE_PARAM_ID_TIME_FORMAT:
        *value = 1;
        break;
    case ORBIS_SYSTEM_SERVICE_PARAM_ID_TIME_ZONE:
        *value = TimeZoneMinutes();
        break;
    case ORBIS_SYSTEM_SERVICE_PARAM_ID_SUMMERTIME:
        *value = DaylightSavingNow();
        break;
    case ORBIS_SYSTEM_SERVICE_PARAM_ID_GAME_PARENTAL_LEVEL:
        *value = 0;
        break;
    // The flag is inverted here: set gives 0, and clear, the default, gives 1.
    case ORBIS_SYSTEM_SERVICE_PARAM_ID_ENTER_BUTTON_ASSIGN:
        *value = g_enter_button_flag.load() ? 0 : 1;
        break;
    // An unknown id is logged but still succeeds with 0, so the caller does not go on with an
    // unset value.
    default:
        LOG_ERROR(Lib_SystemService, "param_id {} unsupported!", static_cast<u32>(param_id));
        *value = 0;
        break;
    }
    return 0;
}

s32 sceSystemServiceGetDisplaySafeAreaInfo(OrbisSystemServiceDisplaySafeAreaInfo* info) {
    LOG_DEBUG(Lib_SystemService, "called");
    if (info == nullptr) {
        LOG_ERROR(Lib_SystemService, "OrbisSystemServiceDisplaySafeAreaInfo is null");
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    info->ratio = 1.0f;
    return 0;
}

s32 sceSystemServiceHideSplashScreen() {
    LOG_INFO(Lib_SystemService, "called");
    return 0;
}

} // namespace Libraries::SystemService
