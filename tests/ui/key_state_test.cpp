/*
 * Feeds made-up SDL events to the UI's key state and checks what a screen would read from it.
 * Events are gathered by OnSdlEvent and turned into presses, holds and click counts by the next
 * BeginFrame, so each check follows that order. The state lives outside the fixture, hence the
 * Reset before every test and every table case. The last test covers the table of key labels.
 */
#include <vector>

#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>

#include "input/input_names.h"
#include "support/ui_keys.h"
#include "ui/key_labels.h"
#include "ui/key_state.h"

namespace {

using namespace Zeph::UiInput;
using TestSupport::KeyEvent;

class KeyState : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        Reset();
    }
    void TearDown() override { ImGui::DestroyContext(); }
};

TEST_F(KeyState, PressesRepeatsAndOwners) {
    constexpr float dt = 1.0f / 60.0f;
    const u32 list = OwnerId("##ListNavigation");
    const u32 other = OwnerId("other");
    struct Case {
        const char* name;
        bool down_while_closed; // the key went down while no screen was up
        int frames;             // frames held after the press
        bool claim;             // claimed by the list's owner each frame
        bool repeat;
        // In the repeat case the press itself counts once, then the repeats at 0.275, 0.325,
        // 0.375, 0.425 and 0.475 s make five more; the next, at 0.525 s, falls outside the 30
        // frames.
        int expected_presses;   // as seen by `other`
    } cases[] = {
        {"held before the screen opened", true, 30, false, false, 0},
        {"a press counts one frame", false, 30, false, false, 1},
        {"repeat after the delay", false, 30, false, true, 1 + 5},
        {"claimed by another owner", false, 30, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        OnSdlEvent(KeyEvent(SDL_SCANCODE_RETURN, true), !c.down_while_closed);
        int presses = 0;
        for (int f = 0; f < c.frames; ++f) {
            BeginFrame(dt);
            // The claim is renewed after BeginFrame and before the other owner asks. The list then
            // sees the press in frame 0, and `other` sees neither the press nor the key as down.
            if (c.claim) {
                Claim(Key::Enter, list);
                EXPECT_EQ(Pressed(Key::Enter, false, list), f == 0);
            }
            presses += Pressed(Key::Enter, c.repeat, other) ? 1 : 0;
            // A key that went down while no screen was up still reads as down here, though it gave
            // no press.
            EXPECT_EQ(Down(Key::Enter, other), !c.claim);
        }
        // 30 frames are 0.5 s: repeats at 0.275 s and then every 0.05 s.
        EXPECT_EQ(presses, c.expected_presses);
        OnSdlEvent(KeyEvent(SDL_SCANCODE_RETURN, false), true);
        BeginFrame(dt);
        EXPECT_FALSE(Down(Key::Enter));
    }
}

TEST_F(KeyState, PadButtonsTriggersAndQuickTaps) {
    OnSdlEvent(TestSupport::PadButtonEvent(SDL_CONTROLLER_BUTTON_A, true), true);
    // Down and up both arrive before BeginFrame: the press must be remembered although the button
    // is up again by then.
    OnSdlEvent(TestSupport::PadButtonEvent(SDL_CONTROLLER_BUTTON_A, false), true);
    SDL_Event trigger{};
    trigger.type = SDL_CONTROLLERAXISMOTION;
    trigger.caxis.axis = SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
    // One below the threshold leaves the trigger up; the threshold itself, sent further down, is a
    // press.
    trigger.caxis.value = kTriggerThreshold - 1;
    OnSdlEvent(trigger, true);
    BeginFrame(0.016f);
    EXPECT_TRUE(Pressed(Key::GamepadFaceDown)) << "a tap inside one frame still counts";
    EXPECT_FALSE(Down(Key::GamepadFaceDown));
    EXPECT_FALSE(Down(Key::GamepadR2));
    trigger.caxis.value = kTriggerThreshold;
    OnSdlEvent(trigger, true);
    BeginFrame(0.016f);
    EXPECT_TRUE(Pressed(Key::GamepadR2));
    EXPECT_FALSE(Pressed(Key::GamepadFaceDown));
}

TEST_F(KeyState, ClicksCountTheRunOfTheFramesPress) {
    using TestSupport::MouseButtonEvent;
    struct Case {
        const char* name;
        // The first press in the frame sets the count, so {1, 2} gives 1. A count of 0 is read as
        // 1, which keeps 0 free to mean no press.
        std::vector<u8> presses; // SDL's click counts, all before one frame
        u8 clicks;
    } cases[] = {
        {"no press", {}, 0},
        {"a single click", {1}, 1},
        {"the second of a double-click", {2}, 2},
        {"a whole double-click inside one frame starts a run", {1, 2}, 1},
        {"an event without a count is a single click", {0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        for (const u8 clicks : c.presses) {
            OnSdlEvent(MouseButtonEvent(SDL_BUTTON_LEFT, true, 0, 0, clicks), true);
            OnSdlEvent(MouseButtonEvent(SDL_BUTTON_LEFT, false, 0, 0, clicks), true);
        }
        BeginFrame(0.016f);
        EXPECT_EQ(Clicks(Key::MouseLeft), c.clicks);
        BeginFrame(0.016f);
        EXPECT_EQ(Clicks(Key::MouseLeft), 0) << "only in the frame of the press";
    }
}

TEST(KeyLabels, TableAndLookups) {
    const auto table = Zeph::ControlsUi::KeyLabelTable();
    ASSERT_EQ(table.size(), 106u);
    EXPECT_EQ(table[26].name, "0");
    EXPECT_EQ(table[27].name, "kp0");
    // Every name in the table must be one the input parser knows. The lookups below are
    // case-sensitive, so "a" has a label and "A" gives an empty one.
    for (const auto& entry : table) {
        EXPECT_TRUE(Input::FindKeyName(entry.name).has_value()) << entry.name;
    }
    struct Case {
        const char* name;
        const char* label;
    } cases[] = {
        {"a", "A"}, {"kp7", "NUM 7"}, {"f12", "F12"}, {"pgdown", "PAGE DOWN"}, {"sidebuttonback", "MOUSE 4"},
        {"A", ""}, {"escape", ""}, {"sidebuttonforward", ""}, {"mousewheelup", ""}, {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Zeph::ControlsUi::KeyLabel(c.name), c.label) << c.name;
    }
}

} // namespace
