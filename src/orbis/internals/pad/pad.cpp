/*
 * Opens, looks up and closes pad ports, and answers the calls that describe a controller or change
 * its light bar, vibration and orientation. Opening binds a port key to a new handle and the
 * handle to one controller; later calls turn the handle back into that controller through
 * ControllerOfHandle. The two maps behind this are guarded by one library mutex, the settings by a
 * second, and controller state by each controller's own. The library mutex is not recursive, so
 * code holding it must not call anything that looks up a handle. Opening and getting a handle need
 * scePadInit first; the other calls need only an open handle, or none.
 */
#include <mutex>
#include <unordered_map>

#include "input/controller.h"
#include "orbis/common/log.h"
#include "orbis/internals/pad/pad.h"
#include "orbis/internals/pad/pad_internal.h"

namespace Libraries::Pad {

std::atomic<u32> OverlayInputCaptureCount{0};
std::atomic<u8> OverlayWantsInput{0};

namespace {

// Identifies a port by all three values, so one user may hold several ports open at once. The
// defaulted equality is what the hash map uses to tell colliding keys apart.
struct PortKey {
    s32 user_id;
    s32 port_type;
    s32 port_index;
    bool operator==(const PortKey&) const = default;
};

struct PortKeyHash {
    // 64-bit FNV-1a over the four bytes of the value, lowest byte first. Going through u32 makes
    // the shifts well defined for negative values too.
    static u64 Fnv1a(s32 value) {
        u64 hash = 0xcbf29ce484222325ull;
        const u32 v = static_cast<u32>(value);
        for (int i = 0; i < 4; ++i) {
            hash ^= (v >> (8 * i)) & 0xFF;
            hash *= 0x100000001b3ull;
        }
        return hash;
    }
    std::size_t operator()(const PortKey& k) const {
        // The shifts keep equal fields from cancelling out: with type 0 and index 0 a plain xor of
        // their two hashes would be zero, and swapping the two would give the same result.
        return Fnv1a(k.user_id) ^ (Fnv1a(k.port_type) << 1) ^ (Fnv1a(k.port_index) << 2);
    }
};

// Shared by every guest thread: opens and closes on one thread must not disturb lookups on another.
struct Library {
    // Guards everything below it. Hold it for lookups as well, since an insert on another thread
    // may rehash the maps.
    std::mutex mutex;
    bool initialized = false;
    // Counts up from 1 and is not wound back by a close, so a closed handle's number is not handed
    // to the next port.
    u64 next_handle = 1;
    // Filled and erased together with handle_controllers: an open port has one entry in each map.
    std::unordered_map<PortKey, s32, PortKeyHash> port_handles;
    std::unordered_map<s32, Input::GameController*> handle_controllers;
};

// Built on first use; the language makes that first construction thread-safe.
Library& Lib() {
    static Library library;
    return library;
}

// Separate from the library mutex. scePadOpen takes this one while holding the library's, so code
// holding this one must not take the library's.
std::mutex g_settings_mutex;
PadSettings g_settings;

// Returns a copy, so a caller works with one consistent pair of values even if Configure runs
// meanwhile.
PadSettings Settings() {
    std::scoped_lock lock{g_settings_mutex};
    return g_settings;
}

// All three channels must be below 13: (12, 12, 12) is too dark, while (13, 0, 0) passes.
bool TooDark(const OrbisPadLightBarParam& p) { return p.r < 13 && p.g < 13 && p.b < 13; }

Input::Rgb ToRgb(const OrbisPadLightBarParam& p) { return {p.r, p.g, p.b}; }

} // namespace

void Configure(const PadSettings& settings) {
    std::scoped_lock lock{g_settings_mutex};
    g_settings = settings;
}

// The lock covers only the lookup. A caller goes on using the controller after a close on another
// thread, because closing removes the map entry and leaves the controller alone.
Input::GameController* ControllerOfHandle(s32 handle) {
    Library& lib = Lib();
    std::scoped_lock lock{lib.mutex};
    const auto it = lib.handle_controllers.find(handle);
    return it == lib.handle_controllers.end() ? nullptr : it->second;
}

// Leaves the settings and the controllers' own state as they are; a test that changed those must
// restore them itself.
void ResetForTest() {
    Library& lib = Lib();
    std::scoped_lock lock{lib.mutex};
    lib.initialized = false;
    lib.next_handle = 1;
    lib.port_handles.clear();
    lib.handle_controllers.clear();
    OverlayInputCaptureCount = 0;
    OverlayWantsInput = 0;
}

// May be called again: it only sets the flag, and ports already open stay open.
s32 scePadInit() {
    LOG_ERROR(Lib_Pad, "(STUBBED) called");
    Library& lib = Lib();
    std::scoped_lock lock{lib.mutex};
    lib.initialized = true;
    return 0;
}

// Checks run in a fixed order: initialisation, negative user, port already open, then whether user
// and type fit together. Only a successful open enters the maps, so a refused combination gets the
// same error each time and uses up no handle.
s32 scePadOpen(s32 user_id, s32 type, s32 index, const void*) {
    Library& lib = Lib();
    s32 handle;
    {
        std::scoped_lock lock{lib.mutex};
        if (!lib.initialized) {
            return ORBIS_PAD_ERROR_NOT_INITIALIZED;
        }
        if (user_id < 0) {
            return ORBIS_PAD_ERROR_INVALID_USER;
        }
        const PortKey key{user_id, type, index};
        if (lib.port_handles.contains(key)) {
            return ORBIS_PAD_ERROR_ALREADY_OPENED;
        }
        Input::GameControllers& controllers = Input::GameControllers::Instance();
        // The remote-control user and the remote-control port type are accepted only together.
        // Such a port reads the placeholder controller and returns early, without the light bar
        // and orientation resets.
        if (user_id == kRemoteControlUser) {
            if (type != ORBIS_PAD_PORT_TYPE_REMOTE_CONTROL) {
                return ORBIS_PAD_ERROR_INVALID_USER;
            }
            handle = static_cast<s32>(lib.next_handle++);
            lib.port_handles.emplace(key, handle);
            lib.handle_controllers.emplace(handle, controllers[Input::kPlaceholderSlot]);
            LOG_INFO(Lib_Pad, "Opened a TV remote device, out handle: {}", handle);
            return handle;
        }
        if (type == ORBIS_PAD_PORT_TYPE_REMOTE_CONTROL) {
            return ORBIS_PAD_ERROR_INVALID_ARG;
        }
        if (user_id != Input::kLocalUser) {
            return ORBIS_PAD_ERROR_USER_NOT_LOGGED_IN;
        }
        handle = static_cast<s32>(lib.next_handle++);
        lib.port_handles.emplace(key, handle);
        // The host input drives the standard port, or the special one when special pads are on.
        const s32 driven_type = Settings().special_pad ? ORBIS_PAD_PORT_TYPE_SPECIAL : ORBIS_PAD_PORT_TYPE_STANDARD;
        // With special_pad off, type 0 gets slot 0 and type 2 gets the placeholder; with it on,
        // the two swap. Other types also open, on the placeholder. The choice is made here once,
        // so a later Configure does not rebind an open handle.
        lib.handle_controllers.emplace(handle, controllers[type == driven_type ? 0 : Input::kPlaceholderSlot]);
    }
    LOG_INFO(Lib_Pad, "called user_id = {}, type = {}, index = {}, out handle = {}", user_id, type, index, handle);
    // These run after the scope above has released the library mutex, because each looks the
    // handle up again and would deadlock on it.
    scePadResetLightBar(handle);
    scePadResetOrientation(handle);
    return handle;
}

s32 scePadOpenExt(s32 user_id, s32 type, s32 index, const void* param) {
    LOG_WARNING(Lib_Pad, "Redirect to scePadOpen");
    return scePadOpen(user_id, type, index, param);
}

s32 scePadClose(s32 handle) {
    LOG_WARNING(Lib_Pad, "called, handle: {}", handle);
    Library& lib = Lib();
    std::scoped_lock lock{lib.mutex};
    // The erase doubles as the validity test: an unknown or already closed handle removes nothing
    // and is refused.
    if (lib.handle_controllers.erase(handle) == 0) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    // The map is keyed by port, so the handle has to be searched for by value. Handles are unique,
    // hence the break. An entry left behind would make the next open of this port fail as already
    // opened.
    for (auto it = lib.port_handles.begin(); it != lib.port_handles.end(); ++it) {
        if (it->second == handle) {
            lib.port_handles.erase(it);
            break;
        }
    }
    return 0;
}

// Finds the handle of a port that is already open and never opens one. User -1 and a port nobody
// opened give the same error.
s32 scePadGetHandle(s32 user_id, s32 type, s32 index) {
    Library& lib = Lib();
    s32 handle;
    {
        std::scoped_lock lock{lib.mutex};
        if (!lib.initialized) {
            return ORBIS_PAD_ERROR_NOT_INITIALIZED;
        }
        if (user_id == -1) {
            return ORBIS_PAD_ERROR_DEVICE_NOT_CONNECTED;
        }
        const auto it = lib.port_handles.find(PortKey{user_id, type, index});
        if (it == lib.port_handles.end()) {
            return ORBIS_PAD_ERROR_DEVICE_NOT_CONNECTED;
        }
        handle = it->second;
    }
    LOG_DEBUG(Lib_Pad, "called, userid: {}, out pad handle: {}", user_id, handle);
    return handle;
}

s32 scePadGetControllerInformation(s32 handle, OrbisPadControllerInformation* info) {
    LOG_DEBUG(Lib_Pad, "called handle = {}", handle);
    Input::GameController* c = ControllerOfHandle(handle);
    if (!c) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    if (!info) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    OrbisPadControllerInformation record{};
    {
        // Both values are read under one lock so that they belong to the same moment; the rest of
        // the record needs no controller state.
        std::scoped_lock lock{c->mutex};
        record.connected = c->state.connected;
        record.connected_count = c->state.connected_count;
    }
    const PadSettings settings = Settings();
    record.touch_pad_pixel_density = 1.0f;
    record.touch_pad_width = 1920;
    record.touch_pad_height = 950;
    record.stick_deadzone_left = 1;
    record.stick_deadzone_right = 1;
    record.connection_type = 0;
    // The class is reported only while the controller is connected and special pads are on;
    // otherwise it is 0. Unlike the slot choice at open, this follows the current settings.
    record.device_class = record.connected == 1 && settings.special_pad ? settings.special_pad_class : 0;
    WriteRecord(info, record);
    LOG_DEBUG(Lib_Pad, "c: {} cc: {}, ct: {}, dc: {}", record.connected, record.connected_count,
              record.connection_type, record.device_class);
    return 0;
}

s32 scePadGetExtControllerInformation(s32 handle, OrbisPadExtControllerInformation* info) {
    LOG_INFO(Lib_Pad, "called handle = {}", handle);
    if (!info) {
        // With a null buffer the handle is still looked up, so that a bad handle takes precedence
        // over the bad pointer, as in the plain call.
        return ControllerOfHandle(handle) ? ORBIS_PAD_ERROR_INVALID_ARG : ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    // Clears all 44 bytes first; the call below then fills the leading 28, which are the embedded
    // base record. With a bad handle the buffer ends up zeroed and the error is returned.
    WriteRecord(info, OrbisPadExtControllerInformation{});
    return scePadGetControllerInformation(handle, reinterpret_cast<OrbisPadControllerInformation*>(info));
}

s32 scePadDeviceClassGetExtendedInformation(s32 handle, OrbisPadDeviceClassExtendedInformation* info) {
    if (!ControllerOfHandle(handle)) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    LOG_ERROR(Lib_Pad, "(STUBBED) called");
    if (!info) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    // Starts zeroed, so without special pads the game receives device class 0 and success.
    OrbisPadDeviceClassExtendedInformation record{};
    const PadSettings settings = Settings();
    if (settings.special_pad) {
        record.device_class = settings.special_pad_class;
    }
    WriteRecord(info, record);
    return 0;
}

s32 scePadGetInfo(OrbisPadInfo* info) {
    LOG_WARNING(Lib_Pad, "(DUMMY) called");
    if (!info) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    // Takes no handle: the light bar colour comes from slot 0, whichever ports are open.
    Input::GameController& first = *Input::GameControllers::Instance()[0];
    OrbisPadInfo record{};
    record.value0 = 1;
    record.value8 = 1;
    record.value12 = 1;
    record.value13 = 1;
    {
        std::scoped_lock lock{first.mutex};
        record.light_bar_r = first.light_bar.r;
        record.light_bar_g = first.light_bar.g;
        record.light_bar_b = first.light_bar.b;
    }
    WriteRecord(info, record);
    return 0;
}

s32 scePadSetLightBar(s32 handle, const OrbisPadLightBarParam* param) {
    Input::GameController* c = ControllerOfHandle(handle);
    if (!c) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    if (!param) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    // Copied once, so the colour tested for darkness is the colour applied even if the game writes
    // to its struct meanwhile.
    const OrbisPadLightBarParam colour = *param;
    LOG_DEBUG(Lib_Pad, "called handle = {} rgb = {} {} {}", handle, colour.r, colour.g, colour.b);
    // The platform refuses a light bar too dark to see.
    if (TooDark(colour)) {
        LOG_INFO(Lib_Pad, "Invalid lightbar setting");
        return ORBIS_PAD_ERROR_INVALID_LIGHTBAR_SETTING;
    }
    c->ApplyLightBar(ToRgb(colour));
    return 0;
}

// Differs from scePadSetLightBar in two ways: a null parameter is reported before a bad handle,
// and there is no darkness test, so (0, 0, 0) is applied.
s32 scePadSetLightBarForTracker(s32 handle, const OrbisPadLightBarParam* param) {
    if (!param) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    const OrbisPadLightBarParam colour = *param;
    LOG_INFO(Lib_Pad, "called, r: {} g: {} b: {}", colour.r, colour.g, colour.b);
    Input::GameController* c = ControllerOfHandle(handle);
    if (!c) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    c->ApplyLightBar(ToRgb(colour));
    return 0;
}

s32 scePadResetLightBar(s32 handle) {
    LOG_DEBUG(Lib_Pad, "called, handle: {}", handle);
    Input::GameController* c = ControllerOfHandle(handle);
    if (!c) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    // The default colour is full blue, which every newly opened port of the local user also starts
    // with.
    c->ApplyLightBar({0, 0, 255});
    return 0;
}

s32 scePadSetVibration(s32 handle, const OrbisPadVibrationParam* param) {
    Input::GameController* c = ControllerOfHandle(handle);
    if (!c) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    if (!param) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    // The two levels are packed into one 16-bit value, large motor in the low byte: large 0x40 and
    // small 0x01 give 0x0140. A single atomic store keeps a reader from pairing a new level with
    // an old one.
    const OrbisPadVibrationParam levels = *param;
    LOG_DEBUG(Lib_Pad, "scePadSetVibration called handle = {} data = {} , {}", handle, levels.small_motor,
              levels.large_motor);
    // The rumble tick on SDL's timer thread turns the levels into host rumble.
    c->vibration_levels.store(static_cast<u16>(levels.large_motor | levels.small_motor << 8), std::memory_order_relaxed);
    return 0;
}

s32 scePadResetOrientation(s32 handle) {
    LOG_INFO(Lib_Pad, "scePadResetOrientation called handle = {}", handle);
    Input::GameController* c = ControllerOfHandle(handle);
    if (!c) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    // Held until after PushState, so no thread taking this mutex sees a half-written quaternion.
    // The value (0, 0, 0, 1) means no rotation.
    std::scoped_lock lock{c->mutex};
    c->state.orientation[0] = 0.0f;
    c->state.orientation[1] = 0.0f;
    c->state.orientation[2] = 0.0f;
    c->state.orientation[3] = 1.0f;
    c->last_orientation_time = 0;
    c->PushState(0);
    return 0;
}

} // namespace Libraries::Pad
