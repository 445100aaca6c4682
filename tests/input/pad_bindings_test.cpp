// Host events pushed through the routing reach the pad the game reads.
#include <cstring>
#include <SDL2/SDL.h>

#include "input/bindings.h"
#include "input/input_events.h"
#include "orbis/internals/pad/pad_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace PadTest;

// Each test feeds SDL events to RouteInputEvent, or mouse movement to ApplyMouseEmulation, and
// most then look at the result as the game would, in the bytes of a pad record. In that record
// bytes 0 to 3 hold the button mask, 4 and 5 the left stick's x and y, and 8 a trigger. Sticks
// rest at 128, triggers at 0.
class PadBindings : public PadLibrary {
protected:
    void SetUp() override {
        PadLibrary::SetUp();
        // Events and timers are enough, so no window is needed. A failed ASSERT here makes gtest
        // skip the test body, while TearDown still runs.
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS | SDL_INIT_TIMER), 0) << SDL_GetError();
        Input::ResetBindingsForTest();
        Input::ConfigureBindings({dir.path(), true, "CUSA09001", nullptr});
        FirstScan();
        handle = OpenStandardPort();
        // ConfigureBindings has to come first, as it supplies the directory. A test that writes
        // its own global.ini afterwards must call LoadBindings again for it to count.
        Input::LoadBindings("CUSA09001");
    }
    // The virtual gamepad id and the binding configuration are globals that outlive the fixture.
    // The empty configuration drops the directory path and any volume callback before dir is
    // destroyed.
    void TearDown() override {
        Input::DebugVirtualGamepadId = 0;
        Input::ResetBindingsForTest();
        Input::ConfigureBindings({});
        SDL_Quit();
        PadLibrary::TearDown();
    }
    static void Key(SDL_Keycode key, bool down) {
        SDL_Event e;
        // Clears the whole union, so fields not set below, such as the key repeat flag, are zero
        // rather than stack garbage.
        std::memset(&e, 0, sizeof(e));
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.sym = key;
        EXPECT_TRUE(Input::RouteInputEvent(e));
    }
    std::array<u8, 120> Read() {
        // Zeroed first, so a failed read leaves defined bytes for the checks that follow.
        std::array<u8, 120> r{};
        EXPECT_EQ(read(handle, r.data(), 1), 1);
        return r;
    }
    u32 Buttons() {
        const auto r = Read();
        u32 b;
        std::memcpy(&b, r.data(), 4);
        return b;
    }
    // Past the glide of key-driven sticks, with the push the rumble tick would make.
    static void Settle() {
        // 40 ms is longer than the 33 ms glide, so the pushed state shows the final stick value.
        // PushState is called with the controller's mutex held.
        g_now += 40'000;
        std::scoped_lock lock{First().mutex};
        First().PushState(0);
    }

    TestSupport::TempDir dir;
    s32 handle = 0;
};

TEST_F(PadBindings, KeysPressAndReleaseTheirButtons) {
    // Each row releases its key before the next one starts, and only the row's own bit is
    // compared.
    struct Case {
        SDL_Keycode key;
        u32 bit;
    } cases[] = {{SDLK_n, 0x4000}, {SDLK_KP_8, 0x1000}, {SDLK_q, 0x400}, {SDLK_RETURN, 0x8}, {SDLK_UP, 0x10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Key(c.key, true);
        EXPECT_EQ(Buttons() & c.bit, c.bit);
        Key(c.key, false);
        EXPECT_EQ(Buttons() & c.bit, 0u);
    }
}

// The stick follows the keys still held, not the last event: d gives 255, d with a cancels to 128,
// and letting go of d leaves a alone at 0 instead of recentring.
TEST_F(PadBindings, OppositeKeysCentreTheStick) {
    Key(SDLK_d, true);
    Settle();
    EXPECT_EQ(Read()[4], 255);
    Key(SDLK_a, true);
    Settle();
    EXPECT_EQ(Read()[4], 128);
    Key(SDLK_d, false);
    Settle();
    EXPECT_EQ(Read()[4], 0);
    Key(SDLK_a, false);
    Settle();
    EXPECT_EQ(Read()[4], 128);
}

TEST_F(PadBindings, TriggerKeyPressesTheTriggerAndItsButton) {
    Key(SDLK_e, true);
    Settle();
    EXPECT_EQ(Read()[8], 255);
    EXPECT_EQ(Buttons() & 0x100, 0x100u);
    Key(SDLK_e, false);
    Settle();
    EXPECT_EQ(Read()[8], 0);
    EXPECT_EQ(Buttons() & 0x100, 0u);
}

TEST_F(PadBindings, WheelNotchIsHeldUntilItsReleaseEvent) {
    dir.Write("input_config/global.ini", "cross = mousewheelup\n");
    Input::LoadBindings("CUSA09001");
    // Empties the queue, so that a leftover event cannot pass for the release awaited below.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    SDL_Event wheel;
    std::memset(&wheel, 0, sizeof(wheel));
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = 1;
    wheel.wheel.preciseY = 1.0f;
    // Taken before the notch is routed, so the measured time cannot come out shorter than the real
    // hold.
    const u32 start = SDL_GetTicks();
    ASSERT_TRUE(Input::RouteInputEvent(wheel));
    EXPECT_EQ(Buttons() & 0x4000, 0x4000u);
    SDL_Event e;
    bool released = false;
    // The 5 second limit turns a release that never arrives into a failure instead of a hang. Only
    // the minimum hold is checked, so a slow machine does not break the test.
    while (!released && SDL_GetTicks() - start < 5000) {
        if (SDL_WaitEventTimeout(&e, 100) && e.type == Input::kWheelReleaseEvent) {
            EXPECT_GE(SDL_GetTicks() - start, Input::kWheelHoldMs);
            EXPECT_EQ(Buttons() & 0x4000, 0x4000u) << "held until the release is routed";
            Input::RouteInputEvent(e);
            released = true;
        }
    }
    ASSERT_TRUE(released);
    EXPECT_EQ(Buttons() & 0x4000, 0u);
}

TEST_F(PadBindings, MouseMovesTheStickInJoystickMode) {
    dir.Write("input_config/global.ini", "mouse_to_joystick = left\n");
    Input::LoadBindings("CUSA09001");
    Input::MouseMode = Input::kMouseToJoystick;
    // One count of movement already puts the stick 64 from centre (128 + 64 = 192), while 200
    // counts stop at the end of the range. The row without movement brings it back to 128. No
    // Settle is needed, as these values show at once.
    struct Case {
        s32 dx, dy;
        u8 x, y;
    } cases[] = {{1, 0, 192, 128}, {200, 0, 255, 128}, {0, 0, 128, 128}, {0, -1, 128, 64}, {-200, 0, 0, 128}};
    for (const Case& c : cases) {
        Input::ApplyMouseEmulation(First(), {c.dx, c.dy, 0, 0, 0});
        const auto r = Read();
        EXPECT_EQ(r[4], c.x) << c.dx << "," << c.dy;
        EXPECT_EQ(r[5], c.y) << c.dx << "," << c.dy;
    }
}

TEST_F(PadBindings, KeyToggleFlipsOncePerPress) {
    // f switches g on and off, and g presses square (0x8000). The first press of f sets the bit,
    // its release keeps it, and the second press clears it.
    dir.Write("input_config/global.ini", "key_toggle = f, g\nsquare = g\n");
    Input::LoadBindings("CUSA09001");
    Key(SDLK_f, true);
    EXPECT_EQ(Buttons() & 0x8000, 0x8000u);
    Key(SDLK_n, true); // another change while f stays held must not toggle again
    EXPECT_EQ(Buttons() & 0x8000, 0x8000u);
    Key(SDLK_n, false);
    Key(SDLK_f, false);
    EXPECT_EQ(Buttons() & 0x8000, 0x8000u);
    Key(SDLK_f, true);
    EXPECT_EQ(Buttons() & 0x8000, 0u);
}

TEST_F(PadBindings, LongerCombinationTakesItsKeysFirst) {
    dir.Write("input_config/global.ini", "circle = lshift, w\n");
    Input::LoadBindings("CUSA09001");
    Key(SDLK_LSHIFT, true);
    Key(SDLK_w, true);
    // Needed for the stick check: a gliding stick still reads close to 128 right after the key
    // press, so a wrongly moved one would go unnoticed.
    Settle();
    EXPECT_EQ(Buttons() & 0x2000, 0x2000u);
    EXPECT_EQ(Read()[5], 128) << "w alone does not also move the stick";
}

// Sums the changes of one row, so a hotkey that also acted on release would show 20 instead of 10.
s32 g_volume_change = 0;
void RecordVolume(s32 delta) { g_volume_change += delta; }

TEST_F(PadBindings, HotkeysPostTheirEventsOrAct) {
    Input::ConfigureBindings({dir.path(), true, "CUSA09001", &RecordVolume});
    struct Case {
        SDL_Keycode key;
        u32 posted; // 0: nothing posted
        s32 volume;
        u32 generations;
    } cases[] = {
        {SDLK_F11, Input::kToggleFullscreenEvent, 0, 0},
        {SDLK_F7, Input::kToggleMouseToJoystickEvent, 0, 0},
        {SDLK_F3, 0, 0, 0},
        {SDLK_KP_PLUS, 0, 10, 0},
        {SDLK_KP_MINUS, 0, -10, 0},
        {SDLK_F8, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        g_volume_change = 0;
        // The counter is compared by difference, so its value before the row does not matter.
        const u32 generation = Input::BindingsGeneration.load();
        const u32 buttons = Buttons();
        Key(c.key, true);
        Key(c.key, false);
        SDL_Event e;
        if (c.posted) {
            // SDL_GETEVENT removes the event it returns, so the second peep finds the queue empty
            // only if exactly one was posted. Key hands its events straight to the routing, so
            // they never enter this queue.
            ASSERT_EQ(SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), 1);
            EXPECT_EQ(e.type, c.posted);
        }
        EXPECT_EQ(SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), 0) << "posted once, on the press";
        EXPECT_EQ(g_volume_change, c.volume);
        EXPECT_EQ(Input::BindingsGeneration.load() - generation, c.generations);
        EXPECT_EQ(Buttons(), buttons);
    }
}

TEST_F(PadBindings, SpaceTouchesTheRightZone) {
    Key(SDLK_SPACE, true);
    auto r = Read();
    u32 buttons;
    std::memcpy(&buttons, r.data(), 4);
    EXPECT_EQ(buttons & 0x100000, 0x100000u);
    Key(SDLK_SPACE, false);
    EXPECT_EQ(Buttons() & 0x100000, 0u);
    std::scoped_lock lock{First().mutex};
    // The position stays recorded after the release: 0.75 of 1920 is 1440, and half of 941 is
    // 470.5, cut to 470.
    EXPECT_EQ(First().held_touch.x, 1440);
    EXPECT_EQ(First().held_touch.y, 470);
}

TEST_F(PadBindings, MouseModeEventsToggleAndTheTouchpadFollowsTheCursor) {
    SDL_Event e;
    std::memset(&e, 0, sizeof(e));
    e.type = Input::kToggleMouseToGyroEvent;
    Input::RouteInputEvent(e);
    EXPECT_EQ(Input::MouseMode.load(), Input::kMouseToGyro);
    // The same event again switches the mode off.
    Input::RouteInputEvent(e);
    EXPECT_EQ(Input::MouseMode.load(), Input::kMouseOff);

    e.type = Input::kToggleMouseToTouchpadEvent;
    Input::RouteInputEvent(e);
    Input::SetWindowPixelSize(1280, 720);
    // The cursor is scaled by the window size: 1280 of 1280 gives the right edge, 1920, while 900
    // of 720 lies below the window and is clamped to the bottom edge, 941.
    Input::ApplyMouseEmulation(First(), {0, 0, 1280, 900, SDL_BUTTON_LMASK | SDL_BUTTON_RMASK});
    std::scoped_lock lock{First().mutex};
    EXPECT_EQ(First().state.touch[0].down, 1);
    EXPECT_EQ(First().state.touch[0].x, 1920);
    EXPECT_EQ(First().state.touch[0].y, 941);
    EXPECT_EQ(First().state.buttons & 0x100000, 0x100000u);
}

TEST_F(PadBindings, GamepadEventsGoThroughTheBindings) {
    // The debugging tool's virtual gamepad counts as slot 0's without an SDL device.
    Input::DebugVirtualGamepadId = 8;
    auto button = [](u8 b, bool down) {
        SDL_Event e;
        std::memset(&e, 0, sizeof(e));
        // The events carry 7 where the id set above is 8: the two differ by one, which leaves id 0
        // free to mean no virtual gamepad.
        e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
        e.cbutton.which = 7;
        e.cbutton.button = b;
        e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
        EXPECT_TRUE(Input::RouteInputEvent(e));
    };
    auto axis = [](u8 a, s16 v) {
        SDL_Event e;
        std::memset(&e, 0, sizeof(e));
        e.type = SDL_CONTROLLERAXISMOTION;
        e.caxis.which = 7;
        e.caxis.axis = a;
        e.caxis.value = v;
        EXPECT_TRUE(Input::RouteInputEvent(e));
    };
    button(SDL_CONTROLLER_BUTTON_A, true);
    EXPECT_EQ(Buttons() & 0x4000, 0x4000u);
    button(SDL_CONTROLLER_BUTTON_BACK, true); // touchpad_right = back
    EXPECT_EQ(Buttons() & 0x100000, 0x100000u);
    button(SDL_CONTROLLER_BUTTON_A, false);
    EXPECT_EQ(Buttons() & 0x4000, 0u);

    // The rows run in order on one pad, so axis 4 goes from a light pull to a full one and back to
    // rest. On a scale of 127, a raw 1024 is about 4, just short of the deadzone's 5.
    struct Case {
        u8 axis;
        s16 raw;
        std::size_t byte; // offset in the pad record
        u8 expected;
        u32 bit; // the trigger's button, 0 for the sticks
        bool pressed;
    } cases[] = {
        {0, 32767, 4, 255, 0, false},        // past the stick deadzone (5, 127): at once, no glide
        {0, 1024, 4, 128, 0, false},         // inside it
        {1, -32768, 5, 0, 0, false},
        {4, 2048, 8, 14, 0x100, false},      // a light pull moves the trigger without its button
        {4, 32767, 8, 255, 0x100, true},
        {4, 0, 8, 0, 0x100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        axis(c.axis, c.raw);
        const auto r = Read();
        EXPECT_EQ(r[c.byte], c.expected);
        if (c.bit) {
            u32 buttons;
            std::memcpy(&buttons, r.data(), 4);
            EXPECT_EQ((buttons & c.bit) != 0, c.pressed);
        }
    }
    Input::DebugVirtualGamepadId = 0;
}

TEST_F(PadBindings, TouchpadMouseModeTakesTheMouseButtons) {
    // Circle is the control: its press proves that the file was loaded and that mouse buttons
    // still reach the bindings, so the missing cross is due to the mode.
    dir.Write("input_config/global.ini", "cross = leftbutton\ncircle = middlebutton\n");
    Input::LoadBindings("CUSA09001");
    Input::MouseMode = Input::kMouseToTouchpad;
    for (u8 b : {SDL_BUTTON_LEFT, SDL_BUTTON_MIDDLE}) {
        SDL_Event e;
        std::memset(&e, 0, sizeof(e));
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.button = b;
        e.button.state = SDL_PRESSED;
        Input::RouteInputEvent(e);
    }
    EXPECT_EQ(Buttons() & 0x4000, 0u) << "the left button drives the touchpad";
    EXPECT_EQ(Buttons() & 0x2000, 0x2000u);
}

// An ignored value is not stored, so the order of the rows matters. 11 is one away from 10 and is
// dropped; 12 is then compared with 10, not 11, and counts. A slow drift therefore still gets
// through.
TEST_F(PadBindings, GamepadAxisChangesOfOneAreIgnored) {
    struct Case {
        s8 value;
        bool changed;
    } cases[] = {{10, true}, {11, false}, {12, true}, {12, false}, {-5, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(Input::UpdatePressedInputs({Input::InputType::Axis, 0, 1, 1, c.value}), c.changed) << int(c.value);
    }
}

} // namespace
