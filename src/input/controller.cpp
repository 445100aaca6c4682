/*
 * Holds the live state of each controller slot and queues a timed snapshot of it after every
 * change. The setters change the state under the controller's mutex and end in PushState, which
 * works out stick glides, orientation and the dodge direction and then writes to a ring that keeps
 * the newest entries. RumbleRefresh runs from a timer and pushes as well, so glides and
 * orientation move on without new input. RescanGamepads matches the slots to the connected
 * gamepads and opens a new one only into slot 0. Times are in microseconds throughout.
 */
#include "input/controller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "host/clock.h"
#include "orbis/common/log.h"

namespace Input {

std::atomic<s32> VibrationStrength{100};
std::atomic<Sdl::GamepadId> DebugVirtualGamepadId{Sdl::kNoGamepad};

namespace {

constexpr u64 kSmoothingPeriodUs = 33'000;
constexpr s32 kSmoothingSnap = 16; // closer than this to the target, a gliding stick snaps
constexpr u64 kTouchHoldUs = 50'000;
// One microsecond above 30 s, because the test that uses it is "at least".
constexpr u64 kRumbleResendUs = 30'000'001;
constexpr u8 kPreviewLevel = 0xC0;
constexpr u32 kRumbleForever = 0xFFFFFFFF;

std::atomic<u64 (*)()> g_clock{nullptr};
std::atomic<u64 (*)()> g_process_clock{nullptr};
std::atomic<void (*)()> g_push_login{nullptr};
// Read only when a gamepad is opened, so a change does not reach one already in a slot.
std::atomic<bool> g_motion_sensors{true};
// Only the very first scan of the process logs the user in without a gamepad.
std::atomic<bool> g_first_scan_done{false};

// Pushes a login on every call when a callback is set; how often that happens is up to the
// callers.
void PushLoginOnce() {
    if (const auto push = g_push_login.load(std::memory_order_acquire)) {
        push();
    }
}

void SendLed(Sdl::Gamepad gamepad, Rgb c) {
    if (gamepad) {
        Sdl::SetGamepadLED(gamepad, c.r, c.g, c.b); // a pad without a light bar refuses; nothing to do
    }
}

// The caller holds the controller's mutex, as the gamepad handle is read here. A failure is only
// logged, and the pad goes on without that sensor.
void EnableSensor(GameController& controller, Sdl::SensorType sensor, const char* name) {
    if (Sdl::SetGamepadSensorEnabled(controller.gamepad, sensor, true)) {
        LOG_INFO(Input, "{} initialized, poll rate: {}", name, Sdl::GetGamepadSensorDataRate(controller.gamepad, sensor));
    } else {
        LOG_ERROR(Input, "Failed to initialize {} controls for gamepad {}", sensor == Sdl::SensorType::Gyro ? "gyro" : "accel",
                  controller.user_id);
    }
}

} // namespace

void SetControllerConfig(const ControllerConfig& config) {
    // The release stores pair with the acquire loads in Now and PushLoginOnce, so whatever was set
    // up before this call is visible to the callbacks.
    g_process_clock.store(config.clock, std::memory_order_release);
    g_push_login.store(config.push_login, std::memory_order_release);
}

u64 Now() {
    // A test clock wins over the configured one, and the steady clock serves when neither is set.
    if (const auto clock = g_clock.load(std::memory_order_relaxed)) {
        return clock();
    }
    if (const auto clock = g_process_clock.load(std::memory_order_acquire)) {
        return clock();
    }
    return static_cast<u64>(Host::SteadyNanos() / 1000);
}

void SetClockForTest(u64 (*clock)()) { g_clock.store(clock); }

void ConfigureControllers(const ControllerSettings& settings) { g_motion_sensors.store(settings.motion_sensors); }

GameController::GameController() { ClearRing(); }

GameController::~GameController() = default;

void GameController::ClearRing() {
    ring_start = 0;
    ring_count = 0;
}

// Takes no lock itself; the caller must hold the mutex, since PushState moves the same indices.
bool GameController::TakeOldest(PadState& out) {
    if (ring_count == 0) {
        return false;
    }
    out = ring[ring_start];
    ring_start = (ring_start + 1) % kRingSize;
    --ring_count;
    return true;
}

void GameController::SetButton(u32 bits, bool pressed) {
    std::scoped_lock lock{mutex};
    if (pressed) {
        state.buttons |= bits;
    } else {
        state.buttons &= ~bits;
    }
    PushState(0);
}

void GameController::SetAxis(u32 axis, s32 value, bool smooth) {
    if (axis >= kAxisCount) {
        return;
    }
    std::scoped_lock lock{mutex};
    const u64 now = Now();
    // The old target must be saved before the new value replaces it, as it is where the glide
    // starts. Smoothed and previous values both begin there, so the push at the end of this call
    // still shows the old position of a smoothed axis.
    state.smoothed_axes[axis] = state.axes[axis];
    state.previous_axes[axis] = state.axes[axis];
    state.change_time[axis] = now;
    state.axes[axis] = value;
    state.smooth[axis] = smooth ? 1 : 0;
    // The analog triggers also press their buttons.
    if (axis == 4 || axis == 5) {
        const u32 bit = axis == 4 ? 0x100u : 0x200u;
        if (value != 0) {
            state.buttons |= bit;
        } else {
            state.buttons &= ~bit;
        }
    }
    PushState(now);
}

void GameController::SetTouchpadState(s32 finger, bool down, f32 x, f32 y, bool hold) {
    if (finger != 0 && finger != 1) {
        return;
    }
    std::scoped_lock lock{mutex};
    const u64 now = Now();
    const bool before = state.touch[0].down || state.touch[1].down;
    TouchPoint& touch = state.touch[finger];
    if (finger == 0) {
        // Saved before the touch changes below, so GetState can go on showing the finger where it
        // was. Any later call for finger 0 replaces this copy and sets a new hold or cancels it.
        held_touch = touch;
        // A key-driven release keeps the touch visible briefly, so the game notices a short tap.
        touch_hold_until = (hold && !down && touch.down == 1) ? now + kTouchHoldUs : 0;
    }
    // Only a new press takes an id; a move keeps the one it has. Ids run from 1 to 127 and start
    // again at 1, so 0 is never given out.
    if (down && !touch.down) {
        touch.id = next_touch_id;
        next_touch_id = next_touch_id == 127 ? 1 : static_cast<u8>(next_touch_id + 1);
    }
    touch.down = down ? 1 : 0;
    // Positions come in as fractions of the pad: 0.5, 0.5 becomes 960, 470.
    touch.x = static_cast<u16>(static_cast<s32>(x * 1920.0f));
    touch.y = static_cast<u16>(static_cast<s32>(y * 941.0f));
    const bool after = state.touch[0].down || state.touch[1].down;
    // The touch time runs from the first finger down to the last finger up; a second finger does
    // not restart it.
    if (!before && after) {
        touch_start_time = now;
    } else if (before && !after) {
        touch_start_time = 0;
    }
    PushState(now);
}

// A null handle is allowed: the slot then counts as connected without a device, as the first scan
// uses it.
void GameController::SetGamepad(Sdl::Gamepad new_gamepad) {
    std::scoped_lock lock{mutex};
    gamepad = new_gamepad;
    // An override may have been set while the slot had no gamepad, so it is sent again to each one
    // that arrives.
    if (gamepad && override_active) {
        SendLed(gamepad, override_colour);
    }
    ClearRing();
    if (state.connected == 0) {
        // Counts changes from disconnected to connected, not swaps of the handle. After 255 it
        // goes to 1, never back to 0.
        const u8 next = static_cast<u8>(state.connected_count + 1);
        state.connected_count = next == 0 ? 1 : next;
    }
    state.connected = 1;
    // Zero makes the next push only note the time, so the gap before this gamepad is not
    // integrated as motion.
    last_orientation_time = 0;
    PushState(0);
}

void GameController::SetDodgeEnabled(bool enabled) {
    std::scoped_lock lock{mutex};
    const u8 value = enabled ? 1 : 0;
    if (value == dodge_enabled) {
        return;
    }
    dodge_enabled = value;
    dodge_held = 0;
    dodge_until = 0;
    // The same fully-back direction that PushState works out for a centred stick.
    dodge_stick[0] = 128;
    dodge_stick[1] = 255;
    // Entries queued under the old switch are dropped, then one fresh state is pushed so that the
    // ring is not left empty.
    ClearRing();
    PushState(0);
}

void GameController::SetColourOverride(Rgb colour) {
    std::scoped_lock lock{mutex};
    // Stored even without a gamepad; SetGamepad sends the colour when one comes.
    light_bar = colour;
    override_colour = colour;
    SendLed(gamepad, colour);
    override_active = 1;
}

void GameController::ApplyLightBar(Rgb colour) {
    std::scoped_lock lock{mutex};
    // While an override is active the requested colour is not remembered, and the override is sent
    // again.
    if (override_active) {
        SendLed(gamepad, override_colour);
        return;
    }
    light_bar = colour;
    SendLed(gamepad, colour);
}

// The caller must hold the mutex. A time of 0 means now; callers that have already read the clock
// pass their value, so the change and its snapshot carry the same time.
void GameController::PushState(u64 time) {
    const u64 t = time != 0 ? time : Now();
    for (std::size_t i = 0; i < kAxisCount; ++i) {
        // A key-driven stick glides from its old to its new value over 33 ms.
        if (state.smooth[i] && std::abs(state.axes[i] - state.smoothed_axes[i]) >= kSmoothingSnap) {
            // Halfway through a move from 128 to 255, f is 0.5 and the stick reads 191. Once a
            // push leaves it less than 16 from the target, the next push sets it to the target.
            const f32 f = std::min(static_cast<f32>(t - state.change_time[i]) / static_cast<f32>(kSmoothingPeriodUs), 1.0f);
            state.smoothed_axes[i] = static_cast<s32>(f * static_cast<f32>(state.axes[i]) +
                                                      (1.0f - f) * static_cast<f32>(state.previous_axes[i]));
        } else {
            state.smoothed_axes[i] = state.axes[i];
        }
    }
    std::copy_n(raw_acceleration, 3, state.acceleration);
    std::copy_n(raw_gyro, 3, state.angular_velocity);

    // The first push after a reset has no earlier time to measure from, and a time that did not
    // advance gives no step.
    if (last_orientation_time != 0 && t > last_orientation_time) {
        const f32 dt = static_cast<f32>(t - last_orientation_time) / 1'000'000.0f;
        // A gap of more than a second is a stall, not motion: the orientation stays.
        if (dt <= 1.0f) {
            f32* q = state.orientation;
            // The old components are copied first because q is overwritten below. The four terms
            // are half the product of the quaternion, in x, y, z, w order, with the angular
            // velocity in the pad's own frame.
            const f32 x = q[0], y = q[1], z = q[2], w = q[3];
            const f32 wx = state.angular_velocity[0], wy = state.angular_velocity[1], wz = state.angular_velocity[2];
            const f32 dx = 0.5f * (w * wx + y * wz - z * wy);
            const f32 dy = 0.5f * (w * wy + z * wx - x * wz);
            const f32 dz = 0.5f * (w * wz + x * wy - y * wx);
            const f32 dw = -0.5f * (x * wx + y * wy + z * wz);
            q[0] = x + dt * dx;
            q[1] = y + dt * dy;
            q[2] = z + dt * dz;
            q[3] = w + dt * dw;
            // Each straight-line step lengthens the quaternion slightly, so it is brought back to
            // length 1.
            const f32 length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
            if (length > 0.0f) {
                for (int k = 0; k < 4; ++k) {
                    q[k] /= length;
                }
            }
        }
    }
    // Updated even when the step was skipped, so integration resumes from here after a stall.
    last_orientation_time = t;

    state.time = t;
    state.touch_time = touch_start_time != 0 ? t - touch_start_time : 0;

    // Followed only while the dodge is held; afterwards the last direction stays for the time
    // GetState still applies it.
    if (dodge_held == 1) {
        // The left stick's direction pushed to the edge of the square; centred, fully back.
        const s32 dx = state.axes[0] - 128;
        const s32 dy = state.axes[1] - 128;
        const s32 m = std::max(std::abs(dx), std::abs(dy));
        s32 sx = 0, sy = 128;
        // With the stick at 168, 148 the offsets are 40 and 20, so m is 40 and the direction
        // scales to 128 and 64, stored as 255 and 192. Below 40 the stick counts as centred.
        if (m >= 40) {
            sx = dx * 128 / m;
            sy = dy * 128 / m;
        }
        dodge_stick[0] = std::clamp(sx, -128, 127) + 128;
        dodge_stick[1] = std::clamp(sy, -128, 127) + 128;
    }

    // When the ring is full this is the oldest entry's slot, which is why the start moves on by
    // one below.
    const std::size_t slot = (ring_start + ring_count) % kRingSize;
    // With the dodge on, the entry is stored as GetState shows it, so a queued snapshot keeps the
    // direction that held at its own time.
    ring[slot] = dodge_enabled == 1 ? GetState(t) : state;
    if (ring_count < kRingSize) {
        ++ring_count;
    } else {
        ring_start = (ring_start + 1) % kRingSize; // the oldest entry was overwritten
    }
}

PadState GameController::GetState(u64 now) const {
    PadState out = state;
    if (touch_hold_until != 0 && !out.touch[0].down && now < touch_hold_until) {
        out.touch[0] = held_touch;
    }
    if (dodge_enabled == 1 && (dodge_held != 0 || out.time < dodge_until)) {
        // Only the copy changes; the real values of axes 2 and 3 stay in the state and show again
        // when the dodge ends.
        out.smoothed_axes[2] = dodge_stick[0];
        out.smoothed_axes[3] = dodge_stick[1];
    }
    return out;
}

// Neither locks nor pushes; both are left to the caller. The connection count survives, and so do
// the colours, the dodge switch and the rumble levels.
void GameController::ResetInputState() {
    const u8 connected_count = state.connected_count;
    state = PadState{};
    state.connected_count = connected_count;
    std::fill_n(raw_gyro, 3, 0.0f);
    raw_acceleration[0] = 0.0f;
    // Gravity along y, as for a pad lying still.
    raw_acceleration[1] = 9.81f;
    raw_acceleration[2] = 0.0f;
    next_touch_id = 1;
    touch_start_time = 0;
    last_orientation_time = 0;
    dodge_held = 0;
    dodge_until = 0;
    dodge_stick[0] = 128;
    dodge_stick[1] = 255;
}

void GameController::ResetForTest() {
    std::scoped_lock lock{mutex};
    ResetInputState();
    state.connected_count = 0;
    user_id = kNoUser;
    // Forgets the handle without closing it; GameControllers::ResetForTest takes it beforehand and
    // closes it.
    gamepad = nullptr;
    light_bar = {};
    override_colour = {};
    override_active = 0;
    dodge_enabled = 0;
    touch_hold_until = 0;
    held_touch = {};
    vibration_levels = 0;
    rumble_preview_until = 0;
    last_rumble = 0;
    last_rumble_time = 0;
    ClearRing();
    for (PadState& entry : ring) {
        entry = PadState{};
    }
}

GameControllers::GameControllers() {
    for (auto& controller : controllers_) {
        controller = std::make_unique<GameController>();
    }
}

GameControllers::~GameControllers() = default;

GameControllers& GameControllers::Instance() {
    // Never destroyed: SDL's timer thread may still tick a controller while the process exits.
    static GameControllers* const set = new GameControllers();
    return *set;
}

s32 GameControllers::GetGamepadIndexFromJoystickId(Sdl::GamepadId id) const {
    // The virtual gamepad's events go to slot 0 although the rescan never opens it into a slot.
    if (id != Sdl::kNoGamepad && id == DebugVirtualGamepadId.load()) {
        return 0;
    }
    const Sdl::Gamepad gamepad = Sdl::GetGamepadFromID(id);
    if (!gamepad) {
        return -1;
    }
    for (std::size_t slot = 0; slot < kControllerCount; ++slot) {
        GameController& c = *controllers_[slot];
        std::scoped_lock lock{c.mutex};
        if (c.gamepad == gamepad) {
            return static_cast<s32>(slot);
        }
    }
    return -1;
}

void GameControllers::EmptySlot(GameController& c) {
    Sdl::Gamepad old = nullptr;
    {
        std::scoped_lock lock{c.mutex};
        old = c.gamepad;
        c.gamepad = nullptr;
        c.ClearRing();
        c.ResetInputState();
        // Pushed after the reset, so the ring holds one neutral state and no button stays held
        // when a gamepad leaves.
        c.PushState(0);
    }
    // Closed only once no other thread can reach it through the slot.
    Sdl::CloseGamepad(old);
    c.user_id = kNoUser;
}

void GameControllers::RescanGamepads() {
    std::vector<Sdl::GamepadId> ids = Sdl::GetGamepads();
    const Sdl::GamepadId tool = DebugVirtualGamepadId.load();
    if (tool != Sdl::kNoGamepad) {
        // Removed before the count, so the virtual gamepad neither takes a slot nor keeps the
        // first scan from seeing an empty list.
        std::erase(ids, tool);
    }
    LOG_INFO(Input, "{} controllers are currently connected", ids.size());

    std::vector<bool> assigned(ids.size(), false);
    // Slots whose gamepad has gone are emptied before any new one is opened, so a replacement can
    // take slot 0 in the same scan.
    for (std::size_t slot = 0; slot < kPlaceholderSlot; ++slot) {
        GameController& c = *controllers_[slot];
        Sdl::Gamepad gamepad;
        {
            std::scoped_lock lock{c.mutex};
            gamepad = c.gamepad;
        }
        if (!gamepad) {
            continue;
        }
        const auto it = std::find(ids.begin(), ids.end(), Sdl::GetGamepadID(gamepad));
        if (it != ids.end()) {
            assigned[static_cast<std::size_t>(it - ids.begin())] = true;
        } else {
            EmptySlot(c);
        }
    }

    GameController& first = *controllers_[0];
    for (std::size_t i = 0; i < ids.size(); ++i) {
        {
            // Held only for the check, because SetGamepad below takes the same mutex.
            std::scoped_lock lock{first.mutex};
            if (first.gamepad) {
                break; // later gamepads stay unassigned; their events are dropped
            }
        }
        if (assigned[i]) {
            continue;
        }
        const Sdl::Gamepad gamepad = Sdl::OpenGamepad(ids[i]);
        if (!gamepad) {
            // A gamepad that will not open is passed over, and the next id gets its chance at the
            // slot.
            continue;
        }
        LOG_INFO(Input, "Gamepad registered for slot {}! Handle: {}", 0, ids[i]);
        first.user_id = kLocalUser;
        PushLoginOnce();
        first.SetGamepad(gamepad);
        assigned[i] = true;
        if (g_motion_sensors.load()) {
            std::scoped_lock lock{first.mutex};
            EnableSensor(first, Sdl::SensorType::Gyro, "Gyro");
            EnableSensor(first, Sdl::SensorType::Accel, "Accel");
        }
    }

    // Without any gamepad at start the game still sees a connected pad, driven by keyboard and mouse.
    if (!g_first_scan_done.exchange(true) && ids.empty()) {
        // The flag is exchanged before the list is looked at, so a first scan that finds a gamepad
        // uses up this case too, and unplugging it later does not bring it back.
        first.user_id = kLocalUser;
        first.SetGamepad(nullptr);
        PushLoginOnce();
    }
}

void GameControllers::ResetForTest() {
    for (auto& controller : controllers_) {
        Sdl::Gamepad old;
        {
            std::scoped_lock lock{controller->mutex};
            // Read before the controller forgets it and closed only after the reset, once the slot
            // no longer holds it.
            old = controller->gamepad;
        }
        controller->ResetForTest();
        Sdl::CloseGamepad(old);
    }
    g_first_scan_done = false;
}

u32 RumbleRefresh(GameController* controller, u32, u32 interval) {
    GameController& c = *controller;
    const u64 now = Now();
    u8 a, b;
    // A running preview replaces the game's levels on both motors but is still scaled by the
    // strength.
    if (c.rumble_preview_until.load(std::memory_order_relaxed) > now) {
        a = b = kPreviewLevel;
    } else {
        const u16 levels = c.vibration_levels.load(std::memory_order_relaxed);
        a = static_cast<u8>(levels & 0xFF);
        b = static_cast<u8>(levels >> 8);
    }
    const u32 strength = static_cast<u32>(std::clamp(VibrationStrength.load(std::memory_order_relaxed), 0, 100));

    std::scoped_lock lock{c.mutex};
    if (c.gamepad) {
        // 257 spreads 0..255 over 0..65535, and the added 50 rounds the division: level 192 at
        // strength 50 gives 24672, and 255 at 100 gives 65535. The products stay far below the
        // limit of u32.
        const u32 low = (b * strength * 257 + 50) / 100;
        const u32 high = (a * strength * 257 + 50) / 100;
        // Both motors in one value, so that a single comparison notices a change in either.
        const u32 packed = low << 16 | high;
        // A steady non-zero rumble is renewed every 30 s; a steady zero is never re-sent.
        if (packed != c.last_rumble || (packed != 0 && now - c.last_rumble_time >= kRumbleResendUs)) {
            Sdl::RumbleGamepad(c.gamepad, static_cast<u16>(low), static_cast<u16>(high), kRumbleForever);
            c.last_rumble = packed;
            c.last_rumble_time = now;
        }
    }
    // Done on every tick, with or without a gamepad.
    c.PushState(now);
    // An SDL timer runs again after the interval its callback returns; 0 would stop it.
    return interval;
}

} // namespace Input
