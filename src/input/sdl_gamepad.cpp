/*
 * Maps the gamepad calls onto SDL 2, which opens a device by its index but names it in events by
 * an instance id. Indexes move as devices come and go, so callers hold ids of instance plus one:
 * GetGamepads lists them, OpenGamepad turns one into a handle, and that handle serves the LED,
 * rumble and sensor calls until CloseGamepad ends it.
 */
#include "input/sdl_gamepad.h"

#include <SDL2/SDL.h>

namespace Input::Sdl {

namespace {

SDL_SensorType ToSdl(SensorType sensor) { return sensor == SensorType::Gyro ? SDL_SENSOR_GYRO : SDL_SENSOR_ACCEL; }

bool ControllersRunning() { return SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0; }

} // namespace

GamepadId GamepadIdFromInstance(s32 instance) {
    // SDL gives a negative instance on failure, which becomes 0; instance 0 becomes id 1.
    return instance < 0 ? kNoGamepad : static_cast<GamepadId>(instance) + 1;
}

std::vector<GamepadId> GetGamepads() {
    std::vector<GamepadId> ids;
    if (!ControllersRunning()) {
        return ids;
    }
    const int count = SDL_NumJoysticks();
    for (int index = 0; index < count; ++index) {
        if (SDL_IsGameController(index)) {
            ids.push_back(GamepadIdFromInstance(SDL_JoystickGetDeviceInstanceID(index)));
        }
    }
    return ids;
}

Gamepad OpenGamepad(GamepadId id) {
    if (id == kNoGamepad || !ControllersRunning()) {
        return nullptr;
    }
    // SDL 2 opens by device index: find the device that has this instance now.
    const int count = SDL_NumJoysticks();
    for (int index = 0; index < count; ++index) {
        if (GamepadIdFromInstance(SDL_JoystickGetDeviceInstanceID(index)) == id) {
            // The id may also belong to a plain joystick; that gives null, not a handle.
            return SDL_IsGameController(index) ? SDL_GameControllerOpen(index) : nullptr;
        }
    }
    return nullptr;
}

void CloseGamepad(Gamepad gamepad) {
    if (gamepad) {
        SDL_GameControllerClose(gamepad);
    }
}

GamepadId GetGamepadID(Gamepad gamepad) {
    if (!gamepad) {
        return kNoGamepad;
    }
    return GamepadIdFromInstance(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gamepad)));
}

Gamepad GetGamepadFromID(GamepadId id) {
    if (id == kNoGamepad || !ControllersRunning()) {
        return nullptr;
    }
    // Undoes the plus one, so id 1 looks up instance 0; id 0 has left above and cannot wrap.
    return SDL_GameControllerFromInstanceID(static_cast<SDL_JoystickID>(id - 1));
}

bool SetGamepadLED(Gamepad gamepad, u8 red, u8 green, u8 blue) {
    // SDL's 0 for success becomes true, as in the rumble and sensor calls below.
    return SDL_GameControllerSetLED(gamepad, red, green, blue) == 0;
}

bool RumbleGamepad(Gamepad gamepad, u16 low_frequency, u16 high_frequency, u32 duration_ms) {
    return SDL_GameControllerRumble(gamepad, low_frequency, high_frequency, duration_ms) == 0;
}

bool SetGamepadSensorEnabled(Gamepad gamepad, SensorType sensor, bool enabled) {
    return SDL_GameControllerSetSensorEnabled(gamepad, ToSdl(sensor), enabled ? SDL_TRUE : SDL_FALSE) == 0;
}

float GetGamepadSensorDataRate(Gamepad gamepad, SensorType sensor) {
    return SDL_GameControllerGetSensorDataRate(gamepad, ToSdl(sensor));
}

} // namespace Input::Sdl
