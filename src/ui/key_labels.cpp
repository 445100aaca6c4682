/*
 * Translates binding-file names into key codes, mouse buttons and labels by way of a single table.
 * Build generates the letter, digit, keypad and function-key rows in loops, then appends the
 * irregular rows of kFixed. Table holds the finished vector and the public functions all read it
 * through there, so whichever is called first pays for the building. Nothing changes the rows
 * afterwards, which is why pointers and spans into them can be handed out.
 */
#include "ui/key_labels.h"

#include <vector>

#include "orbis/common/false_positives.h"

namespace Zeph::ControlsUi {

namespace {

using UiInput::Key;

// 26 letters, 20 digit rows, 12 function keys and the 48 rows of kFixed make 106. It only sizes
// the reservation: a stale count costs a reallocation or some spare room, not a wrong table.
constexpr std::size_t kEntries = 106;

// Relies on each run of enumerators standing unbroken in Key: Offset(Key::F1, 11) is F12 only
// while F1 to F12 stay adjacent.
Key Offset(Key first, int n) {
    return static_cast<Key>(static_cast<int>(first) + n);
}

struct Fixed {
    const char* name;
    Key key;
    const char* label;
    s32 mouse_button;
};

// The mouse rows share Key::None, so only mouse_button tells them apart and a search by key alone
// cannot.
constexpr Fixed kFixed[] = {
    {"space", Key::Space, "SPACE", -1},
    {"enter", Key::Enter, "ENTER", -1},
    {"tab", Key::Tab, "TAB", -1},
    {"backspace", Key::Backspace, "BACKSPACE", -1},
    {"delete", Key::Delete, "DELETE", -1},
    {"insert", Key::Insert, "INSERT", -1},
    {"home", Key::Home, "HOME", -1},
    {"end", Key::End, "END", -1},
    {"pgup", Key::PageUp, "PAGE UP", -1},
    {"pgdown", Key::PageDown, "PAGE DOWN", -1},
    {"up", Key::UpArrow, "UP", -1},
    {"down", Key::DownArrow, "DOWN", -1},
    {"left", Key::LeftArrow, "LEFT", -1},
    {"right", Key::RightArrow, "RIGHT", -1},
    {"lshift", Key::LeftShift, "L SHIFT", -1},
    {"rshift", Key::RightShift, "R SHIFT", -1},
    {"lctrl", Key::LeftCtrl, "L CTRL", -1},
    {"rctrl", Key::RightCtrl, "R CTRL", -1},
    {"lalt", Key::LeftAlt, "L ALT", -1},
    {"ralt", Key::RightAlt, "R ALT", -1},
    {"lwin", Key::LeftSuper, "L WIN", -1},
    {"rwin", Key::RightSuper, "R WIN", -1},
    {"capslock", Key::CapsLock, "CAPS LOCK", -1},
    {"printscreen", Key::PrintScreen, "PRINT SCR", -1},
    {"scrolllock", Key::ScrollLock, "SCROLL LOCK", -1},
    {"pausebreak", Key::Pause, "PAUSE", -1},
    {"grave", Key::GraveAccent, "`", -1},
    {"minus", Key::Minus, "-", -1},
    {"equals", Key::Equal, "=", -1},
    {"lbracket", Key::LeftBracket, "[", -1},
    {"rbracket", Key::RightBracket, "]", -1},
    {"backslash", Key::Backslash, "\\", -1},
    {"semicolon", Key::Semicolon, ";", -1},
    {"apostrophe", Key::Apostrophe, "'", -1},
    {"comma", Key::Comma, ",", -1},
    {"period", Key::Period, ".", -1},
    {"slash", Key::Slash, "/", -1},
    {"kpperiod", Key::KeypadDecimal, "NUM .", -1},
    {"kpslash", Key::KeypadDivide, "NUM /", -1},
    {"kpasterisk", Key::KeypadMultiply, "NUM *", -1},
    {"kpminus", Key::KeypadSubtract, "NUM -", -1},
    {"kpplus", Key::KeypadAdd, "NUM +", -1},
    {"kpenter", Key::KeypadEnter, "NUM ENTER", -1},
    {"kpequals", Key::KeypadEqual, "NUM =", -1},
    {"leftbutton", Key::None, "MOUSE 1", 0},
    {"rightbutton", Key::None, "MOUSE 2", 1},
    {"middlebutton", Key::None, "MOUSE 3", 2},
    {"sidebuttonback", Key::None, "MOUSE 4", 3},
};

// g++ 12 takes the joins of a literal and a temporary string for overlapping copies.
ZEPH_GCC_FALSE_POSITIVE("-Wrestrict")
std::vector<KeyLabelEntry> Build() {
    std::vector<KeyLabelEntry> table;
    table.reserve(kEntries);
    for (int i = 0; i < 26; ++i) {
        const char letter = static_cast<char>('a' + i);
        table.push_back({std::string(1, letter), Offset(Key::A, i), std::string(1, static_cast<char>('A' + i)), -1});
    }
    for (int d = 0; d < 10; ++d) {
        const std::string digit = std::to_string(d);
        // Each digit adds both its rows at once, so the order runs 0, kp0, 1, kp1 and so on.
        table.push_back({digit, Offset(Key::N0, d), digit, -1});
        table.push_back({"kp" + digit, Offset(Key::Keypad0, d), "NUM " + digit, -1});
    }
    for (int n = 1; n <= 12; ++n) {
        table.push_back({"f" + std::to_string(n), Offset(Key::F1, n - 1), "F" + std::to_string(n), -1});
    }
    for (const Fixed& f : kFixed) {
        table.push_back({f.name, f.key, f.label, f.mouse_button});
    }
    return table;
}
ZEPH_GCC_FALSE_POSITIVE_END

const std::vector<KeyLabelEntry>& Table() {
    // A function-local static: built once under the language's guard, retried if building throws,
    // destroyed at exit.
    static const std::vector<KeyLabelEntry> table = Build();
    return table;
}

} // namespace

std::span<const KeyLabelEntry> KeyLabelTable() {
    return Table();
}

// Compares byte for byte, so "A" does not find the row named "a". The result points into the
// static table and stays good until exit.
const KeyLabelEntry* FindKeyLabel(std::string_view name) {
    for (const KeyLabelEntry& e : Table()) {
        if (e.name.size() == name.size() && e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

std::string KeyLabel(std::string_view name) {
    const KeyLabelEntry* e = FindKeyLabel(name);
    return e ? e->label : std::string();
}

} // namespace Zeph::ControlsUi
