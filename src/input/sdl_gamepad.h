#pragma once
// The few gamepad calls input needs, under the names of the newer SDL gamepad interface, over the
// SDL 2 game-controller API. Gamepad ids follow the newer numbering: SDL 2's instance id plus one,
// so that 0 never names a gamepad.
#include <vector>

#include "orbis/common/types.h"

struct _SDL_GameController;

namespace Input::Sdl {

using Gamepad = _SDL_GameController*;
using GamepadId = u32;
constexpr GamepadId kNoGamepad = 0;

enum class SensorType { Accel, Gyro };

// Id of an SDL 2 joystick instance, as events carry it.
GamepadId GamepadIdFromInstance(s32 instance);

// The ids of the joysticks SDL recognises as gamepads, in SDL's device order; empty while SDL's
// game-controller subsystem is not running.
std::vector<GamepadId> GetGamepads();
// Opens the gamepad with this id; null when it is gone or cannot be opened.
Gamepad OpenGamepad(GamepadId id);
void CloseGamepad(Gamepad gamepad);
GamepadId GetGamepadID(Gamepad gamepad);
// The open gamepad with this id, or null.
Gamepad GetGamepadFromID(GamepadId id);

bool SetGamepadLED(Gamepad gamepad, u8 red, u8 green, u8 blue);
bool RumbleGamepad(Gamepad gamepad, u16 low_frequency, u16 high_frequency, u32 duration_ms);
bool SetGamepadSensorEnabled(Gamepad gamepad, SensorType sensor, bool enabled);
float GetGamepadSensorDataRate(Gamepad gamepad, SensorType sensor);

} // namespace Input::Sdl
