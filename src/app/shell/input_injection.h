#pragma once
// Input an external debugging tool injects as a player would: key presses and the complete
// state of a virtual gamepad, carried to the main thread and delivered through SDL's ordinary
// event path, so the main loop, the overlay and the gamepad handling see real input.
#include <atomic>

#include "orbis/common/types.h"

namespace Zeph {

// The SDL window id of the game window while the main loop runs; 0 before and after.
extern std::atomic<u32> GameWindowId;

} // namespace Zeph

namespace Zeph::InputInjection {

constexpr const char* kNotReady = "the SDL game window is not ready";
constexpr int kPadButtons = 26;
constexpr int kPadAxes = 6;

// On the main thread: errors are copied into `error` (256 bytes), which stays empty on success.
void InjectKey(const char* name, s32 down, char* error);
void InjectPad(u32 buttons, u32 sticks, u32 triggers, char* error);

// The axis value of stick byte `byte`: 0 is -32768, 128 is 0, 255 is 32512.
constexpr s16 StickAxis(u32 byte) { return static_cast<s16>(static_cast<u16>(((byte & 0xFF) << 8) ^ 0x8000)); }

// The virtual gamepad's SDL joystick instance id; -1 before the first pad call.
s32 VirtualPadId();

} // namespace Zeph::InputInjection

extern "C" u32 zeph_input_window();
// Null on success, else an English text valid until the calling thread's next call.
extern "C" const char* zeph_input_key(const char* name, s32 down);
extern "C" const char* zeph_input_pad(u32 buttons, u32 sticks, u32 triggers);
