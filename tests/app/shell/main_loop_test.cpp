// The main window on SDL's dummy driver and pushed events through the main loop.
#include <cstring>
#include <SDL2/SDL.h>
#include <functional>
#include <imgui.h>
#include <vector>

#include "app/settings/settings.h"
#include "app/shell/main_loop.h"
#include "app/shell/main_window.h"
#include "input/bindings.h"
#include "input/input_events.h"
#include "orbis/internals/audio_out/audio_out.h"
#include "orbis/internals/pad/pad_fixture.h"
#include "support/temp_dir.h"
#include "ui/overlay.h"

namespace {

using namespace PadTest;

// Sees every event before the loop routes it.
class Watcher final : public Zeph::OverlayScreens {
public:
    std::function<void(const SDL_Event&)> on_event;
    bool Consume(const SDL_Event& event) override {
        if (on_event) {
            on_event(event);
        }
        return false;
    }
};

SDL_Event Blank(u32 type) {
    SDL_Event e;
    std::memset(&e, 0, sizeof(e));
    e.type = type;
    return e;
}

class MainLoop : public PadLibrary {
protected:
    void SetUp() override {
        PadLibrary::SetUp();
        Zeph::Settings settings;
        settings.display_mode = 0;
        Zeph::CreateMainWindow(settings, false, {false, dir.path() / "no-fonts"});
        Input::ResetBindingsForTest();
        Input::ConfigureBindings({dir.path(), true, "CUSA09001", nullptr});
        FirstScan();
        handle = OpenStandardPort();
        Input::LoadBindings("CUSA09001");
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override {
        Input::ResetBindingsForTest();
        Input::ConfigureBindings({});
        PadLibrary::TearDown();
    }
    u32 Buttons() {
        std::array<u8, 120> r{};
        EXPECT_EQ(read(handle, r.data(), 1), 1);
        u32 b;
        std::memcpy(&b, r.data(), 4);
        return b;
    }
    TestSupport::TempDir dir;
    s32 handle = 0;
};

TEST_F(MainLoop, WindowedWindowFitsTheDisplayAndRegistersTheUserEvents) {
    // The dummy display is 1024 x 768: the 1920 x 1080 row shrinks to its width.
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(Zeph::MainWindow, &w, &h);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 576);
    EXPECT_STREQ(SDL_GetWindowTitle(Zeph::MainWindow), "Pale Oath Saga Remastered");
    EXPECT_NE(SDL_GetWindowFlags(Zeph::MainWindow) & SDL_WINDOW_RESIZABLE, 0u);
    struct Case {
        u32 type, expected;
    } cases[] = {{Zeph::RestartEvent, 0x8010},
                 {Zeph::SaveImportTriggerEvent, 0x8011},
                 {Zeph::SaveImportRequestEvent, 0x8012},
                 {Zeph::FatalErrorEvent, 0x8013}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.type, c.expected);
    }
    EXPECT_FLOAT_EQ(Zeph::Overlay::CanvasAspect, 1920.0f / 1080.0f);
    EXPECT_EQ(Zeph::SplashState.load(), 2);
    // Without the system fonts the body fonts fall back to the library's own, one handle for both.
    ASSERT_NE(Zeph::UiFonts.body, nullptr);
    EXPECT_EQ(Zeph::UiFonts.body_semibold, Zeph::UiFonts.body);
    EXPECT_NE(Zeph::UiFonts.title, nullptr);
    EXPECT_NE(Zeph::UiFonts.display, nullptr);
}

TEST_F(MainLoop, WheelNotchPressesThenReleasesAfterItsHold) {
    dir.Write("input_config/global.ini", "cross = mousewheelup\n");
    Input::LoadBindings("CUSA09001");
    SDL_Event wheel = Blank(SDL_MOUSEWHEEL);
    wheel.wheel.y = 1;
    wheel.wheel.preciseY = 1.0f;
    ASSERT_EQ(SDL_PushEvent(&wheel), 1);
    Watcher watcher;
    std::vector<u32> pressed_at; // button bits seen as each event arrives
    u32 start = SDL_GetTicks();
    u32 release_after = 0;
    watcher.on_event = [&](const SDL_Event& e) {
        if (e.type == SDL_MOUSEWHEEL) {
            start = SDL_GetTicks();
        } else if (e.type == Input::kWheelReleaseEvent) {
            release_after = SDL_GetTicks() - start;
            pressed_at.push_back(Buttons() & 0x4000);
            SDL_Event quit = Blank(SDL_QUIT);
            SDL_PushEvent(&quit);
        }
    };
    EXPECT_EQ(Zeph::RunMainLoop(watcher), 0);
    ASSERT_EQ(pressed_at.size(), 1u);
    EXPECT_EQ(pressed_at[0], 0x4000u) << "held until the release is routed";
    EXPECT_GE(release_after, Input::kWheelHoldMs);
    EXPECT_EQ(Buttons() & 0x4000, 0u);
}

TEST_F(MainLoop, FocusLossMutesOnlyWithTheBackgroundSwitch) {
    struct Case {
        bool mute_in_background;
        bool muted;
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        Libraries::AudioOut::SetMuteInBackground(c.mute_in_background);
        Libraries::AudioOut::SetWindowFocus(true);
        SDL_Event lost = Blank(SDL_WINDOWEVENT);
        lost.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
        lost.window.windowID = SDL_GetWindowID(Zeph::MainWindow);
        SDL_Event quit = Blank(SDL_QUIT);
        ASSERT_EQ(SDL_PushEvent(&lost), 1);
        ASSERT_EQ(SDL_PushEvent(&quit), 1);
        Watcher watcher;
        EXPECT_EQ(Zeph::RunMainLoop(watcher), 0);
        EXPECT_EQ(Libraries::AudioOut::IsBackgroundMuted(), c.muted) << c.mute_in_background;
    }
    Libraries::AudioOut::SetMuteInBackground(false);
}

TEST_F(MainLoop, AddedControllerReachesThePadLayer) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
    desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    desc.name = "Wireless Controller";
    ASSERT_EQ(First().gamepad, nullptr);
    const int device = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(device, 0) << SDL_GetError();
    Watcher watcher;
    bool added = false;
    watcher.on_event = [&](const SDL_Event& e) {
        if (e.type == SDL_CONTROLLERDEVICEADDED && !added) {
            added = true;
            SDL_Event quit = Blank(SDL_QUIT);
            SDL_PushEvent(&quit);
        }
    };
    // The dummy driver's wait does not time out by itself without the cursor deadline.
    SDL_AddTimer(5000, [](Uint32, void*) -> Uint32 {
        SDL_Event quit = Blank(SDL_QUIT);
        SDL_PushEvent(&quit);
        return 0;
    }, nullptr);
    EXPECT_EQ(Zeph::RunMainLoop(watcher), 0);
    EXPECT_TRUE(added);
    {
        std::scoped_lock lock{First().mutex};
        EXPECT_NE(First().gamepad, nullptr);
    }
    EXPECT_EQ(SDL_JoystickDetachVirtual(device), 0) << SDL_GetError();
}

TEST_F(MainLoop, QuitEndsTheLoopWithTheNormalExit) {
    struct Case {
        u32 type;
        int exit_code;
    } cases[] = {{SDL_QUIT, 0}, {Input::kQuitEvent, 0}, {Zeph::FatalErrorEvent, 1}};
    for (const Case& c : cases) {
        SDL_Event e = Blank(c.type);
        ASSERT_EQ(SDL_PushEvent(&e), 1);
        Watcher watcher;
        EXPECT_EQ(Zeph::RunMainLoop(watcher), c.exit_code) << std::hex << c.type;
    }
}

TEST(MainLoopWait, SleepsUnlessTheCursorOrTheOverlayNeedsIt) {
    struct Case {
        bool away, hidden;
        u32 elapsed;
        bool busy;
        s32 timeout;
    } cases[] = {
        {true, false, 0, false, -1},    {false, true, 0, false, -1},  {false, false, 1000, false, 2000},
        {false, false, 5000, false, 0}, {true, false, 0, true, 16},   {false, false, 1000, true, 16},
        {false, false, 2990, true, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Zeph::LoopWaitTimeout(c.away, c.hidden, c.elapsed, c.busy), c.timeout)
            << c.away << c.hidden << " " << c.elapsed << " " << c.busy;
    }
}

} // namespace
