/*
 * Routes each SDL event from the main loop: keys, mouse buttons, the wheel, gamepad axes and
 * gamepad buttons other than the touchpad click are evaluated against the bindings, some hotkey
 * events are answered here, and the rest goes to HandleGamepadEvent. StartInput loads the bindings
 * and then starts repeating timers, whose callbacks run on SDL's timer thread. The mouse mode and
 * window size they share with the event loop are therefore atomics, and controller fields are
 * written under the controller's mutex.
 */
#include "input/input_events.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <SDL2/SDL.h>

#include "input/bindings.h"
#include "input/controller.h"
#include "input/input_handler.h"
#include "input/input_names.h"
#include "orbis/common/log.h"

namespace Input {

std::atomic<s32> MouseMode{kMouseOff};
std::atomic<bool> SaveImportInProgress{false};

namespace {

std::atomic<SDL_Window*> g_window{nullptr};
std::atomic<bool> g_exclusive_full_screen{false};
// Both sizes start at 1 and never go below it, because the touchpad mode divides the cursor
// position by them.
std::atomic<s32> g_window_width{1};
std::atomic<s32> g_window_height{1};

void Evaluate(const SDL_Event& event) {
    if (UpdatePressedInputs(InputEventFromSdlEvent(event))) {
        ApplyBindings();
    }
}

// Fires once, 33 ms after a wheel notch, and hands the notch back as a release.
u32 ReleaseWheel(u32 /*interval*/, void* param) {
    // The timer owns this heap copy. SDL_PushEvent copies the event into its queue, so the copy
    // can be deleted at once; returning 0 ends the timer.
    auto* copy = static_cast<SDL_Event*>(param);
    // Only the type changes: the wheel fields stay, so the release carries the same direction as
    // the notch.
    copy->type = kWheelReleaseEvent;
    SDL_PushEvent(copy);
    delete copy;
    return 0;
}

// Choosing the active mode again turns emulation off and frees the cursor; choosing another
// switches straight to it. From stick mode, the gyro hotkey keeps relative motion on, and a second
// press ends both.
void ToggleMouseMode(MouseModeValue mode, bool relative) {
    const bool leaving = MouseMode.load() == mode;
    MouseMode = leaving ? kMouseOff : mode;
    SDL_SetRelativeMouseMode(relative && !leaving ? SDL_TRUE : SDL_FALSE);
}

// Catches the exception so that a failed reload is logged and the event loop carries on;
// StartInput lets the same failure through to its caller.
void ReloadBindings() {
    try {
        LoadBindings(GetBindingEnvironment().game_serial);
    } catch (const std::exception& e) {
        LOG_ERROR(Input, "Reloading the bindings failed: {}", e.what());
    }
}

bool IsPress(const SDL_Event& event) {
    return event.type == SDL_KEYDOWN || event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_CONTROLLERBUTTONDOWN;
}

u32 RumbleTimer(u32 interval, void* param) {
    return RumbleRefresh(static_cast<GameController*>(param), 0, interval);
}
u32 MouseTimer(u32 interval, void* param) {
    return UpdateMouseEmulation(static_cast<GameController*>(param), 0, interval);
}

// The mouse's motion as a stick push: any movement at least past the deadzone offset, at most to
// the edge, in the motion's direction; a still mouse centres the stick.
void MouseToStick(GameController& c, const MouseSample& m) {
    const s32 stick = MouseToJoystickStick.load();
    if (stick != 1 && stick != 2) {
        return;
    }
    // Stick 1 drives axes 0 and 1, stick 2 drives axes 2 and 3.
    const u32 x_axis = stick == 1 ? 0 : 2;
    if (m.dx == 0 && m.dy == 0) {
        c.SetAxis(x_axis, 128, false);
        c.SetAxis(x_axis + 1, 128, false);
        return;
    }
    const f32 d = MouseParams.deadzone_offset, k = MouseParams.speed, o = MouseParams.speed_offset;
    const f32 dx = static_cast<f32>(m.dx), dy = static_cast<f32>(m.dy);
    // With deadzone offset 0.5, speed 1 and speed offset 0.125, a motion of (3, 4) gives g = 16 +
    // 5 = 21. The floor of 64 wins, and the axes become 128 + 38 = 166 and 128 + 51 = 179.
    const f32 g = 128.0f * o + std::sqrt(dx * dx + dy * dy) * k;
    const f32 magnitude = 128.0f * d > g ? 128.0f * d : std::min(g, 128.0f);
    const f32 a = std::atan2(dy, dx);
    // Parameters come from the binding file; keep the conversion in range whatever they are.
    auto byte = [](f32 v) {
        // NaN is tested first because std::clamp would pass it through, and converting NaN or an
        // out-of-range float to an integer is undefined.
        const f32 bounded = std::isnan(v) ? 0.0f : std::clamp(v, -1000.0f, 1000.0f);
        return std::clamp(static_cast<s32>(bounded) + 128, 0, 255);
    };
    c.SetAxis(x_axis, byte(magnitude * std::cos(a)), false);
    c.SetAxis(x_axis + 1, byte(magnitude * std::sin(a)), false);
}

} // namespace

bool PostUserEvent(u32 type) {
    SDL_Event event;
    std::memset(&event, 0, sizeof(event));
    event.type = type;
    return SDL_PushEvent(&event) == 1;
}

void SetInputWindow(SDL_Window* window) { g_window = window; }

void SetExclusiveFullScreen(bool exclusive) { g_exclusive_full_screen = exclusive; }

void SetWindowPixelSize(s32 width, s32 height) {
    g_window_width = std::max(width, 1);
    g_window_height = std::max(height, 1);
}

void StartInput(bool background_gamepad_input) {
    LoadBindings(GetBindingEnvironment().game_serial);
    if (background_gamepad_input) {
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    }
    GameControllers& set = GameControllers::Instance();
    // Slot 4, the placeholder, gets no rumble timer. The timers keep raw pointers, which is sound
    // because the set never replaces its controllers. Their ids are dropped, so a second call
    // would add a second set of ticks.
    for (std::size_t slot = 0; slot < 4; ++slot) {
        SDL_AddTimer(kRumbleTickMs, &RumbleTimer, set[slot]);
    }
    SDL_AddTimer(kMouseEmulationMs, &MouseTimer, set[0]);
}

bool RouteInputEvent(const SDL_Event& event) {
    if (SaveImportInProgress.load() && IsPress(event)) {
        return true;
    }
    switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_CONTROLLERAXISMOTION:
    case kWheelReleaseEvent:
        Evaluate(event);
        return true;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        if (event.cbutton.button == SDL_CONTROLLER_BUTTON_TOUCHPAD) {
            return HandleGamepadEvent(event);
        }
        Evaluate(event);
        return true;
    case SDL_MOUSEWHEEL:
        // The event reference ends with this call, so the timer gets its own copy. If SDL_AddTimer
        // returns 0 the callback never runs, and the copy is deleted here instead.
        if (auto* copy = new SDL_Event(event); SDL_AddTimer(kWheelHoldMs, &ReleaseWheel, copy) == 0) {
            LOG_ERROR(Input, "Could not start the wheel release timer: {}", SDL_GetError());
            delete copy;
        }
        Evaluate(event);
        return true;
    case kToggleFullscreenEvent:
        if (SDL_Window* window = g_window.load()) {
            // SDL_WINDOW_FULLSCREEN_DESKTOP contains the SDL_WINDOW_FULLSCREEN bit, so this test
            // recognises both kinds of full screen.
            const bool full = (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
            // SDL 2's plain full screen switches the display's mode, which only a window given a
            // mode of its own at creation asks for; every other window takes the desktop's.
            const Uint32 on = g_exclusive_full_screen.load() ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP;
            SDL_SetWindowFullscreen(window, full ? 0 : on);
        }
        return true;
    case kReloadBindingsEvent:
        ReloadBindings();
        return true;
    case kToggleMouseToJoystickEvent:
        ToggleMouseMode(kMouseToJoystick, true);
        return true;
    case kToggleMouseToGyroEvent:
        ToggleMouseMode(kMouseToGyro, true);
        return true;
    case kToggleMouseToTouchpadEvent:
        ToggleMouseMode(kMouseToTouchpad, false);
        return true;
    case 0x8002:
    case 0x8003:
    case 0x8004:
    case 0x800B:
    case 0x800C:
    case 0x800D:
    case 0x800E:
    case 0x800F:
        return true;
    default:
        return HandleGamepadEvent(event);
    }
}

void ApplyMouseEmulation(GameController& c, const MouseSample& m) {
    switch (MouseMode.load()) {
    case kMouseToJoystick:
        MouseToStick(c, m);
        return;
    case kMouseToGyro: {
        {
            std::scoped_lock lock{c.mutex};
            c.raw_acceleration[0] = 0.0f;
            c.raw_acceleration[1] = 9.81f;
            c.raw_acceleration[2] = 0.0f;
        }
        // A dy of 50 gives a pitch of -0.5, and a still mouse writes zeros, which stops the
        // rotation. Nothing is pushed here; the next push picks the values up.
        const f32 pitch = static_cast<f32>(m.dy) / -100.0f, turn = static_cast<f32>(m.dx) / -100.0f;
        const bool roll = GyroRollMode.load();
        std::scoped_lock lock{c.mutex};
        c.raw_gyro[0] = pitch;
        c.raw_gyro[1] = roll ? 0.0f : turn;
        c.raw_gyro[2] = roll ? turn : 0.0f;
        return;
    }
    case kMouseToTouchpad: {
        const f32 fx = std::clamp(static_cast<f32>(m.x) / static_cast<f32>(g_window_width.load()), 0.0f, 1.0f);
        const f32 fy = std::clamp(static_cast<f32>(m.y) / static_cast<f32>(g_window_height.load()), 0.0f, 1.0f);
        // Must run before the lock below: SetTouchpadState takes the same non-recursive mutex
        // itself. A cursor at x 640 in a 1280 wide window lands at 0.5.
        c.SetTouchpadState(0, (m.buttons & SDL_BUTTON_LMASK) != 0, fx, fy, false);
        std::scoped_lock lock{c.mutex};
        if (m.buttons & SDL_BUTTON_RMASK) {
            c.state.buttons |= PadButton::TouchPad;
        } else {
            c.state.buttons &= ~PadButton::TouchPad;
        }
        c.PushState(0);
        return;
    }
    default:
        return;
    }
}

u32 UpdateMouseEmulation(GameController* controller, u32 /*timer_id*/, u32 interval) {
    const s32 mode = MouseMode.load();
    // Returning the interval even while emulation is off keeps the timer alive, so a later toggle
    // takes effect without starting a new one.
    if (mode == kMouseOff || !controller) {
        return interval;
    }
    MouseSample m;
    if (mode == kMouseToTouchpad) {
        m.buttons = SDL_GetMouseState(&m.x, &m.y);
    } else {
        m.buttons = SDL_GetRelativeMouseState(&m.dx, &m.dy);
    }
    ApplyMouseEmulation(*controller, m);
    return interval;
}

} // namespace Input
