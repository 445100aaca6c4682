#include "app/shell/input_injection.h"

#include <string>

#include <SDL.h>

#include "app/shell/main_thread_jobs.h"
#include "input/controller.h"
#include "input/sdl_gamepad.h"

namespace Zeph {

std::atomic<u32> GameWindowId{0};

} // namespace Zeph

namespace Zeph::InputInjection {

namespace {

constexpr const char* kBackgroundHint = SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS;

std::atomic<s32> g_padId{-1}; // SDL 2 numbers joysticks from 0
SDL_Joystick* g_padJoystick = nullptr; // main thread only

void Fail(char* error, const char* text) { SDL_strlcpy(error, text, 256); }

// SDL 2 numbers a virtual joystick by its device index until it is opened.
bool AttachPad() {
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = kPadAxes;
    desc.nbuttons = kPadButtons;
    desc.name = "zephscope";
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) {
        return false;
    }
    SDL_GameController* controller = SDL_GameControllerOpen(index);
    if (controller == nullptr) {
        const std::string why = SDL_GetError();
        SDL_JoystickDetachVirtual(index);
        SDL_SetError("could not open the zephscope virtual gamepad: %s", why.c_str());
        return false;
    }
    g_padJoystick = SDL_GameControllerGetJoystick(controller);
    g_padId.exchange(SDL_JoystickInstanceID(g_padJoystick));
    // Known to the controllers before its arrival is routed: its input is slot 0's, and the
    // rescan leaves it out, so that a player's pad keeps its slot.
    Input::DebugVirtualGamepadId.store(Input::Sdl::GamepadIdFromInstance(g_padId.load()));
    return true;
}

bool SetPadState(u32 buttons, u32 sticks, u32 triggers) {
    for (int i = 0; i < kPadButtons; ++i) {
        if (SDL_JoystickSetVirtualButton(g_padJoystick, i, ((buttons >> i) & 1) != 0 ? SDL_PRESSED : SDL_RELEASED) < 0) {
            return false;
        }
    }
    for (int k = 0; k < 4; ++k) {
        if (SDL_JoystickSetVirtualAxis(g_padJoystick, k, StickAxis(sticks >> (8 * k))) < 0) {
            return false;
        }
    }
    for (int k = 0; k < 2; ++k) {
        const Sint16 value = ((triggers >> k) & 1) != 0 ? SDL_JOYSTICK_AXIS_MAX : SDL_JOYSTICK_AXIS_MIN;
        if (SDL_JoystickSetVirtualAxis(g_padJoystick, 4 + k, value) < 0) {
            return false;
        }
    }
    return true;
}

// Joystick events reach a window without focus only with the background hint, which is put back
// as it was.
bool Deliver() {
    if (SDL_GetKeyboardFocus() != nullptr || SDL_GetHintBoolean(kBackgroundHint, SDL_FALSE)) {
        SDL_JoystickUpdate();
        return true;
    }
    const char* value = SDL_GetHint(kBackgroundHint);
    const std::string had = value != nullptr ? value : "";
    const bool set = value != nullptr;
    if (!SDL_SetHintWithPriority(kBackgroundHint, "1", SDL_HINT_OVERRIDE)) {
        return false;
    }
    SDL_JoystickUpdate();
    // Put back at the ordinary priority: left at the override's, the hint would refuse every
    // later ordinary change (the settings' background input among them).
    SDL_ResetHint(kBackgroundHint);
    if (set) {
        SDL_SetHint(kBackgroundHint, had.c_str());
    }
    return true;
}

template <typename Inject>
const char* OnMainThread(char* buffer, Inject inject) {
    buffer[0] = 0;
    if (GameWindowId.load() == 0) {
        return kNotReady;
    }
    if (!MainThread::RunAndWait([&] { inject(buffer); })) {
        SDL_strlcpy(buffer, SDL_GetError(), 256);
        return buffer;
    }
    return buffer[0] != 0 ? buffer : nullptr;
}

} // namespace

void InjectKey(const char* name, s32 down, char* error) {
    const u32 window = GameWindowId.load();
    if (window == 0) {
        return Fail(error, "the SDL game window closed");
    }
    // SDL's own answer would be a parameter error that names no key.
    if (name == nullptr) {
        return Fail(error, "no key name was given");
    }
    const SDL_Scancode scancode = SDL_GetScancodeFromName(name);
    if (scancode == SDL_SCANCODE_UNKNOWN) {
        return Fail(error, SDL_GetError());
    }
    if (down < 0) {
        return;
    }
    SDL_Event event;
    SDL_zero(event);
    event.type = down != 0 ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.windowID = window;
    event.key.state = down != 0 ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.scancode = scancode;
    event.key.keysym.sym = SDL_GetKeyFromScancode(scancode);
    event.key.keysym.mod = static_cast<Uint16>(SDL_GetModState());
    SDL_ClearError();
    if (SDL_PushEvent(&event) == 1) {
        return;
    }
    if (SDL_GetError()[0] == 0) {
        SDL_SetError("the keyboard event was filtered");
    }
    Fail(error, SDL_GetError());
}

void InjectPad(u32 buttons, u32 sticks, u32 triggers, char* error) {
    if (GameWindowId.load() == 0) {
        return Fail(error, "the SDL game window closed");
    }
    if (g_padJoystick == nullptr && !AttachPad()) {
        return Fail(error, SDL_GetError());
    }
    if (!SetPadState(buttons, sticks, triggers) || !Deliver()) {
        Fail(error, SDL_GetError());
    }
}

s32 VirtualPadId() { return g_padId.load(); }

} // namespace Zeph::InputInjection

extern "C" __attribute__((visibility("default"), used)) u32 zeph_input_window() { return Zeph::GameWindowId.load(); }

extern "C" __attribute__((visibility("default"), used)) const char* zeph_input_key(const char* name, s32 down) {
    thread_local char buffer[256];
    return Zeph::InputInjection::OnMainThread(buffer, [&](char* error) { Zeph::InputInjection::InjectKey(name, down, error); });
}

extern "C" __attribute__((visibility("default"), used)) const char* zeph_input_pad(u32 buttons, u32 sticks, u32 triggers) {
    thread_local char buffer[256];
    return Zeph::InputInjection::OnMainThread(
        buffer, [&](char* error) { Zeph::InputInjection::InjectPad(buttons, sticks, triggers, error); });
}
