/*
 * Translates the names used in bindings into numeric codes, and output codes into pad button bits.
 * Four constant tables cover gamepad buttons, special outputs, axes and keys, each searched by its
 * own lookup function. The codes overlap between tables, for example 1 is both circle and the left
 * mouse button, so a code means something only together with the table it came from. A gamepad
 * button name takes two steps to become a pad bit: FindGamepadButtonName gives the code, and
 * OutputButtonBit turns that into the bit.
 */
#include "input/input_names.h"

#include <algorithm>
#include <span>

namespace Input {

namespace {

// One table row. The name views a string literal, so it stays valid for the whole process.
template <typename V>
struct Named {
    std::string_view name;
    V value;
};

// A linear search for an exact, case-sensitive match: "A" does not find "a". The first match wins,
// so a repeated name further down a table would never be reached. The callers spell out V because
// it cannot be deduced through the conversion from array to span.
template <typename V>
std::optional<V> Find(std::span<const Named<V>> table, std::string_view name) {
    const auto it = std::find_if(table.begin(), table.end(), [&](const Named<V>& n) { return n.name == name; });
    if (it == table.end()) {
        return std::nullopt;
    }
    return it->value;
}

// Codes up to 29 are also indexes into OutputButtonBits, so the two must change together. Several
// names share a code, such as back and share (4) or lpaddle_high and l4 (17), so a code cannot be
// turned back into one name. The l2 and r2 triggers are not here but in kAxisNames.
constexpr Named<u32> kGamepadButtonNames[] = {
    {"triangle", 3},
    {"circle", 1},
    {"cross", 0},
    {"square", 2},
    {"l1", 9},
    {"r1", 10},
    {"l3", 7},
    {"r3", 8},
    {"pad_up", 11},
    {"pad_down", 12},
    {"pad_left", 13},
    {"pad_right", 14},
    {"options", 6},
    {"touchpad_left", 27},
    {"touchpad_center", 28},
    {"touchpad_right", 29},
    {"leftjoystick_halfmode", kLeftHalfModeCode},
    {"rightjoystick_halfmode", kRightHalfModeCode},
    {"back", 4},
    {"share", 4},
    {"guide", 5},
    {"lpaddle_high", 17},
    {"lpaddle_low", 19},
    {"rpaddle_high", 16},
    {"rpaddle_low", 18},
    {"mouse_gyro_roll_mode", kGyroRollModeCode},
    {"qam", 15},
    {"r4", 16},
    {"l4", 17},
    {"r5", 18},
    {"l5", 19},
};

// The hotkey codes start at 0xF0000001, far above the gamepad button indexes, so OutputButtonBit
// returns 0 for them. Both capture names share 0xF0000009 and act as one hotkey.
constexpr Named<u32> kSpecialOutputNames[] = {
    {"dodge", kDodgeCode},
    {"hotkey_fullscreen", 0xF0000001},
    {"hotkey_pause", 0xF0000002},
    {"hotkey_show_fps", 0xF0000003},
    {"hotkey_quit", 0xF0000004},
    {"hotkey_reload_inputs", 0xF0000005},
    {"hotkey_toggle_mouse_to_joystick", 0xF0000006},
    {"hotkey_toggle_mouse_to_gyro", 0xF0000007},
    {"hotkey_toggle_mouse_to_touchpad", 0xF0000008},
    {"hotkey_capture_frame", 0xF0000009},
    {"hotkey_renderdoc_capture", 0xF0000009},
    {"hotkey_volume_up", 0xF000000A},
    {"hotkey_volume_down", 0xF000000B},
    {"hotkey_add_virtual_user", 0xF000000C},
    {"hotkey_remove_virtual_user", 0xF000000D},
    {"hotkey_screenshot_with_overlays", 0xF000000E},
    {"hotkey_emulator_settings", 0xF000000F},
    {"hotkey_toggle_friends", 0xF0000010},
};

// Each value is an axis index in the controller's order (lx, ly, rx, ry, l2, r2) with a signed
// deflection. A name without a direction equals its plus form: axis_left_x and axis_left_x_plus
// both give {0, 127}.
constexpr Named<AxisName> kAxisNames[] = {
    {"axis_left_x_plus", {0, 127}},   {"axis_left_x_minus", {0, -127}}, {"axis_left_y_plus", {1, 127}},
    {"axis_left_y_minus", {1, -127}}, {"axis_right_x_plus", {2, 127}},  {"axis_right_x_minus", {2, -127}},
    {"axis_right_y_plus", {3, 127}},  {"axis_right_y_minus", {3, -127}}, {"l2", {4, 127}},
    {"r2", {5, 127}},                 {"axis_left_x", {0, 127}},        {"axis_left_y", {1, 127}},
    {"axis_right_x", {2, 127}},       {"axis_right_y", {3, 127}},
};

// Keycodes of the keys without a character are the scancode with bit 30 set.
constexpr u32 Scancode(u32 scancode) { return 0x40000000u | scancode; }

// Keys with a character use its code and the others their marked scancode, so f1 becomes
// 0x4000003A. Mouse buttons keep SDL's numbers 1 to 5, which no key here uses, and the wheel
// directions lie above the character codes, so keys and mouse inputs can share one table. The left
// and right meta keys each have a second name, lwin and rwin.
constexpr Named<u32> kKeyNames[] = {
    {"a", 'a'}, {"b", 'b'}, {"c", 'c'}, {"d", 'd'}, {"e", 'e'}, {"f", 'f'}, {"g", 'g'}, {"h", 'h'}, {"i", 'i'},
    {"j", 'j'}, {"k", 'k'}, {"l", 'l'}, {"m", 'm'}, {"n", 'n'}, {"o", 'o'}, {"p", 'p'}, {"q", 'q'}, {"r", 'r'},
    {"s", 's'}, {"t", 't'}, {"u", 'u'}, {"v", 'v'}, {"w", 'w'}, {"x", 'x'}, {"y", 'y'}, {"z", 'z'},
    {"0", '0'}, {"1", '1'}, {"2", '2'}, {"3", '3'}, {"4", '4'}, {"5", '5'}, {"6", '6'}, {"7", '7'}, {"8", '8'},
    {"9", '9'},
    {"f1", Scancode(0x3A)}, {"f2", Scancode(0x3B)}, {"f3", Scancode(0x3C)}, {"f4", Scancode(0x3D)},
    {"f5", Scancode(0x3E)}, {"f6", Scancode(0x3F)}, {"f7", Scancode(0x40)}, {"f8", Scancode(0x41)},
    {"f9", Scancode(0x42)}, {"f10", Scancode(0x43)}, {"f11", Scancode(0x44)}, {"f12", Scancode(0x45)},
    {"grave", 0x60}, {"tilde", 0x7E}, {"exclamation", 0x21}, {"at", 0x40}, {"hash", 0x23}, {"dollar", 0x24},
    {"percent", 0x25}, {"caret", 0x5E}, {"ampersand", 0x26}, {"asterisk", 0x2A}, {"lparen", 0x28},
    {"rparen", 0x29}, {"minus", 0x2D}, {"underscore", 0x5F}, {"equals", 0x3D}, {"plus", 0x2B},
    {"lbracket", 0x5B}, {"rbracket", 0x5D}, {"lbrace", 0x7B}, {"rbrace", 0x7D}, {"backslash", 0x5C},
    {"pipe", 0x7C}, {"semicolon", 0x3B}, {"colon", 0x3A}, {"apostrophe", 0x27}, {"quote", 0x22},
    {"comma", 0x2C}, {"less", 0x3C}, {"period", 0x2E}, {"greater", 0x3E}, {"slash", 0x2F}, {"question", 0x3F},
    {"escape", 0x1B}, {"backspace", 0x08}, {"delete", 0x7F}, {"tab", 0x09}, {"enter", 0x0D}, {"space", 0x20},
    {"printscreen", Scancode(0x46)}, {"scrolllock", Scancode(0x47)}, {"pausebreak", Scancode(0x48)},
    {"insert", Scancode(0x49)}, {"home", Scancode(0x4A)}, {"pgup", Scancode(0x4B)}, {"end", Scancode(0x4D)},
    {"pgdown", Scancode(0x4E)}, {"capslock", Scancode(0x39)},
    {"right", Scancode(0x4F)}, {"left", Scancode(0x50)}, {"down", Scancode(0x51)}, {"up", Scancode(0x52)},
    {"lctrl", Scancode(0xE0)}, {"lshift", Scancode(0xE1)}, {"lalt", Scancode(0xE2)}, {"lmeta", Scancode(0xE3)},
    {"lwin", Scancode(0xE3)}, {"rctrl", Scancode(0xE4)}, {"rshift", Scancode(0xE5)}, {"ralt", Scancode(0xE6)},
    {"rmeta", Scancode(0xE7)}, {"rwin", Scancode(0xE7)},
    {"kp1", Scancode(0x59)}, {"kp2", Scancode(0x5A)}, {"kp3", Scancode(0x5B)}, {"kp4", Scancode(0x5C)},
    {"kp5", Scancode(0x5D)}, {"kp6", Scancode(0x5E)}, {"kp7", Scancode(0x5F)}, {"kp8", Scancode(0x60)},
    {"kp9", Scancode(0x61)}, {"kp0", Scancode(0x62)}, {"kpperiod", Scancode(0x63)}, {"kpslash", Scancode(0x54)},
    {"kpasterisk", Scancode(0x55)}, {"kpminus", Scancode(0x56)}, {"kpplus", Scancode(0x57)},
    {"kpenter", Scancode(0x58)}, {"kpequals", Scancode(0x67)}, {"kpcomma", Scancode(0x85)},
    {"leftbutton", 1}, {"middlebutton", 2}, {"rightbutton", 3}, {"sidebuttonback", 4}, {"sidebuttonforward", 5},
    // 0x409 is skipped: the right wheel direction is 0x40A.
    {"mousewheelup", 0x406}, {"mousewheeldown", 0x407}, {"mousewheelleft", 0x408}, {"mousewheelright", 0x40A},
    {"unmapped", kUnmappedCode},
};

// Adding or removing a row stops the build until its count is updated here. The counts do not
// catch a repeated name or a wrong code.
static_assert(std::size(kGamepadButtonNames) == 31);
static_assert(std::size(kSpecialOutputNames) == 18);
static_assert(std::size(kAxisNames) == 14);
static_assert(std::size(kKeyNames) == 137);

} // namespace

// Indexed by gamepad button code, so the position of each entry matters: triangle is code 3 and
// reads the fourth entry, and qam is 15 and reads L1. A zero marks a button without a pad
// equivalent. Leaving an entry out would still compile, with the later ones shifted down and the
// end filled with zeros.
const std::array<u32, 30> OutputButtonBits = {
    PadButton::Cross,    // south
    PadButton::Circle,   // east
    PadButton::Square,   // west
    PadButton::Triangle, // north
    PadButton::TouchPad, // back
    0,                   // guide
    PadButton::Options,  // start
    PadButton::L3,
    PadButton::R3,
    PadButton::L1,
    PadButton::R1,
    PadButton::Up,
    PadButton::Down,
    PadButton::Left,
    PadButton::Right,
    PadButton::L1,       // misc (quick access) acts as L1
    0, 0, 0, 0,          // paddles
    PadButton::TouchPad, // the touchpad's click
    0, 0, 0, 0, 0, 0,
    PadButton::TouchPad, PadButton::TouchPad, PadButton::TouchPad, // touchpad zones left, centre, right
};

// The bound check lets callers pass a code of any size: 30 and above give 0, the same answer as
// for a button that has no pad bit.
u32 OutputButtonBit(u32 code) { return code < OutputButtonBits.size() ? OutputButtonBits[code] : 0; }

std::optional<u32> FindGamepadButtonName(std::string_view name) {
    return Find<u32>(kGamepadButtonNames, name);
}
std::optional<u32> FindSpecialOutputName(std::string_view name) {
    return Find<u32>(kSpecialOutputNames, name);
}
// Apart from the stick directions this is the only lookup that knows l2 and r2, so a caller
// resolving a gamepad input has to try it as well as FindGamepadButtonName.
std::optional<AxisName> FindAxisName(std::string_view name) { return Find<AxisName>(kAxisNames, name); }
std::optional<u32> FindKeyName(std::string_view name) { return Find<u32>(kKeyNames, name); }

} // namespace Input
