// A gamepad of the platform's own kind, attached as an SDL virtual joystick, driving the pad the
// game reads: registration in slot 0, buttons and sticks, rumble, light bar, unplugging.
#include <string>
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "input/input_handler.h"
#include "orbis/internals/pad/pad_fixture.h"
#include "support/log_capture.h"
#include "support/virtual_gamepad.h"

namespace {

using namespace PadTest;
using namespace Libraries::Pad;

// The platform's controller as USB reports it.
constexpr u16 kVendorId = 0x054C;
constexpr u16 kProductId = 0x05C4;

constexpr s16 kReleased = -32768;

struct HostSide {
    int rumbles = 0;
    u16 low = 0, high = 0;
    int leds = 0;
    u8 r = 0, g = 0, b = 0;
};

class VirtualGamepad : public PadLibrary {
protected:
    void SetUp() override {
        PadLibrary::SetUp();
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        Input::VibrationStrength = 100;
    }
    void TearDown() override {
        if (joystick) {
            SDL_JoystickClose(joystick);
        }
        Input::DebugVirtualGamepadId = 0;
        Input::GameControllers::Instance().ResetForTest(); // closes the gamepads before SDL goes
        SDL_Quit();
        Input::VibrationStrength = 100;
        PadLibrary::TearDown();
    }

    static int Rumble(void* user, Uint16 low, Uint16 high) {
        auto* host = static_cast<HostSide*>(user);
        ++host->rumbles;
        host->low = low;
        host->high = high;
        return 0;
    }
    static int SetLed(void* user, Uint8 r, Uint8 g, Uint8 b) {
        auto* host = static_cast<HostSide*>(user);
        ++host->leds;
        host->r = r;
        host->g = g;
        host->b = b;
        return 0;
    }

    // Plugs the gamepad in; returns its gamepad id.
    Input::Sdl::GamepadId Plug() {
        SDL_VirtualJoystickDesc desc = TestSupport::GamepadDesc("Wireless Controller", kVendorId, kProductId);
        desc.userdata = &host;
        desc.Rumble = &Rumble;
        desc.SetLED = &SetLed;
        device = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(device, 0) << SDL_GetError();
        joystick = SDL_JoystickOpen(device);
        EXPECT_NE(joystick, nullptr) << SDL_GetError();
        // A virtual joystick's triggers are full-range axes: released is the bottom of the range.
        Set(SDL_CONTROLLER_AXIS_TRIGGERLEFT, kReleased);
        Set(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, kReleased);
        return Input::Sdl::GamepadIdFromInstance(SDL_JoystickInstanceID(joystick));
    }
    void Unplug() {
        SDL_JoystickClose(joystick);
        joystick = nullptr;
        ASSERT_EQ(SDL_JoystickDetachVirtual(device), 0) << SDL_GetError();
    }
    // What the main loop does with SDL's events.
    static void Pump() {
        SDL_GameControllerUpdate();
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            Input::HandleGamepadEvent(event);
        }
    }
    void Set(SDL_GameControllerButton button, bool down) { SDL_JoystickSetVirtualButton(joystick, button, down); }
    void Set(SDL_GameControllerAxis axis, s16 value) { SDL_JoystickSetVirtualAxis(joystick, axis, value); }

    HostSide host;
    int device = -1;
    SDL_Joystick* joystick = nullptr;
};

TEST_F(VirtualGamepad, RegisteredForSlotZeroAndLogsTheUserIn) {
    TestSupport::LogCapture log(Common::Log::Level::Info);
    const Input::Sdl::GamepadId id = Plug();
    Pump();
    const std::string text = log.Take();
    EXPECT_NE(text.find("Orbis Input [2]: 1 controllers are currently connected"), std::string::npos) << text;
    EXPECT_NE(text.find("Orbis Input [2]: Gamepad registered for slot 0! Handle: " + std::to_string(id)),
              std::string::npos)
        << text;
    // A virtual joystick has no motion sensors.
    EXPECT_NE(text.find("Orbis Input [4]: Failed to initialize gyro controls for gamepad 1000"), std::string::npos);
    EXPECT_NE(text.find("Orbis Input [4]: Failed to initialize accel controls for gamepad 1000"), std::string::npos);

    Input::GameControllers& set = Input::GameControllers::Instance();
    EXPECT_EQ(set.GetGamepadIndexFromJoystickId(id), 0);
    EXPECT_EQ(set.GetGamepadIndexFromJoystickId(id + 1), -1);
    EXPECT_EQ(First().user_id, 1000);
    EXPECT_EQ(First().state.connected, 1);
    EXPECT_EQ(First().state.connected_count, 1);
    Libraries::UserService::OrbisUserServiceEvent event;
    ASSERT_EQ(Libraries::UserService::sceUserServiceGetEvent(&event), 0);
    EXPECT_EQ(event.user_id, 1000);
    EXPECT_EQ(Libraries::UserService::sceUserServiceGetEvent(&event),
              Libraries::UserService::ORBIS_USER_SERVICE_ERROR_NO_EVENT);

    // The light bar the game sets reaches the gamepad; opening the port made it blue first.
    const s32 handle = OpenStandardPort();
    EXPECT_EQ(host.leds, 1);
    EXPECT_EQ(host.b, 255);
    const u8 amber[3] = {255, 160, 0};
    ASSERT_EQ(set_light_bar(handle, amber), 0);
    EXPECT_EQ(host.leds, 2);
    EXPECT_EQ(host.r, 255);
    EXPECT_EQ(host.g, 160);
    EXPECT_EQ(host.b, 0);
}

TEST_F(VirtualGamepad, ButtonsAndSticksArriveInTheRecords) {
    Plug();
    Pump();
    const s32 handle = OpenStandardPort();
    EmptyRing(First());
    g_now = 2'500'000;
    Set(SDL_CONTROLLER_BUTTON_A, true);
    Set(SDL_CONTROLLER_BUTTON_START, true);
    Set(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    Set(SDL_CONTROLLER_AXIS_LEFTX, 32767);
    Set(SDL_CONTROLLER_AXIS_LEFTY, -32768);
    Set(SDL_CONTROLLER_AXIS_RIGHTY, 32767);
    Set(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
    Pump();

    // Cross, options, left, and L2 from its trigger; the left stick at the upper right corner of
    // its square reads 233, 22; the right stick pulled back along its axis reads 255.
    Bytes expected = RestingRecord(kRestingAccelY, 2'500'000, 1);
    expected.U32(0, 0x4000 | 0x8 | 0x80 | 0x100).U8(4, 233).U8(5, 22).U8(7, 255).U8(8, 255);
    std::vector<u8> state(120, 0xEE);
    ASSERT_EQ(read_state(handle, state.data()), 0);
    EXPECT_EQ(state, expected.b);
    std::vector<u8> records(120 * 64, 0xEE);
    const s32 n = read(handle, records.data(), 64);
    ASSERT_GT(n, 1);
    EXPECT_EQ(std::vector<u8>(records.begin() + 120 * (n - 1), records.begin() + 120 * n), expected.b);

    Set(SDL_CONTROLLER_BUTTON_A, false);
    Set(SDL_CONTROLLER_BUTTON_START, false);
    Set(SDL_CONTROLLER_BUTTON_DPAD_LEFT, false);
    Set(SDL_CONTROLLER_AXIS_LEFTX, 0);
    Set(SDL_CONTROLLER_AXIS_LEFTY, 0);
    Set(SDL_CONTROLLER_AXIS_RIGHTY, 0);
    Set(SDL_CONTROLLER_AXIS_TRIGGERLEFT, kReleased);
    Pump();
    ASSERT_EQ(read_state(handle, state.data()), 0);
    EXPECT_EQ(state, RestingRecord(kRestingAccelY, 2'500'000, 1).b);
}

TEST_F(VirtualGamepad, VibrationReachesTheRumble) {
    Plug();
    Pump();
    const s32 handle = OpenStandardPort();
    Input::VibrationStrength = 50;
    const u8 levels[2] = {255, 0};
    ASSERT_EQ(set_vibration(handle, levels), 0);
    g_now = 10'000'000;
    EXPECT_EQ(Input::RumbleRefresh(&First(), 1, 4), 4u);
    EXPECT_EQ(host.rumbles, 1);
    EXPECT_EQ(host.low, 0);
    EXPECT_EQ(host.high, 32768);
    // A steady rumble is renewed after 30 s only.
    g_now = 10'004'000;
    Input::RumbleRefresh(&First(), 1, 4);
    EXPECT_EQ(host.rumbles, 1);
    EXPECT_EQ(First().last_rumble_time, 10'000'000u);
    g_now = 40'000'001;
    Input::RumbleRefresh(&First(), 1, 4);
    EXPECT_EQ(First().last_rumble_time, 40'000'001u);

    // The options menu's preview plays both motors at 0xC0.
    Input::VibrationStrength = 100;
    First().rumble_preview_until = 40'150'001;
    g_now = 40'004'001;
    Input::RumbleRefresh(&First(), 1, 4);
    EXPECT_EQ(host.rumbles, 2);
    EXPECT_EQ(host.low, 0xC0C0);
    EXPECT_EQ(host.high, 0xC0C0);
    // Back to the game's levels, and off.
    First().rumble_preview_until = 0;
    const u8 off[2] = {0, 0};
    ASSERT_EQ(set_vibration(handle, off), 0);
    Input::RumbleRefresh(&First(), 1, 4);
    EXPECT_EQ(host.rumbles, 3);
    EXPECT_EQ(host.low, 0);
    EXPECT_EQ(host.high, 0);
}

TEST_F(VirtualGamepad, UnpluggingDisconnectsThePad) {
    Plug();
    Pump();
    const s32 handle = OpenStandardPort();
    Set(SDL_CONTROLLER_BUTTON_B, true);
    Pump();
    g_now = 3'000'000;
    Unplug();
    Pump();
    EXPECT_EQ(First().user_id, -1);
    EXPECT_EQ(First().gamepad, nullptr);
    std::vector<u8> records(120 * 8, 0xEE);
    ASSERT_EQ(read(handle, records.data(), 8), 1);
    EXPECT_EQ(std::vector<u8>(records.begin(), records.begin() + 120), Bytes(120).F32(24, 1.0f).b);
    std::vector<u8> info(28, 0);
    ASSERT_EQ(controller_info(handle, info.data()), 0);
    EXPECT_EQ(info[11], 1); // connected count
    EXPECT_EQ(info[12], 0); // connected

    // Plugged in again: connected once more, counted, no second login.
    Plug();
    Pump();
    EXPECT_EQ(First().user_id, 1000);
    ASSERT_EQ(controller_info(handle, info.data()), 0);
    EXPECT_EQ(info[11], 2);
    EXPECT_EQ(info[12], 1);
    std::vector<u8> state(120, 0xEE);
    ASSERT_EQ(read_state(handle, state.data()), 0);
    EXPECT_EQ(state[0], 0); // nothing stays pressed from before
    EXPECT_EQ(state[76], 1);
    Libraries::UserService::OrbisUserServiceEvent event;
    ASSERT_EQ(Libraries::UserService::sceUserServiceGetEvent(&event), 0);
    EXPECT_EQ(Libraries::UserService::sceUserServiceGetEvent(&event),
              Libraries::UserService::ORBIS_USER_SERVICE_ERROR_NO_EVENT);
}

} // namespace

namespace {

// Touchpad, touchpad click and motion sensors go straight to the controller; a virtual joystick
// has none of them, so their events are made here as SDL would deliver them.
TEST_F(VirtualGamepad, TouchpadAndSensorEventsReachThePad) {
    const Input::Sdl::GamepadId id = Plug();
    Pump();
    const s32 handle = OpenStandardPort();
    const SDL_JoystickID instance = static_cast<SDL_JoystickID>(id - 1);

    SDL_Event touch{};
    touch.type = SDL_CONTROLLERTOUCHPADDOWN;
    touch.ctouchpad.which = instance;
    touch.ctouchpad.finger = 0;
    touch.ctouchpad.x = 0.5f;
    touch.ctouchpad.y = 1.0f;
    EXPECT_TRUE(Input::HandleGamepadEvent(touch));
    touch.ctouchpad.finger = 2; // the pad has two
    EXPECT_TRUE(Input::HandleGamepadEvent(touch));
    SDL_Event click{};
    click.type = SDL_CONTROLLERBUTTONDOWN;
    click.cbutton.which = instance;
    click.cbutton.button = SDL_CONTROLLER_BUTTON_TOUCHPAD;
    EXPECT_TRUE(Input::HandleGamepadEvent(click));
    SDL_Event gyro{};
    gyro.type = SDL_CONTROLLERSENSORUPDATE;
    gyro.csensor.which = instance;
    gyro.csensor.sensor = SDL_SENSOR_GYRO;
    gyro.csensor.data[0] = 0.5f;
    gyro.csensor.data[1] = -0.25f;
    SDL_Event accel = gyro;
    accel.csensor.sensor = SDL_SENSOR_ACCEL;
    accel.csensor.data[0] = 1.0f;
    accel.csensor.data[1] = 0.0f;
    EXPECT_TRUE(Input::HandleGamepadEvent(gyro));
    EXPECT_TRUE(Input::HandleGamepadEvent(accel));
    // A gamepad no slot holds is ignored.
    SDL_Event stranger = click;
    stranger.cbutton.which = instance + 7;
    stranger.cbutton.button = SDL_CONTROLLER_BUTTON_A;
    EXPECT_TRUE(Input::HandleGamepadEvent(stranger));
    SDL_Event other{};
    other.type = SDL_KEYDOWN;
    EXPECT_FALSE(Input::HandleGamepadEvent(other));

    std::vector<u8> state(120, 0xEE);
    ASSERT_EQ(read_state(handle, state.data()), 0);
    EXPECT_EQ(state[2], 0x10); // the touch pad button; nothing else pressed
    EXPECT_EQ(state[0], 0);
    EXPECT_EQ(state[52], 1);
    EXPECT_EQ(std::vector<u8>(state.begin() + 60, state.begin() + 68), Bytes(8).U16(0, 960).U16(2, 941).U8(4, 1).b);
    // Sensor values wait for the next push, at the latest the rumble tick's.
    f32 motion[6];
    std::memcpy(motion, state.data() + 28, sizeof(motion));
    EXPECT_EQ(motion[3], 0.0f);
    Input::RumbleRefresh(&First(), 1, 4);
    ASSERT_EQ(read_state(handle, state.data()), 0);
    std::memcpy(motion, state.data() + 28, sizeof(motion));
    EXPECT_EQ(motion[0], static_cast<f32>(1.0 * 0.098));
    EXPECT_EQ(motion[1], 0.0f);
    EXPECT_EQ(motion[3], 0.5f);
    EXPECT_EQ(motion[4], -0.25f);
}

// A gamepad that arrives after the first scan found none keeps the pad connected as it was.
TEST_F(VirtualGamepad, LateGamepadKeepsTheConnection) {
    FirstScan();
    EXPECT_EQ(First().state.connected_count, 1);
    Plug();
    Pump();
    EXPECT_NE(First().gamepad, nullptr);
    EXPECT_EQ(First().state.connected, 1);
    EXPECT_EQ(First().state.connected_count, 1);
    // A second gamepad stays out of the slots.
    const Input::Sdl::GamepadId first_id = Input::Sdl::GetGamepadID(First().gamepad);
    SDL_Joystick* const first_joystick = joystick;
    const Input::Sdl::GamepadId second = Plug();
    Pump();
    EXPECT_EQ(Input::Sdl::GetGamepadID(First().gamepad), first_id);
    EXPECT_EQ(Input::GameControllers::Instance().GetGamepadIndexFromJoystickId(second), -1);
    SDL_JoystickClose(first_joystick);
}

// The debugging tool's virtual gamepad counts as slot 0's but never takes a slot.
TEST_F(VirtualGamepad, DebugToolGamepadTakesNoSlot) {
    const Input::Sdl::GamepadId id = Plug();
    Input::DebugVirtualGamepadId = id;
    TestSupport::LogCapture log(Common::Log::Level::Info);
    Pump();
    EXPECT_NE(log.Take().find("Orbis Input [2]: 0 controllers are currently connected"), std::string::npos);
    EXPECT_EQ(First().gamepad, nullptr);
    EXPECT_EQ(Input::GameControllers::Instance().GetGamepadIndexFromJoystickId(id), 0);
}

} // namespace
