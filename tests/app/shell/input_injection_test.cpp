// Injected input: the tool's calls come from a thread of their own while the test's thread plays
// the main loop, running the jobs and keeping every other event for the test to read.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "app/shell/input_injection.h"
#include "app/shell/main_thread_jobs.h"

namespace {

namespace Inject = Zeph::InputInjection;

// Exercises the injected key and pad calls end to end against a real SDL event queue and virtual
// gamepad. Each call goes through Call, which runs it on a second thread while the test's thread
// serves the jobs it posts and stores the remaining events for later checks. The window id is
// process-wide state: zero makes the calls answer that they are not ready, so tests that need a
// window store 77 first. A null answer means success, any text is an error.
class Injection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        // Events left over from SDL's start or an earlier test would otherwise be collected as if
        // a call had caused them.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        Zeph::MainThread::Adopt();
    }
    void TearDown() override {
        // The id outlives the fixture, and a test that expects no window would fail if 77 stayed
        // behind.
        Zeph::GameWindowId.store(0);
        Zeph::MainThread::Close();
    }

    // The tool's call on its own thread; the answer copied before the thread's buffer goes.
    std::string Call(const std::function<const char*()>& call, bool* null = nullptr) {
        std::atomic<bool> done{false};
        std::string text;
        bool wasNull = false;
        std::thread tool([&] {
            const char* answer = call();
            wasNull = answer == nullptr;
            text = answer != nullptr ? answer : "";
            // Set last, after the answer is copied, as the loop below stops serving jobs once it
            // sees this.
            done.store(true);
        });
        // Joining at once would leave the call's job with no thread to run it. The 5 ms limit lets
        // the loop notice the end of a call that posts no event.
        while (!done.load()) {
            SDL_Event event;
            if (SDL_WaitEventTimeout(&event, 5) == 1 && !Zeph::MainThread::RunJob(event)) {
                events.push_back(event);
            }
        }
        // The thread writes to this function's locals by reference, so it must end before they are
        // read and go out of scope.
        tool.join();
        if (null != nullptr) {
            *null = wasNull;
        }
        return text;
    }
    std::vector<SDL_Event> KeyEvents() {
        std::vector<SDL_Event> keys;
        for (const SDL_Event& e : events) {
            if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) {
                keys.push_back(e);
            }
        }
        return keys;
    }

    // Grows over all the calls of one test, in order of arrival; gtest builds a new fixture for
    // each test.
    std::vector<SDL_Event> events;
};

TEST_F(Injection, NothingWithoutAGameWindow) {
    EXPECT_EQ(zeph_input_window(), 0u);
    EXPECT_EQ(Call([] { return zeph_input_key("Space", 1); }), Inject::kNotReady);
    EXPECT_EQ(Call([] { return zeph_input_pad(0, 0, 0); }), Inject::kNotReady);
    EXPECT_TRUE(events.empty());
    // On the main thread itself the window's end is told apart.
    char error[256] = {};
    Inject::InjectKey("Space", 1, error);
    EXPECT_STREQ(error, "the SDL game window closed");
}

TEST_F(Injection, KeysReachTheGameWindowAsEvents) {
    Zeph::GameWindowId.store(77);
    EXPECT_EQ(zeph_input_window(), 77u);
    bool null = false;
    EXPECT_EQ(Call([] { return zeph_input_key("Space", -1); }, &null), "");
    EXPECT_TRUE(null) << "a name looked up, nothing sent";
    EXPECT_TRUE(KeyEvents().empty());

    // SDL's own wording is fetched first, so the test checks that it is passed on without fixing
    // the text.
    SDL_GetScancodeFromName("NoSuchKey");
    const std::string sdlText = SDL_GetError();
    ASSERT_FALSE(sdlText.empty());
    EXPECT_EQ(Call([] { return zeph_input_key("NoSuchKey", 1); }), sdlText);
    EXPECT_FALSE(Call([] { return zeph_input_key(nullptr, 1); }).empty());

    EXPECT_EQ(Call([] { return zeph_input_key("F9", 1); }, &null), "");
    EXPECT_TRUE(null);
    Call([] { return zeph_input_key("F9", 0); });
    // Every event the jobs pushed is queued by now. Not SDL_PollEvent: a poll ends at the marker
    // of an earlier pump, which may lie ahead of the last event.
    SDL_Event e;
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
        events.push_back(e);
    }
    // Call stops as soon as the answer is in, so the release may still have been queued; hence the
    // draining before this count.
    const std::vector<SDL_Event> keys = KeyEvents();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].type, SDL_KEYDOWN);
    EXPECT_EQ(keys[1].type, SDL_KEYUP);
    for (const SDL_Event& k : keys) {
        EXPECT_EQ(k.key.windowID, 77u);
        EXPECT_EQ(k.key.keysym.scancode, SDL_SCANCODE_F9);
        EXPECT_EQ(k.key.keysym.sym, SDLK_F9);
        EXPECT_EQ(k.key.repeat, 0);
    }
    EXPECT_EQ(keys[0].key.state, SDL_PRESSED);
}

int ZephscopeDevices() {
    int n = 0;
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        const char* name = SDL_JoystickNameForIndex(i);
        n += name != nullptr && std::strcmp(name, "zephscope") == 0 ? 1 : 0;
    }
    return n;
}

TEST_F(Injection, ThePadIsMadeOnceAndTakesTheWholeState) {
    Zeph::GameWindowId.store(77);
    // Starts from an unset hint, then later from "0": the pad call must leave the hint as it found
    // it in both cases.
    SDL_ResetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS);
    bool null = false;
    EXPECT_EQ(Call([] { return zeph_input_pad(0, 0x80808080, 3); }, &null), "");
    ASSERT_TRUE(null);
    const s32 id = Inject::VirtualPadId();
    ASSERT_GE(id, 0);
    EXPECT_EQ(ZephscopeDevices(), 1);
    EXPECT_EQ(SDL_GetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS), nullptr) << "an unset hint stays unset";
    SDL_GameController* pad = SDL_GameControllerFromInstanceID(id);
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX), 0);
    EXPECT_EQ(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY), 0);
    EXPECT_EQ(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT), 32767);
    EXPECT_EQ(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT), 32767);

    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "0");
    // Bit n presses joystick button n. Bit 21 has no game controller button here, so it is read
    // back through the joystick.
    const u32 buttons = (1u << SDL_CONTROLLER_BUTTON_A) | (1u << 21);
    // The stick bytes run from the lowest up: 0x80 centres left X, 0x00 puts left Y at -32768,
    // 0xFF puts right X at 32512. Trigger bits 1 instead of 3 release the right trigger, as each
    // call replaces the whole state.
    EXPECT_EQ(Call([=] { return zeph_input_pad(buttons, 0x00FF0080, 1); }), "");
    EXPECT_EQ(Inject::VirtualPadId(), id) << "the second call reuses the pad";
    EXPECT_EQ(ZephscopeDevices(), 1);
    EXPECT_STREQ(SDL_GetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS), "0");
    // SDL refuses a normal-priority change over a hint set with a higher priority, so this fails
    // if the pad call restored the hint that way.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    EXPECT_STREQ(SDL_GetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS), "1") << "an ordinary change is taken after it";
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "0");
    EXPECT_EQ(SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_A), 1);
    EXPECT_EQ(SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_B), 0);
    EXPECT_EQ(SDL_JoystickGetButton(SDL_GameControllerGetJoystick(pad), 21), 1) << "a joystick-only button";
    EXPECT_EQ(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX), 0);
    EXPECT_EQ(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY), -32768);
    EXPECT_EQ(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX), 32512);
    EXPECT_EQ(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT), 0);

    // After the loop ends the tool is told so, without SDL being touched.
    Zeph::GameWindowId.store(0);
    EXPECT_EQ(Call([] { return zeph_input_pad(0, 0, 0); }), Inject::kNotReady);
}

// The three points fit (byte - 128) * 256: 255 gives 127 * 256 = 32512, short of 32767, while 0
// reaches the full -32768.
TEST(StickAxes, BytesMapOntoTheSignedRange) {
    EXPECT_EQ(Inject::StickAxis(0), -32768);
    EXPECT_EQ(Inject::StickAxis(128), 0);
    EXPECT_EQ(Inject::StickAxis(255), 32512);
}

} // namespace
