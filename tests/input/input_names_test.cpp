/*
 * Checks the lookups that turn the words of an input binding into numeric codes, and the step from
 * a gamepad code to the button bit of the pad. Three of the tests walk a table of literal pairs
 * and print the failing row's name or code; the other calls the lookups one by one and also covers
 * words that must not be found. SDL's constants are the expected values wherever SDL has one, and
 * bare numbers stand for the rest. The tests share no state, so they can run in any order.
 */
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "input/input_names.h"

namespace {

using namespace Input;

// Keycodes are SDL's: SDL's own constants are the reference.
TEST(InputNames, KeyNamesAreSdlKeycodes) {
    // Keys, mouse buttons and wheel directions come from one lookup, so their codes share one
    // number space. Two words may give the same code, as lwin and lmeta do. The word "unmapped" is
    // itself found and has a code of its own, which makes it different from a miss.
    struct Case {
        const char* name;
        u32 code;
    } cases[] = {
        {"a", SDLK_a},          {"z", SDLK_z},           {"0", SDLK_0},           {"9", SDLK_9},
        {"f1", SDLK_F1},        {"f12", SDLK_F12},       {"grave", SDLK_BACKQUOTE}, {"caret", SDLK_CARET},
        {"lbracket", SDLK_LEFTBRACKET}, {"question", SDLK_QUESTION}, {"quote", SDLK_QUOTEDBL},
        {"escape", SDLK_ESCAPE}, {"backspace", SDLK_BACKSPACE}, {"delete", SDLK_DELETE}, {"enter", SDLK_RETURN},
        {"space", SDLK_SPACE},  {"printscreen", SDLK_PRINTSCREEN}, {"pausebreak", SDLK_PAUSE},
        {"pgup", SDLK_PAGEUP},  {"end", SDLK_END},       {"pgdown", SDLK_PAGEDOWN}, {"capslock", SDLK_CAPSLOCK},
        {"right", SDLK_RIGHT},  {"up", SDLK_UP},         {"lctrl", SDLK_LCTRL},   {"lwin", SDLK_LGUI},
        {"lmeta", SDLK_LGUI},   {"rwin", SDLK_RGUI},     {"ralt", SDLK_RALT},     {"kp1", SDLK_KP_1},
        {"kp8", SDLK_KP_8},     {"kp0", SDLK_KP_0},      {"kpperiod", SDLK_KP_PERIOD}, {"kpslash", SDLK_KP_DIVIDE},
        {"kpasterisk", SDLK_KP_MULTIPLY}, {"kpenter", SDLK_KP_ENTER}, {"kpequals", SDLK_KP_EQUALS},
        {"kpcomma", SDLK_KP_COMMA}, {"leftbutton", SDL_BUTTON_LEFT}, {"middlebutton", SDL_BUTTON_MIDDLE},
        {"rightbutton", SDL_BUTTON_RIGHT}, {"sidebuttonback", SDL_BUTTON_X1}, {"sidebuttonforward", SDL_BUTTON_X2},
        {"mousewheelup", 0x406}, {"mousewheeldown", 0x407}, {"mousewheelleft", 0x408}, {"mousewheelright", 0x40A},
        {"unmapped", 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindKeyName(c.name), c.code) << c.name;
    }
}

TEST(InputNames, GamepadButtonsAreSdlButtonNumbers) {
    // Synonyms are listed side by side: back and share, rpaddle_high and r4. The touchpad codes 27
    // and 29 lie past SDL's own button numbers, and the mode words have codes far above both,
    // hence the literals.
    struct Case {
        const char* name;
        u32 code;
    } cases[] = {
        {"cross", SDL_CONTROLLER_BUTTON_A},       {"circle", SDL_CONTROLLER_BUTTON_B},
        {"square", SDL_CONTROLLER_BUTTON_X},      {"triangle", SDL_CONTROLLER_BUTTON_Y},
        {"back", SDL_CONTROLLER_BUTTON_BACK},     {"share", SDL_CONTROLLER_BUTTON_BACK},
        {"guide", SDL_CONTROLLER_BUTTON_GUIDE},   {"options", SDL_CONTROLLER_BUTTON_START},
        {"l3", SDL_CONTROLLER_BUTTON_LEFTSTICK},  {"r1", SDL_CONTROLLER_BUTTON_RIGHTSHOULDER},
        {"pad_left", SDL_CONTROLLER_BUTTON_DPAD_LEFT}, {"qam", SDL_CONTROLLER_BUTTON_MISC1},
        {"rpaddle_high", SDL_CONTROLLER_BUTTON_PADDLE1}, {"r4", SDL_CONTROLLER_BUTTON_PADDLE1},
        {"lpaddle_low", SDL_CONTROLLER_BUTTON_PADDLE4}, {"touchpad_left", 27}, {"touchpad_right", 29},
        {"leftjoystick_halfmode", 0x10000}, {"mouse_gyro_roll_mode", 0x400000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindGamepadButtonName(c.name), c.code) << c.name;
    }
}

TEST(InputNames, OutputsAxesAndMisses) {
    EXPECT_EQ(FindSpecialOutputName("hotkey_renderdoc_capture"), 0xF0000009u);
    EXPECT_EQ(FindSpecialOutputName("hotkey_capture_frame"), 0xF0000009u);
    EXPECT_EQ(FindSpecialOutputName("dodge"), 0x800000u);
    EXPECT_EQ(FindSpecialOutputName("hotkey_toggle_friends"), 0xF0000010u);

    const auto minus = FindAxisName("axis_left_x_minus");
    // Fatal on a miss, because the lines below dereference the result.
    ASSERT_TRUE(minus);
    EXPECT_EQ(minus->axis, 0);
    // The value is signed: 0xFF81 as 16 bits is -127, the mirror of the 127 that r2 gives below.
    EXPECT_EQ(static_cast<u16>(minus->value), 0xFF81);
    const auto r2 = FindAxisName("r2");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->axis, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    EXPECT_EQ(r2->value, 127);

    // Names are matched exactly, and each table only knows its own words.
    for (const char* miss : {"Cross", "CROSS", "cross ", ""}) {
        EXPECT_FALSE(FindGamepadButtonName(miss)) << miss;
    }
    // Each word here is valid in another table or in another case: "cross" is a gamepad button,
    // "a" is a key, "dodge" is a special output.
    EXPECT_FALSE(FindKeyName("cross"));
    EXPECT_FALSE(FindKeyName("A"));
    EXPECT_FALSE(FindAxisName("dodge"));
    EXPECT_FALSE(FindSpecialOutputName("l2"));
}

TEST(InputNames, ButtonBitsOfGamepadCodes) {
    // A bit of 0 means that the code presses no pad button. Different codes may share a bit: 27,
    // 28, 29, BACK and TOUCHPAD all give 0x100000. The rows for 26 and 30 pin both ends of that
    // touchpad range, and 0xFFFFFFFF shows that a huge code gives 0 too.
    struct Case {
        u32 code;
        u32 bit;
    } cases[] = {
        {SDL_CONTROLLER_BUTTON_A, 0x4000},      {SDL_CONTROLLER_BUTTON_B, 0x2000},
        {SDL_CONTROLLER_BUTTON_X, 0x8000},      {SDL_CONTROLLER_BUTTON_Y, 0x1000},
        {SDL_CONTROLLER_BUTTON_BACK, 0x100000}, {SDL_CONTROLLER_BUTTON_GUIDE, 0},
        {SDL_CONTROLLER_BUTTON_START, 0x8},     {SDL_CONTROLLER_BUTTON_LEFTSTICK, 0x2},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0x4}, {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0x400},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x800}, {SDL_CONTROLLER_BUTTON_DPAD_UP, 0x10},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0x40}, {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x80},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0x20}, {SDL_CONTROLLER_BUTTON_MISC1, 0x400},
        {SDL_CONTROLLER_BUTTON_PADDLE1, 0},     {SDL_CONTROLLER_BUTTON_PADDLE4, 0},
        {SDL_CONTROLLER_BUTTON_TOUCHPAD, 0x100000}, {21, 0}, {26, 0}, {27, 0x100000}, {28, 0x100000},
        {29, 0x100000}, {30, 0}, {0x800000, 0}, {0xFFFFFFFF, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OutputButtonBit(c.code), c.bit) << c.code;
    }
}

} // namespace
