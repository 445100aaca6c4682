#pragma once
// Host pads as the game sees them: each controller keeps its current pad state, the overrides the
// runtime adds on top of the player's input, and a ring of its last 64 states that the pad library
// reads. Every change goes through the operations below, which stamp the state and append it.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "input/sdl_gamepad.h"
#include "orbis/common/types.h"

namespace Input {

constexpr std::size_t kAxisCount = 6; // lx, ly, rx, ry, l2, r2
constexpr std::size_t kRingSize = 64;
constexpr std::size_t kControllerCount = 5;
constexpr std::size_t kPlaceholderSlot = 4; // never gets a host gamepad
constexpr s32 kLocalUser = 1000;
constexpr s32 kNoUser = -1;

struct TouchPoint {
    u8 id;   // 1..127, 0 before the first touch
    u8 down; // 0 or 1
    u16 x;   // 0..1920
    u16 y;   // 0..941
};
static_assert(sizeof(TouchPoint) == 6);

struct PadState {
    u8 smooth[kAxisCount] = {1, 0, 0, 0, 0, 0}; // smoothing asked for by the axis's last change
    u64 change_time[kAxisCount] = {};
    s32 previous_axes[kAxisCount] = {128, 128, 128, 128, 0, 0};
    s32 axes[kAxisCount] = {128, 128, 128, 128, 0, 0};
    u32 buttons = 0;
    u64 time = 0;
    s32 smoothed_axes[kAxisCount] = {128, 128, 128, 128, 0, 0}; // what the game reads
    TouchPoint touch[2] = {};
    f32 acceleration[3] = {0.0f, -9.81f, 0.0f};
    f32 angular_velocity[3] = {};
    f32 orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f}; // x, y, z, w
    u64 touch_time = 0;                            // since the current touch began
    u8 connected = 0;
    u8 connected_count = 0; // 1..255, then 1 again
};
static_assert(sizeof(PadState) == 216);

struct Rgb {
    u8 r = 0, g = 0, b = 0;
};

// What the controllers take from the libraries above them, handed down by start-up: the clock
// their states are stamped with and the local user's login, which the first scan pushes.
struct ControllerConfig {
    u64 (*clock)() = nullptr;       // microseconds of process time; null: the host's steady clock
    void (*push_login)() = nullptr; // may be called more than once; pushes the login once
};
void SetControllerConfig(const ControllerConfig& config);

// Microseconds of process time. Tests install their own clock; null restores the configured one.
u64 Now();
void SetClockForTest(u64 (*clock)());

// What the controllers take from the settings object, handed down by start-up.
struct ControllerSettings {
    bool motion_sensors = true;
};
void ConfigureControllers(const ControllerSettings& settings);

// The live vibration strength in percent (0..100): start-up stores the configured one, the game's
// options menu the player's; the rumble tick reads it on every tick.
extern std::atomic<s32> VibrationStrength;
// The gamepad id of the debugging tool's virtual gamepad, 0 while none is attached. Its events
// count as slot 0's, and the rescan leaves it out of the slot assignment.
extern std::atomic<Sdl::GamepadId> DebugVirtualGamepadId;

class GameController {
public:
    GameController();
    virtual ~GameController();
    GameController(const GameController&) = delete;
    GameController& operator=(const GameController&) = delete;

    // These take `mutex` for their whole duration.
    void SetButton(u32 bits, bool pressed);
    void SetAxis(u32 axis, s32 value, bool smooth);
    // x and y in 0..1; fingers other than 0 and 1 are ignored.
    void SetTouchpadState(s32 finger, bool down, f32 x, f32 y, bool hold);
    void SetGamepad(Sdl::Gamepad gamepad);
    void SetDodgeEnabled(bool enabled);
    // The configured colour replaces the game's light-bar colour from now on.
    void SetColourOverride(Rgb colour);
    // Sends the colour the light bar should show: the override when active, else `colour`, which
    // is also stored as the game's colour. Used by the pad library.
    void ApplyLightBar(Rgb colour);

    // The rest are called with `mutex` held.
    // Stamps the state with `time` (0: now), derives the smoothed sticks, the orientation and the
    // dodge stick, and appends the result to the ring.
    void PushState(u64 time);
    // The current state with the touch hold and the dodge stick applied for time `now`.
    PadState GetState(u64 now) const;
    // Takes the oldest ring entry; false when the ring is empty.
    bool TakeOldest(PadState& out);
    void ClearRing();
    std::size_t RingCount() const { return ring_count; }
    // The input state of a slot that lost its gamepad: a new controller's state and motion
    // values, disconnected, the connection count kept.
    void ResetInputState();
    // Back to a new controller's values (tests); closes nothing.
    void ResetForTest();

    f32 raw_gyro[3] = {};
    f32 raw_acceleration[3] = {0.0f, 9.81f, 0.0f};
    s32 user_id = kNoUser;
    Sdl::Gamepad gamepad = nullptr;
    u8 next_touch_id = 1;
    u64 touch_start_time = 0;
    u64 last_orientation_time = 0;
    Rgb light_bar;
    Rgb override_colour;
    u8 override_active = 0;
    PadState state;
    u8 dodge_enabled = 0;
    u8 dodge_held = 0;
    u64 dodge_until = 0;
    s32 dodge_stick[2] = {128, 255};
    u64 touch_hold_until = 0;
    TouchPoint held_touch{};
    mutable std::mutex mutex;

    // Motor levels in the game's order (first byte low), one 16-bit store by the pad library
    // without the lock; only the rumble tick reads them.
    std::atomic<u16> vibration_levels{0};
    std::atomic<u64> rumble_preview_until{0};
    u32 last_rumble = 0; // low-frequency strength << 16 | high-frequency strength
    u64 last_rumble_time = 0;

private:
    u64 ring_start = 0;
    u64 ring_count = 0;
    std::array<PadState, kRingSize> ring{};
};

// The process-wide set of five controllers. Slot 0 is the one host gamepads attach to; slot 4 is
// the placeholder that serves the ports no host device drives. Created on first use and never
// replaced, so pointers to its controllers stay valid for the whole process.
class GameControllers {
public:
    GameControllers();
    virtual ~GameControllers();

    static GameControllers& Instance();

    GameController* operator[](std::size_t slot) const { return controllers_[slot].get(); }

    // Reconciles the slots with the gamepads SDL reports (start-up, and every gamepad added or
    // removed): a slot whose gamepad is gone is emptied; the first new gamepad goes to slot 0.
    void RescanGamepads();
    // The slot holding the gamepad of `id`: 0 for the debugging tool's virtual gamepad, -1 when no
    // slot holds it.
    s32 GetGamepadIndexFromJoystickId(Sdl::GamepadId id) const;

    // Empties every slot (closing its gamepad) and forgets that a scan ran (tests).
    void ResetForTest();

private:
    void EmptySlot(GameController& controller);

    std::array<std::unique_ptr<GameController>, kControllerCount> controllers_;
};

// The rumble tick: turns the game's motor levels into host rumble at the live strength (a preview
// level while the options menu plays one), at most re-sending a steady rumble every 30 s, and
// pushes a fresh state. Returns `interval`, so an SDL timer repeats it.
u32 RumbleRefresh(GameController* controller, u32 timer_id, u32 interval);

} // namespace Input
