/*
 * Applies SDL gamepad events directly to the controller whose slot holds the sending gamepad.
 * ControllerOf resolves the event's instance id to a slot on each event, so a rescan takes effect
 * at once. An event from a gamepad without a slot is still reported as handled, but changes
 * nothing.
 */
#include "input/input_handler.h"

#include <algorithm>

#include <SDL2/SDL.h>

#include "input/controller.h"
#include "input/input_names.h"

namespace Input {

namespace {

constexpr u32 kTouchpadButton = SDL_CONTROLLER_BUTTON_TOUCHPAD;

// The negative result must be caught before the cast, which would turn -1 into a huge index.
GameController* ControllerOf(SDL_JoystickID instance) {
    GameControllers& set = GameControllers::Instance();
    const s32 slot = set.GetGamepadIndexFromJoystickId(Sdl::GamepadIdFromInstance(instance));
    return slot < 0 ? nullptr : set[static_cast<std::size_t>(slot)];
}

// A gamepad axis as a pad value: the 16-bit reading scaled to -128..127, the sticks centred at 128,
// the triggers 0..255 with their button pressed from a third of the way.
void SetAxisFromGamepad(GameController& c, u32 axis, s16 reading) {
    // Division truncates towards zero, so readings from -255 to 255 count as centred. A stick at
    // 32767 gives 127 and then 255; at -32768 it gives -128 and then 0.
    const s32 v = reading / 256;
    if (axis < 4) {
        c.SetAxis(axis, std::clamp(v + 128, 0, 255), false);
        return;
    }
    // A reading of 8448 gives v = 33, which sends 255 * 33 / 127 = 66 and is the first to press
    // the button. Negative readings clamp to 0.
    c.SetAxis(axis, std::clamp(255 * v / 127, 0, 255), false);
    c.SetButton(axis == 4 ? PadButton::L2 : PadButton::R2, v >= 33);
}

} // namespace

bool HandleGamepadEvent(const SDL_Event& event) {
    switch (event.type) {
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
        GameControllers::Instance().RescanGamepads();
        return true;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
        GameController* c = ControllerOf(event.cbutton.which);
        if (!c) {
            return true;
        }
        const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
        if (event.cbutton.button == kTouchpadButton) {
            // PushState expects the mutex to be held, so the bit change and the push share one
            // lock.
            std::scoped_lock lock{c->mutex};
            c->state.buttons = down ? c->state.buttons | PadButton::TouchPad : c->state.buttons & ~PadButton::TouchPad;
            c->PushState(0);
            return true;
        }
        c->SetButton(OutputButtonBit(event.cbutton.button), down);
        return true;
    }
    case SDL_CONTROLLERAXISMOTION: {
        // SDL numbers its axes in the pad's order, so the index passes unchanged; the bound keeps
        // it inside the six-entry axis arrays.
        if (GameController* c = ControllerOf(event.caxis.which); c && event.caxis.axis < kAxisCount) {
            SetAxisFromGamepad(*c, event.caxis.axis, event.caxis.value);
        }
        return true;
    }
    case SDL_CONTROLLERTOUCHPADDOWN:
    case SDL_CONTROLLERTOUCHPADMOTION:
    case SDL_CONTROLLERTOUCHPADUP:
        if (GameController* c = ControllerOf(event.ctouchpad.which)) {
            c->SetTouchpadState(event.ctouchpad.finger, event.type != SDL_CONTROLLERTOUCHPADUP, event.ctouchpad.x,
                                event.ctouchpad.y, false);
        }
        return true;
    case SDL_CONTROLLERSENSORUPDATE:
        if (GameController* c = ControllerOf(event.csensor.which)) {
            // No push: the next one, at the latest the rumble tick's, carries the values.
            std::scoped_lock lock{c->mutex};
            // The lock keeps a push on the timer thread from reading a half-copied vector.
            if (event.csensor.sensor == SDL_SENSOR_ACCEL) {
                std::copy_n(event.csensor.data, 3, c->raw_acceleration);
            } else if (event.csensor.sensor == SDL_SENSOR_GYRO) {
                std::copy_n(event.csensor.data, 3, c->raw_gyro);
            }
        }
        return true;
    default:
        return false;
    }
}

} // namespace Input
