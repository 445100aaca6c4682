/*
 * Takes each SDL event through two jobs: judging which device the player used last, and deciding
 * whether the overlay or the game gets the event. Classify maps the event to a gamepad id and a
 * candidate device, HandleEvent stores the id, and DeviceStep then publishes the mode and watches
 * for rapid switching between devices. Outside calls go through a replaceable table of function
 * pointers, whose null members are skipped. The tracking state is plain globals without a lock, so
 * events must come from one thread; only the two published flags are atomic.
 */
#include "ui/input_tracker.h"

#include <array>
#include <cstdlib>
#include <mutex>

#include <SDL.h>
#include <imgui.h>

#include "ui/key_state.h"
#include "ui/overlay.h"

namespace Zeph::Overlay {

std::atomic<bool> LastInputIsGamepad{false};
std::atomic<bool> GamepadIsPlayStation{false};

namespace {

constexpr float kMouseJitter = 2.0f;
// Compared with the magnitude of the axis value: 16000 either way is ignored, 16001 counts as
// input.
constexpr s32 kStickDeadBand = 16001;
// Five flips inside this window freeze gamepad mode.
constexpr u64 kFlipLockMs = 3000;

u64 SdlTicks() {
    return SDL_GetTicks64();
}

u32 SdlInstanceOfDevice(s32 index) {
    return static_cast<u32>(SDL_JoystickGetDeviceInstanceID(index));
}

// SDL finds only opened controllers by instance id; for others the answer is false.
bool SdlIsPlayStation(u32 id) {
    SDL_GameController* pad = SDL_GameControllerFromInstanceID(static_cast<SDL_JoystickID>(id));
    if (!pad) {
        return false;
    }
    const SDL_GameControllerType type = SDL_GameControllerGetType(pad);
    return type == SDL_CONTROLLER_TYPE_PS3 || type == SDL_CONTROLLER_TYPE_PS4 || type == SDL_CONTROLLER_TYPE_PS5;
}

u32 SdlFirstGamepad() {
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i) {
        if (SDL_IsGameController(i)) {
            return static_cast<u32>(SDL_JoystickGetDeviceInstanceID(i));
        }
    }
    return 0;
}

TrackerHost g_host = SdlTrackerHost();

u32 g_current = 0;
bool g_locked = false;
// Set by the first real input and not by a device arriving or leaving. Until then mode changes are
// published but not counted as flips.
bool g_seen = false;
// Ring of the last four flip times in ms, where 0 marks an unused slot; g_next_flip points at the
// oldest.
std::array<u64, 4> g_flips{};
u32 g_next_flip = 0;

enum class Candidate { None, Gamepad, KeyboardMouse };

// The gamepad id is applied for every event, while the candidate counts only when device_step is
// true.
struct Classified {
    u32 gamepad;
    Candidate candidate;
    bool device_step;
};

bool Synthesised(u32 mouse_id) {
    return mouse_id == SDL_TOUCH_MOUSEID || mouse_id == 0xFFFFFFFEu;
}

Classified Classify(const SDL_Event& e) {
    const Classified none{g_current, Candidate::None, false};
    switch (e.type) {
    case SDL_KEYDOWN:
        return e.key.repeat ? none : Classified{g_current, Candidate::KeyboardMouse, true};
    case SDL_MOUSEMOTION:
        // Summed movement on both axes: (1, 0) gives 1 and is ignored, (1, 1) gives 2 and counts.
        if (Synthesised(e.motion.which) ||
            std::abs(static_cast<float>(e.motion.xrel)) + std::abs(static_cast<float>(e.motion.yrel)) < kMouseJitter) {
            return none;
        }
        return {g_current, Candidate::KeyboardMouse, true};
    case SDL_MOUSEBUTTONDOWN:
        return Synthesised(e.button.which) ? none : Classified{g_current, Candidate::KeyboardMouse, true};
    case SDL_MOUSEWHEEL:
        return Synthesised(e.wheel.which) ? none : Classified{g_current, Candidate::KeyboardMouse, true};
    case SDL_CONTROLLERAXISMOTION:
        if (std::abs(static_cast<s32>(e.caxis.value)) < kStickDeadBand) {
            return none;
        }
        return {static_cast<u32>(e.caxis.which), Candidate::Gamepad, true};
    case SDL_CONTROLLERBUTTONDOWN:
        return {static_cast<u32>(e.cbutton.which), Candidate::Gamepad, true};
    case SDL_CONTROLLERTOUCHPADDOWN:
        return {static_cast<u32>(e.ctouchpad.which), Candidate::Gamepad, true};
    case SDL_CONTROLLERDEVICEADDED: {
        // An arrival carries a device index, whereas a removal carries an instance id, so only
        // this one needs translating.
        const u32 added = g_host.instance_of_device ? g_host.instance_of_device(e.cdevice.which) : 0;
        // A newcomer does not displace the current gamepad, and it switches the mode only before
        // the first real input.
        return {g_current != 0 ? g_current : added, Candidate::Gamepad, !g_seen};
    }
    case SDL_CONTROLLERDEVICEREMOVED: {
        const u32 removed = static_cast<u32>(e.cdevice.which);
        if (g_current != 0 && removed != g_current) {
            return none;
        }
        const u32 next = g_current != 0 && g_host.first_gamepad ? g_host.first_gamepad() : 0;
        // Another gamepad takes over without touching the mode or the lock.
        if (next != 0 && next != removed) {
            return {next, Candidate::None, false};
        }
        // The lock must go before DeviceStep runs, which would otherwise return early and leave
        // gamepad mode on with no gamepad.
        g_locked = false;
        return {0, Candidate::KeyboardMouse, true};
    }
    default:
        return none;
    }
}

void DeviceStep(const SDL_Event& e, Candidate candidate) {
    if (g_locked) {
        return;
    }
    g_seen |= e.type != SDL_CONTROLLERDEVICEADDED && e.type != SDL_CONTROLLERDEVICEREMOVED;
    const bool gamepad = candidate == Candidate::Gamepad;
    if (LastInputIsGamepad.exchange(gamepad) == gamepad || !g_seen) {
        return;
    }
    const u64 t = g_host.ticks_ms ? g_host.ticks_ms() : 0;
    // The slot about to be overwritten holds the flip four before this one. With flips at 1000,
    // 1500, 2000, 2500 and 3000 ms, the fifth reads 1000, and a span of 2000 ms sets the lock.
    const u64 oldest = g_flips[g_next_flip];
    g_flips[g_next_flip] = t;
    g_next_flip = (g_next_flip + 1) % g_flips.size();
    if (g_current != 0 && oldest != 0 && t - oldest <= kFlipLockMs) {
        g_locked = true;
        // The fifth flip may have been towards the keyboard, so the frozen mode is set explicitly.
        LastInputIsGamepad.exchange(true);
    }
}

// These reach the backend even with no screen up, so it learns of a mouse button released after a
// screen closed.
bool ReleaseOrBookkeeping(u32 type) {
    return type == SDL_CONTROLLERDEVICEADDED || type == SDL_CONTROLLERDEVICEREMOVED || type == SDL_MOUSEBUTTONUP;
}

bool PressForLayers(u32 type) {
    return type == SDL_KEYDOWN || type == SDL_TEXTINPUT || type == SDL_MOUSEBUTTONDOWN || type == SDL_MOUSEWHEEL ||
           type == SDL_CONTROLLERBUTTONDOWN;
}

} // namespace

void SetTrackerHost(const TrackerHost& host) {
    g_host = host;
}

TrackerHost SdlTrackerHost() {
    return {&SdlTicks, &SdlInstanceOfDevice, &SdlIsPlayStation, &SdlFirstGamepad, nullptr, nullptr, nullptr};
}

bool HandleEvent(const SDL_Event& event) {
    // The key state learns every key; only while a screen is up does a key count as pressed.
    UiInput::OnSdlEvent(event, IsBusy());
    const Classified c = Classify(event);
    // Must come before DeviceStep, which locks only while there is a current gamepad.
    if (c.gamepad != g_current) {
        g_current = c.gamepad;
        GamepadIsPlayStation = g_current != 0 && g_host.is_playstation && g_host.is_playstation(g_current);
    }
    if (c.device_step) {
        DeviceStep(event, c.candidate);
    }
    bool consumed = event.type == SDL_KEYDOWN && InputCaptureCount.load() != 0;

    const bool busy = IsBusy();
    if (!busy && !ReleaseOrBookkeeping(event.type)) {
        return consumed;
    }
    // Taken only once the event is known to concern the UI, so ordinary game input never waits for
    // drawing.
    std::lock_guard lock(UiDrawMutex);
    if (event.type == SDL_CONTROLLERDEVICEADDED && g_host.virtual_gamepad && g_host.read_all_gamepads) {
        const u32 added = g_host.instance_of_device ? g_host.instance_of_device(event.cdevice.which) : 0;
        const u32 virtual_pad = g_host.virtual_gamepad();
        if (added != 0 && added == virtual_pad) {
            g_host.read_all_gamepads();
        }
    }
    // The UI library makes its own repeats from the held key; the system's repeat would instead
    // hand it a key held since before the layer showed as a fresh press.
    if (g_host.forward && !(event.type == SDL_KEYDOWN && event.key.repeat != 0)) {
        g_host.forward(event);
    }
    if (!busy && ImGui::GetCurrentContext()) {
        // The backend keeps its own records right, but no layer sees the event.
        ImGuiIO& io = ImGui::GetIO();
        std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
        std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
        io.ClearInputCharacters();
    }
    // Only presses are withheld; releases and motion still reach the game, so a key held from
    // before does not stick there.
    if (UiWantsInput.load() && PressForLayers(event.type)) {
        consumed = true;
    }
    return consumed;
}

TrackerState TrackerStateForTest() {
    return {.current_gamepad = g_current, .mode_locked = g_locked, .input_seen = g_seen};
}

// Leaves the host table as it was set.
void ResetTrackerForTest() {
    LastInputIsGamepad = false;
    GamepadIsPlayStation = false;
    g_current = 0;
    g_locked = false;
    g_seen = false;
    g_flips = {};
    g_next_flip = 0;
}

} // namespace Zeph::Overlay
