#include <atomic>
#include <cmath>
#include <vector>
#include <gtest/gtest.h>

#include "input/controller.h"
#include "orbis/internals/user_service/user_service.h"
#include "support/log_capture.h"

namespace {

using namespace Input;

std::atomic<u64> g_now{0};
u64 TestClock() { return g_now.load(); }

class Controller : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1'000'000;
        SetClockForTest(&TestClock);
        // As start-up does: the first scan logs the user in through the user service.
        SetControllerConfig({nullptr, &Libraries::UserService::PushLoginOnce});
        GameControllers::Instance().ResetForTest();
        Libraries::UserService::ResetForTest();
    }
    void TearDown() override {
        SetClockForTest(nullptr);
        GameControllers::Instance().ResetForTest();
        Libraries::UserService::ResetForTest();
    }

    static std::vector<PadState> Drain(GameController& c) {
        std::scoped_lock lock{c.mutex};
        std::vector<PadState> out;
        PadState s;
        while (c.TakeOldest(s)) {
            out.push_back(s);
        }
        return out;
    }
    static PadState Newest(GameController& c) {
        const auto all = Drain(c);
        EXPECT_FALSE(all.empty());
        return all.empty() ? PadState{} : all.back();
    }
    static void PushAt(GameController& c, u64 time) {
        g_now = time;
        std::scoped_lock lock{c.mutex};
        c.PushState(0);
    }
};

TEST_F(Controller, RingKeepsTheNewest64States) {
    GameController c;
    {
        std::scoped_lock lock{c.mutex};
        EXPECT_EQ(c.RingCount(), 0u);
        PadState s;
        EXPECT_FALSE(c.TakeOldest(s));
    }
    for (u64 k = 1; k <= 65; ++k) {
        g_now = 1000 * k;
        c.SetButton(0x4000, k % 2 == 1);
    }
    const auto states = Drain(c);
    ASSERT_EQ(states.size(), 64u);
    EXPECT_EQ(states.front().time, 2000u); // the first push was overwritten
    EXPECT_EQ(states.front().buttons, 0u);
    EXPECT_EQ(states.back().time, 65000u);
    EXPECT_EQ(states.back().buttons, 0x4000u);
}

// A key-driven stick glides from its old value to the new one over 33 ms and snaps once it is
// within 15 of the target; a gamepad stick jumps at once.
TEST_F(Controller, StickSmoothing) {
    struct Case {
        bool smooth;
        u64 after_us;
        s32 shown;
    } cases[] = {
        {true, 0, 128},     {true, 16'500, 64}, {true, 30'000, 11}, {true, 33'000, 0},
        {true, 90'000, 0},  {false, 0, 0},      {false, 16'500, 0},
    };
    for (const Case& c : cases) {
        GameController pad;
        const u64 t0 = 5'000'000;
        g_now = t0;
        pad.SetAxis(0, 0, c.smooth);
        if (c.after_us != 0) {
            PushAt(pad, t0 + c.after_us);
        }
        EXPECT_EQ(Newest(pad).smoothed_axes[0], c.shown) << c.smooth << " after " << c.after_us;
    }
    // Once a push has shown a value within 15 of the target, the next one shows the target.
    GameController pad;
    g_now = 5'000'000;
    pad.SetAxis(1, 0, true);
    PushAt(pad, 5'030'000);
    PushAt(pad, 5'030'001);
    const auto states = Drain(pad);
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[1].smoothed_axes[1], 11);
    EXPECT_EQ(states[2].smoothed_axes[1], 0);
}

TEST_F(Controller, TriggersPressTheirButtons) {
    GameController c;
    c.SetAxis(4, 40, false);
    EXPECT_EQ(Newest(c).buttons, 0x100u);
    c.SetAxis(5, 1, false);
    EXPECT_EQ(Newest(c).buttons, 0x300u);
    c.SetAxis(4, 0, false);
    EXPECT_EQ(Newest(c).buttons, 0x200u);
    c.SetAxis(6, 200, false); // no such axis
    std::scoped_lock lock{c.mutex};
    EXPECT_EQ(c.RingCount(), 0u);
}

TEST_F(Controller, TouchPositionsIdsAndDuration) {
    GameController c;
    g_now = 2'000'000;
    c.SetTouchpadState(0, true, 1.0f, 1.0f, false);
    g_now = 2'000'500;
    c.SetTouchpadState(1, true, 0.5f, 0.25f, false);
    c.SetTouchpadState(2, true, 0.5f, 0.5f, false); // ignored
    auto states = Drain(c);
    ASSERT_EQ(states.size(), 2u);
    const PadState& s = states.back();
    EXPECT_EQ(s.touch[0].x, 1920);
    EXPECT_EQ(s.touch[0].y, 941);
    EXPECT_EQ(s.touch[0].id, 1);
    EXPECT_EQ(s.touch[1].x, 960);
    EXPECT_EQ(s.touch[1].y, 235);
    EXPECT_EQ(s.touch[1].id, 2);
    EXPECT_EQ(s.touch_time, 500u); // since the first finger went down
    c.SetTouchpadState(0, false, 1.0f, 1.0f, false);
    EXPECT_EQ(Newest(c).touch_time, 500u); // the second finger is still down
    c.SetTouchpadState(1, false, 0.5f, 0.25f, false);
    EXPECT_EQ(Newest(c).touch_time, 0u);

    // Ids run from 1 to 127 and start again at 1; a moving finger keeps its id.
    GameController ids;
    for (int k = 1; k <= 127; ++k) {
        ids.SetTouchpadState(0, true, 0.1f, 0.1f, false);
        ids.SetTouchpadState(0, true, 0.2f, 0.1f, false);
        EXPECT_EQ(Newest(ids).touch[0].id, k);
        ids.SetTouchpadState(0, false, 0.2f, 0.1f, false);
    }
    ids.SetTouchpadState(0, true, 0.1f, 0.1f, false);
    EXPECT_EQ(Newest(ids).touch[0].id, 1);
}

// A key-driven touch released after 10 ms: the states the game reads keep it down for 50 ms when
// dodge is on (the ring then carries the overrides); with dodge off the ring shows the release at
// once and only the current-state read keeps the held touch.
TEST_F(Controller, KeyDrivenTouchIsHeldBriefly) {
    for (const bool dodge : {true, false}) {
        GameController c;
        c.SetDodgeEnabled(dodge);
        Drain(c);
        const u64 t0 = 3'000'000;
        g_now = t0;
        c.SetTouchpadState(0, true, 0.75f, 0.5f, true);
        g_now = t0 + 10'000;
        c.SetTouchpadState(0, false, 0.75f, 0.5f, true);
        PushAt(c, t0 + 59'999);
        PushAt(c, t0 + 60'000);
        const auto states = Drain(c);
        ASSERT_EQ(states.size(), 4u);
        EXPECT_EQ(states[1].touch[0].down, dodge ? 1 : 0) << dodge;
        EXPECT_EQ(states[2].touch[0].down, dodge ? 1 : 0) << dodge;
        EXPECT_EQ(states[2].touch[0].x, 1440);
        EXPECT_EQ(states[3].touch[0].down, 0) << dodge;
        std::scoped_lock lock{c.mutex};
        EXPECT_EQ(c.GetState(t0 + 59'999).touch[0].down, 1) << dodge;
        EXPECT_EQ(c.GetState(t0 + 60'000).touch[0].down, 0) << dodge;
    }
    // A touch the player lifts from a real touchpad is not held.
    GameController c;
    c.SetTouchpadState(0, true, 0.75f, 0.5f, false);
    c.SetTouchpadState(0, false, 0.75f, 0.5f, false);
    std::scoped_lock lock{c.mutex};
    EXPECT_EQ(c.GetState(Now()).touch[0].down, 0);
}

TEST_F(Controller, DodgeStickFollowsTheLeftStick) {
    struct Case {
        s32 lx, ly;
        s32 rx, ry;
    } cases[] = {{128, 128, 128, 255}, {255, 128, 255, 128}, {0, 128, 0, 128},
                 {128, 0, 128, 0},     {160, 128, 128, 255}, {200, 164, 255, 192}};
    for (const Case& k : cases) {
        GameController c;
        c.SetDodgeEnabled(true);
        c.SetAxis(0, k.lx, false);
        c.SetAxis(1, k.ly, false);
        const u64 t0 = 4'000'000;
        {
            g_now = t0;
            std::scoped_lock lock{c.mutex};
            c.dodge_held = 1;
            c.dodge_until = t0 + 80'000;
            c.PushState(t0);
        }
        {
            // A short tap: released after 10 ms, the dodge stick still shows for 80 ms.
            g_now = t0 + 10'000;
            std::scoped_lock lock{c.mutex};
            c.dodge_held = 0;
            c.PushState(0);
        }
        PushAt(c, t0 + 79'999);
        PushAt(c, t0 + 80'000);
        const auto states = Drain(c);
        ASSERT_GE(states.size(), 4u);
        const std::size_t n = states.size();
        for (std::size_t i = n - 4; i < n - 1; ++i) {
            EXPECT_EQ(states[i].smoothed_axes[2], k.rx) << k.lx << "," << k.ly << " state " << i;
            EXPECT_EQ(states[i].smoothed_axes[3], k.ry) << k.lx << "," << k.ly << " state " << i;
        }
        EXPECT_EQ(states[n - 1].smoothed_axes[2], 128);
        EXPECT_EQ(states[n - 1].smoothed_axes[3], 128);
    }
}

TEST_F(Controller, OrientationIntegratesTheGyroscope) {
    GameController c;
    {
        std::scoped_lock lock{c.mutex};
        c.raw_gyro[2] = 2.0f; // rad/s about z
        c.raw_acceleration[0] = 1.5f;
    }
    PushAt(c, 10'000'000); // the first step only starts the clock
    PushAt(c, 10'100'000);
    PadState s = Newest(c);
    // q = normalise((0, 0, 0, 1) + dt/2 * (0, 0, 0, 1) * (0, 0, wz, 0)) = normalise(0, 0, 0.1, 1)
    const float z = 0.1f / std::sqrt(1.01f);
    const float w = 1.0f / std::sqrt(1.01f);
    EXPECT_NEAR(s.orientation[0], 0.0f, 1e-6f);
    EXPECT_NEAR(s.orientation[1], 0.0f, 1e-6f);
    EXPECT_NEAR(s.orientation[2], z, 1e-6f);
    EXPECT_NEAR(s.orientation[3], w, 1e-6f);
    EXPECT_EQ(s.angular_velocity[2], 2.0f);
    EXPECT_EQ(s.acceleration[0], 1.5f);
    EXPECT_EQ(s.acceleration[1], 9.81f);
    // A gap of more than a second leaves the orientation alone.
    PushAt(c, 11'100'001);
    s = Newest(c);
    EXPECT_NEAR(s.orientation[2], z, 1e-6f);
    EXPECT_NEAR(s.orientation[3], w, 1e-6f);
}

TEST_F(Controller, ConnectionCountAndDodgeSwitch) {
    GameController c;
    EXPECT_EQ(c.state.connected, 0);
    c.SetGamepad(nullptr);
    c.SetGamepad(nullptr);
    PadState s = Newest(c);
    EXPECT_EQ(s.connected, 1);
    EXPECT_EQ(s.connected_count, 1);
    {
        std::scoped_lock lock{c.mutex};
        c.state.connected = 0;
        c.state.connected_count = 255;
    }
    c.SetGamepad(nullptr);
    EXPECT_EQ(Newest(c).connected_count, 1); // counting never goes back to 0

    // Switching dodge empties the ring and pushes one state; the same value changes nothing.
    c.SetButton(0x10, true);
    c.SetDodgeEnabled(true);
    {
        std::scoped_lock lock{c.mutex};
        EXPECT_EQ(c.RingCount(), 1u);
    }
    c.SetDodgeEnabled(true);
    std::scoped_lock lock{c.mutex};
    EXPECT_EQ(c.RingCount(), 1u);
}

// No gamepad at start: controller 0 is connected for keyboard and mouse, owned by the local user,
// who is logged in once.
TEST_F(Controller, FirstScanWithoutGamepads) {
    GameControllers& set = GameControllers::Instance();
    TestSupport::LogCapture log(Common::Log::Level::Info);
    set.RescanGamepads();
    set.RescanGamepads();
    EXPECT_NE(log.Take().find("Orbis Input [2]: 0 controllers are currently connected"), std::string::npos);
    GameController& first = *set[0];
    EXPECT_EQ(first.user_id, 1000);
    EXPECT_EQ(first.state.connected, 1);
    EXPECT_EQ(first.state.connected_count, 1);
    EXPECT_EQ(set[4]->state.connected, 0);
    Libraries::UserService::OrbisUserServiceEvent event;
    ASSERT_EQ(Libraries::UserService::sceUserServiceGetEvent(&event), 0);
    EXPECT_EQ(event.user_id, 1000);
    EXPECT_EQ(Libraries::UserService::sceUserServiceGetEvent(&event),
              Libraries::UserService::ORBIS_USER_SERVICE_ERROR_NO_EVENT);
    EXPECT_EQ(set.GetGamepadIndexFromJoystickId(1), -1);
}

// Without a gamepad the rumble tick sends nothing but still pushes a fresh state.
TEST_F(Controller, RumbleTickWithoutGamepad) {
    GameController c;
    c.vibration_levels = 0xFFFF;
    g_now = 7'000'000;
    EXPECT_EQ(RumbleRefresh(&c, 3, 4), 4u);
    EXPECT_EQ(c.last_rumble, 0u);
    EXPECT_EQ(Newest(c).time, 7'000'000u);
}

} // namespace
