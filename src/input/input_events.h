#pragma once
// What the main loop hands to input: every SDL event goes through RouteInputEvent, which sends
// keys, mouse buttons, the wheel and gamepad buttons and axes to the binding evaluation, and
// touchpad, touchpad click and motion sensors straight to the controller. The mouse emulation turns
// the mouse into a stick, the gyroscope or the touchpad on a 33 ms tick.
#include <atomic>

#include "orbis/common/types.h"

union SDL_Event;
struct SDL_Window;

namespace Input {

class GameController;

// User events input posts and answers; the other hotkeys post 0x8002..0x8004 and 0x800B..0x800F,
// which nothing answers yet.
constexpr u32 kToggleFullscreenEvent = 0x8001;
constexpr u32 kReloadBindingsEvent = 0x8005;
constexpr u32 kToggleMouseToJoystickEvent = 0x8006;
constexpr u32 kToggleMouseToGyroEvent = 0x8007;
constexpr u32 kToggleMouseToTouchpadEvent = 0x8008;
constexpr u32 kQuitEvent = 0x8009;
constexpr u32 kWheelReleaseEvent = 0x800A;

constexpr u32 kWheelHoldMs = 33;
constexpr u32 kMouseEmulationMs = 33;
constexpr u32 kRumbleTickMs = 4;

enum MouseModeValue : s32 { kMouseOff = 0, kMouseToJoystick = 1, kMouseToGyro = 2, kMouseToTouchpad = 3 };
extern std::atomic<s32> MouseMode;

// While the save-import flow runs, presses are dropped so that nothing new is held; releases pass.
extern std::atomic<bool> SaveImportInProgress;

// Queues an SDL event with this type and every other byte zero; false when SDL cannot queue it.
bool PostUserEvent(u32 type);

// The main loop's window (null while there is none) and its size in pixels.
void SetInputWindow(SDL_Window* window);
void SetWindowPixelSize(s32 width, s32 height);
// The full screen the hotkey switches to: the window's own display mode (exclusive) when true,
// else the desktop's. Set by the window's creation.
void SetExclusiveFullScreen(bool exclusive);

// Loads the bindings of the running game and starts the rumble and mouse-emulation timers.
void StartInput(bool background_gamepad_input);

// Returns false for an event input has nothing to do with. The quit hotkey's event (0x8009) is
// the main loop's to answer and is not taken here.
bool RouteInputEvent(const SDL_Event& event);

// One mouse reading: motion since the last one, the cursor in window pixels and SDL's buttons.
struct MouseSample {
    s32 dx = 0;
    s32 dy = 0;
    s32 x = 0;
    s32 y = 0;
    u32 buttons = 0;
};
// One emulation step in the current mouse mode.
void ApplyMouseEmulation(GameController& controller, const MouseSample& sample);
// The timer callback: reads SDL's mouse and applies it; returns `interval` so that it repeats.
u32 UpdateMouseEmulation(GameController* controller, u32 timer_id, u32 interval);

} // namespace Input
