/*
 * Feeds single config lines to the parser and checks what they leave behind: bindings in the list,
 * changed options, or a warning in the log. The binding list and the controllers are process-wide,
 * so the fixture resets them before and after each test. The last tests take the small parts by
 * themselves: key combinations, number text and deadzone scaling.
 */
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "input/bindings.h"
#include "input/controller.h"
#include "input/input_names.h"
#include "support/log_capture.h"

namespace {

using namespace Input;

class BindingParser : public ::testing::Test {
protected:
    void SetUp() override {
        ResetBindingsForTest();
        GameControllers::Instance().ResetForTest();
    }
    void TearDown() override {
        ResetBindingsForTest();
        GameControllers::Instance().ResetForTest();
    }
    void Parse(const std::string& text) {
        line = text;
        ParseBindingLine(context);
    }
    s32 line_number = 0;
    std::string line;
    bool dodge = false;
    f32 p0 = 0.5f, p1 = 1.0f, p2 = 0.125f;
    // Holds references to the fields above, so Parse only has to set line, and the parser's
    // changes to line_number and dodge can be read there afterwards.
    BindingLoadContext context{line_number, line, dodge, p0, p1, p2};
};

constexpr InputId Key(u32 code) { return {InputType::KBM, code, 1}; }
constexpr InputId Pad(InputType type, u32 code, u8 id) { return {type, code, id}; }

TEST_F(BindingParser, LinesBecomeBindingsOrWarnings) {
    // Gamepad numbers start at 1 while set_index starts at 0, and an output number past the last
    // is lowered: cross:2 gives set 1, cross:7 gives set 3. A controller input with no number on
    // either side yields nine bindings, a keyboard input one. cross:x still binds, to set 0, with
    // a warning, but the deadzone and colour lines refuse numbers out of range, such as 0, 5 or 6.
    // guide is accepted as an input and refused as an output.
    struct Case {
        const char* line;
        std::size_t bindings;    // appended by the line
        const char* warning;     // the exact warning text, or empty for none
        u32 code = 0;            // the first binding's output code
        s32 axis = -1;           // and axis
        std::size_t set = 0;     // and output set
        s32 value = 0;           // and value
        InputId first_input{};   // and its first input
    } cases[] = {
        {"cross = cross", 9, "", 0, -1, 0, 0, Pad(InputType::Controller, 0, 1)},
        {"cross = space", 1, "", 0, -1, 0, 0, Key(0x20)},
        {"cross:2 = space", 1, "", 0, -1, 1, 0, Key(0x20)},
        {"cross:7 = space", 1, "", 0, -1, 3, 0, Key(0x20)},
        {"cross = cross:2", 1, "", 0, -1, 0, 0, Pad(InputType::Controller, 0, 1)},
        {"axis_left_x_minus = a", 1, "", kAxisOutputCode, 0, 0, -127, Key('a')},
        {"axis_left_x = axis_left_x", 9, "", kAxisOutputCode, 0, 0, 127, Pad(InputType::Axis, 0, 1)},
        {"guide = cross", 0, "Invalid format at line: 1, data: \"guide=cross\", skipping line."},
        {"back = cross", 0, "Invalid format at line: 1, data: \"back=cross\", skipping line."},
        {"cross = guide", 9, "", 0, -1, 0, 0, Pad(InputType::Controller, 5, 1)},
        {"cross = a, b, c, d", 1, "", 0, -1, 0, 0, Key('a')},
        {"cross = a, nosuchkey", 0, "Invalid format at line: 1, data: \"cross=a,nosuchkey\", skipping line."},
        {"cross = a,", 0, "Invalid format at line: 1, data: \"cross=a,\", skipping line."},
        {"cross = a, a", 1, "", 0, -1, 0, 0, Key('a')},
        {"cross = unmapped", 0, ""},
        {"cross a", 0, "Invalid format at line: 1, data: \"crossa\", skipping line."},
        {"cross =", 0, "Invalid format at line: 1, data: \"cross=\", skipping line."},
        {"cross:x = space", 1, "Invalid gamepad ID value at line 1: \"cross:x=space\"", 0, -1, 0, 0, Key(0x20)},
        {"key_toggle = f, g", 1, "", kKeyToggleCode, -1, 0, 0, Key('f')},
        {"key_toggle = f", 0, "Invalid format at line: 1, data: \"key_toggle=f\", skipping line."},
        {"key_toggle = f, f", 0,
         "Syntax error: Please provide exactly 2 keys: first is the toggler, the second is the key to toggle: "
         "key_toggle=f,f"},
        {"analog_deadzone = leftjoystick, 5", 0, "Malformed deadzone config at line 1: \"analog_deadzone=leftjoystick,5\""},
        {"analog_deadzone = leftjoystick, x, 5", 0,
         "Invalid deadzone values at line 1: \"analog_deadzone=leftjoystick,x,5\""},
        {"analog_deadzone = leftstick, 5, 127", 0,
         "Invalid axis name at line 1: \"analog_deadzone=leftstick,5,127\", skipping line."},
        {"analog_deadzone:0 = l2, 5, 127", 0, "Invalid gamepad ID value at line 1: \"analog_deadzone:0=l2,5,127\""},
        {"analog_deadzone:5 = l2, 5, 127", 0, "Invalid gamepad ID value at line 1: \"analog_deadzone:5=l2,5,127\""},
        {"mouse_to_joystick = up", 0, "Invalid argument for mouse-to-joystick binding"},
        {"single_button_dodge = yes", 0, "Invalid single_button_dodge value: yes"},
        {"mouse_movement_params = 0.5,1", 0, "Failed to parse mouse movement parameters from line: mouse_movement_params=0.5,1"},
        {"override_controller_color = true, 1, 2", 0,
         "Malformed controller color config at line 1: \"override_controller_color=true,1,2\""},
        {"override_controller_color = true, 1, 2, x", 0,
         "Invalid RGB values at line 1: \"override_controller_color=true,1,2,x\", skipping line."},
        {"override_controller_color:0 = true, 1, 2, 3", 0,
         "Invalid gamepad ID value at line 1: \"override_controller_color:0=true,1,2,3\""},
        {"override_controller_color:6 = true, 1, 2, 3", 0,
         "Invalid gamepad ID value at line 1: \"override_controller_color:6=true,1,2,3\""},
        {"# cross = space", 0, ""},
        {"   \t ", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ResetBindingsForTest();
        line_number = 0;
        TestSupport::LogCapture log{Common::Log::Level::Warning};
        Parse(c.line);
        const std::string logged = log.Take();
        if (*c.warning) {
            EXPECT_NE(logged.find(c.warning), std::string::npos) << logged;
        } else {
            EXPECT_EQ(logged.find("[3]"), std::string::npos) << logged;
        }
        ASSERT_EQ(BindingList.size(), c.bindings);
        if (c.bindings == 0) {
            continue;
        }
        const Binding& b = BindingList.front();
        EXPECT_EQ(b.output->code, c.code);
        EXPECT_EQ(b.output->axis, c.axis);
        EXPECT_EQ(b.output->set_index, c.set);
        EXPECT_EQ(b.value, c.value);
        EXPECT_EQ(b.inputs.First(), c.first_input);
        if (c.bindings == kOutputSetCount) {
            // The copies address each gamepad and its own output set.
            for (std::size_t j = 0; j < kOutputSetCount; ++j) {
                EXPECT_EQ(BindingList[j].output->set_index, j);
                EXPECT_EQ(BindingList[j].inputs.First().gamepad_id, j + 1);
            }
        }
    }
}

TEST_F(BindingParser, OptionsChangeWhatTheLineNames) {
    // The order on the line decides: a combination sorts its keys and would put f first, yet g has
    // to stay the toggler.
    Parse("key_toggle = g, f");
    ASSERT_EQ(BindingList.size(), 1u);
    EXPECT_EQ(BindingList[0].inputs.First(), Key('g'));
    EXPECT_EQ(BindingList[0].toggled, Key('f'));

    Parse("analog_deadzone:2 = l2, 10, 120");
    EXPECT_EQ(AnalogDeadzones[kL2Deadzone][1].min, 10);
    EXPECT_EQ(AnalogDeadzones[kL2Deadzone][1].max, 120);
    // A maximum above 127 is stored as given and not lowered.
    Parse("analog_deadzone = leftjoystick, 0, 500");
    EXPECT_EQ(AnalogDeadzones[kLeftStickDeadzone][0].max, 500);

    Parse("mouse_movement_params = 0.25;2;0.5");
    EXPECT_EQ(MouseParams.deadzone_offset.load(), 0.25f);
    EXPECT_EQ(MouseParams.speed.load(), 2.0f);
    EXPECT_EQ(MouseParams.speed_offset.load(), 0.5f);
    // Two of the three numbers: nothing is taken over, so speed keeps 2 and does not become 1.
    Parse("mouse_movement_params = 0.5,1");
    EXPECT_EQ(MouseParams.speed.load(), 2.0f);

    Parse("mouse_to_joystick = right");
    EXPECT_EQ(MouseToJoystickStick.load(), 2);
    Parse("single_button_dodge = true");
    EXPECT_TRUE(dodge);
    Parse("single_button_dodge = yes");
    EXPECT_TRUE(dodge);

    // Red wraps to eight bits: 300 - 256 = 44.
    Parse("override_controller_color = true, 300, 0, 0");
    GameController& c = *GameControllers::Instance()[0];
    EXPECT_EQ(c.override_colour.r, 44);
    EXPECT_EQ(c.override_active, 1);
    // With false the colour numbers are not stored, so red keeps 44 and does not turn 0.
    Parse("override_controller_color = false, 0, 0, 255");
    EXPECT_EQ(c.override_colour.r, 44);
    // One for each Parse above; lines that failed count as well.
    EXPECT_EQ(line_number, 10);
}

TEST_F(BindingParser, BindingListStopsAtItsBound) {
    TestSupport::LogCapture log{Common::Log::Level::Warning};
    // One binding a line fills the list after 4096 lines, so 4097 and 4098 are refused. The
    // warning numbers rest on line_number starting at 0.
    for (std::size_t k = 0; k < kMaxBindings + 2; ++k) {
        Parse("l1 = q");
    }
    Parse("cross = cross");
    EXPECT_EQ(BindingList.size(), kMaxBindings);
    const std::string logged = log.Take();
    EXPECT_NE(logged.find("Too many bindings at line 4097, skipping line."), std::string::npos);
    EXPECT_NE(logged.find("Too many bindings at line 4099, skipping line."), std::string::npos);
}

TEST(InputComboText, DropsDuplicatesAndSorts) {
    // The b is given twice and kept once. The text shows gamepad, type and the code in
    // hexadecimal: a is 97, or 61.
    const InputCombo combo{Key('b'), Key('a'), Key('b')};
    EXPECT_EQ(combo.KeyCount(), 2);
    EXPECT_EQ(combo.ToString(), "((1. KBM: 61), (1. KBM: 62))");
    EXPECT_EQ(InputCombo{}.ToString(), "Empty");
}

TEST(ParseIntText, TakesTheLeadingNumber) {
    // Leading blanks and a sign are taken, and text after the digits is ignored. A number that
    // does not fit gives nothing, not the nearest limit. The lowest value is written as
    // -2147483647 - 1 because 2147483648 does not fit an int.
    struct Case {
        const char* text;
        std::optional<s32> value;
    } cases[] = {
        {"42", 42}, {"  -7x", -7}, {"+3", 3}, {"", std::nullopt}, {"x1", std::nullopt},
        {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"-2147483648", -2147483647 - 1},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseInt(c.text), c.value) << c.text;
    }
}

TEST(Deadzone, ScalesBetweenItsLimits) {
    // The results fit (|value| - min) * 128 / (max - min), cut toward zero and held to 128: 8 in
    // 5..127 gives 3 * 128 / 122 = 3.1, so 3, and 100 in 0..500 gives 25.6, so 25. Limits that are
    // equal or reversed give 0, with no division by zero. The widest limits are 2^32 - 1 apart,
    // more than a signed 32-bit difference can hold, and still have to give 64.
    struct Case {
        s16 value;
        Deadzone deadzone;
        s16 expected;
    } cases[] = {
        {127, {1, 127}, 128},   {-128, {1, 127}, -128}, {8, {5, 127}, 3},  {5, {5, 127}, 0},
        {60, {60, 60}, 0},      {100, {0, 500}, 25},    {100, {-2147483647 - 1, 2147483647}, 64},
        {100, {1, -5}, 0},
    };
    for (const Case& c : cases) {
        s16 v = c.value;
        ApplyDeadzone(v, c.deadzone);
        EXPECT_EQ(v, c.expected) << c.value << " " << c.deadzone.min << ".." << c.deadzone.max;
    }
}

} // namespace
