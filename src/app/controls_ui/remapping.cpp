/*
 * Loads the pad and keyboard bindings into the screen's rows, changes them and captures the next
 * press for a row. CaptureStep turns a press into a name and passes it to AssignPadBinding or
 * AssignKeyBinding, which first settle conflicts with other rows and then store the new value.
 * Each change goes to the binding file through Write before the row in memory follows. When such a
 * change fails, WriteFailed reloads the rows from the file and the operation stops there.
 */
#include <algorithm>
#include <sstream>

#include "app/controls_ui/controls_tables.h"
#include "app/controls_ui/controls_ui.h"
#include "input/binding_files.h"
#include "input/bindings.h"
#include "ui/key_labels.h"
#include "ui/key_state.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Zeph::ControlsUi {

namespace {

using UiInput::Key;

// Null selects Input::WriteActionBindings.
BindingWriter g_writer = nullptr;

// These rows may share a button or key with others: they neither take one away when assigned nor
// lose theirs to another row.
bool Exempt(s32 row) {
    return row == kPhotoRow || row == kDodgeRow;
}

} // namespace

void SetBindingWriterForTest(BindingWriter writer) {
    g_writer = writer;
}

bool AnyPadButtonHeld() {
    return std::any_of(std::begin(PadInputs), std::end(PadInputs), [](const PadInput& p) { return UiInput::Down(p.key); });
}

bool AnyInputHeld() {
    static constexpr Key kKeys[] = {Key::Tab, Key::LeftArrow, Key::RightArrow, Key::UpArrow, Key::DownArrow,
                                    Key::Enter, Key::KeypadEnter, Key::W, Key::A, Key::S, Key::D, Key::Space,
                                    Key::Escape, Key::MouseLeft, Key::MouseRight, Key::MouseMiddle, Key::MouseX1,
                                    Key::MouseX2};
    // Tests what is held down, not what was pressed this frame, so the wait after a capture lasts
    // until release. A key outside the list does not prolong it.
    return std::any_of(std::begin(kKeys), std::end(kKeys), [](Key k) { return UiInput::Down(k); }) ||
           AnyPadButtonHeld();
}

bool Screen::Write(std::string_view action, bool (*filter)(std::string_view), const std::vector<std::string>& values,
                   std::string_view extra) {
    return g_writer ? g_writer(action, filter, values, extra) : Input::WriteActionBindings(action, filter, values, extra);
}

// The screen must never show a change that was not saved: the rows go back to the file's state.
void Screen::WriteFailed() {
    // Also ends a running capture. Callers must return right after WriteFailed, or they would go
    // on editing rows that were just reloaded.
    LoadBindings();
    bindingWriteFailed = 1;
}

void Screen::LoadBindings() {
    // Comes from the input subsystem's loaded state, not from the text parsed below.
    singleButtonDodge = Input::SingleButtonDodgeLoaded() ? 1 : 0;
    list.captureRow = -1;
    std::string text;
    try {
        const auto lines = Input::ReadBindingFileLines(Input::GetBindingFilePath());
        if (lines) {
            for (const std::string& line : *lines) {
                text += line;
                text += '\n';
            }
        }
    } catch (const std::exception&) {
        // An unreadable binding folder reads as a file without bindings.
    }
    LoadRowsFrom(text);
}

void Screen::LoadRowsFrom(const std::string& text) {
    auto values = [&text](const char* action, Input::BindingValueFilter filter) {
        // Reading uses up a stream, so each lookup starts again from the full text.
        std::istringstream stream{text};
        return Input::ReadActionBindings(stream, action, filter);
    };
    for (s32 row = 3; row < kControlsRows; ++row) {
        const auto pads = values(ControlsRows[row].action, &Input::IsControllerBindingValue);
        // Only the first pad value is kept, while the keyboard list is kept whole.
        padBinding[row] = pads.empty() ? std::string() : pads.front();
        keyBindings[row] = values(ControlsRows[row].action, &Input::IsKeyboardBindingValue);
    }
    // Older files bound the pause key to the touchpad's left zone.
    const auto left = values("touchpad_left", &Input::IsKeyboardBindingValue);
    // Runs only while Pause has no key, so a file that was already converted is left alone. Pause
    // is written first: if the second write fails, the key is in the file twice instead of being
    // lost.
    if (keyBindings[kPauseRow].empty() && !left.empty()) {
        if (Write("touchpad_right", &Input::IsKeyboardBindingValue, left) &&
            Write("touchpad_left", &Input::IsKeyboardBindingValue, {})) {
            keyBindings[kPauseRow] = left;
            keyBindings[kPhotoRow].clear();
        }
    }
}

std::string Screen::PadBinding(s32 row) const {
    if (row < 0 || row >= kControlsRows) {
        return {};
    }
    return padBinding[row].empty() ? std::string(ControlsRows[row].default_pad) : padBinding[row];
}

void Screen::AssignPadBinding(s32 row, const std::string& name) {
    // The effective value, defaults included, is what gets traded. With an empty file, giving
    // "cross" to Light Attack writes "square" to Jump first and then "cross" to Light Attack.
    const std::string old = PadBinding(row);
    if (!Exempt(row) && !old.empty()) {
        for (s32 i = 3; i < kControlsRows; ++i) {
            if (i == row || Exempt(i) || PadBinding(i) != name) {
                continue;
            }
            if (!Write(ControlsRows[i].action, &Input::IsControllerBindingValue, {old})) {
                WriteFailed();
                return;
            }
            padBinding[i] = old;
        }
    }
    if (!Write(ControlsRows[row].action, &Input::IsControllerBindingValue,
               name.empty() ? std::vector<std::string>{} : std::vector<std::string>{name})) {
        WriteFailed();
        return;
    }
    padBinding[row] = name;
}

void Screen::AssignKeyBinding(s32 row, const std::string& name) {
    // Only the first key is offered in exchange; any further keys of this row are dropped when the
    // list becomes {name}.
    const std::string old = keyBindings[row].empty() ? std::string() : keyBindings[row].front();
    if (!Exempt(row)) {
        for (s32 i = 3; i < kControlsRows; ++i) {
            if (i == row || Exempt(i)) {
                continue;
            }
            // Edited as a copy, so the row keeps its old keys until the write has succeeded.
            std::vector<std::string> keys = keyBindings[i];
            const auto found = std::find(keys.begin(), keys.end(), name);
            if (found == keys.end()) {
                continue;
            }
            // Replacing would leave an empty entry or a duplicate here, so the key is just
            // removed. Otherwise, if this row had A and the other has {B, C}, assigning B leaves
            // the other with {A, C}.
            if (old.empty() || std::find(keys.begin(), keys.end(), old) != keys.end()) {
                keys.erase(found);
            } else {
                *found = old;
            }
            if (!Write(ControlsRows[i].action, &Input::IsKeyboardBindingValue, keys)) {
                WriteFailed();
                return;
            }
            keyBindings[i] = std::move(keys);
        }
    }
    if (!Write(ControlsRows[row].action, &Input::IsKeyboardBindingValue, {name})) {
        WriteFailed();
        return;
    }
    keyBindings[row] = {name};
}

void Screen::SetSingleButtonDodge(bool on) {
    if (on == (singleButtonDodge != 0)) {
        return;
    }
    std::string key;
    const std::string pad = padBinding[kDodgeRow];
    // Turning the switch on without any usable Dodge binding would leave nothing to press, so the
    // default key is tried. It is taken only if no row uses it yet.
    if (on && keyBindings[kDodgeRow].empty() && (pad.empty() || pad == "unmapped")) {
        const auto defaults = Input::GetDefaultActionBindings("dodge");
        if (!defaults.empty()) {
            const bool used = std::any_of(std::begin(keyBindings), std::end(keyBindings), [&](const auto& keys) {
                return std::find(keys.begin(), keys.end(), defaults.front()) != keys.end();
            });
            if (!used) {
                key = defaults.front();
            }
        }
    }
    const std::string extra = key.empty() ? std::string() : "dodge = " + key;
    // The switch and the optional "dodge = key" line go out in one call, so there is a single
    // result to check. The filter accepts any value because "true" and "false" are neither pad nor
    // keyboard names.
    if (!Write("single_button_dodge", [](std::string_view) { return true; }, {on ? "true" : "false"}, extra)) {
        WriteFailed();
        return;
    }
    if (!key.empty()) {
        keyBindings[kDodgeRow] = {key};
    }
    singleButtonDodge = on ? 1 : 0;
}

void Screen::ResetRow(s32 row) {
    if (row == 0) {
        // Marks the settings as changed only if the value really differed. This setting does not
        // go through the binding file.
        if (UiKit::PromptStyle.exchange(0) != 0) {
            settingsDirty = 1;
        }
        return;
    }
    if (row == 1) {
        SetSingleButtonDodge(false);
        return;
    }
    if (row == 2) {
        if (Overlay::KeepCursorHidden.exchange(0) != 0) {
            settingsDirty = 1;
        }
        return;
    }
    if (row < 3 || row >= kControlsRows) {
        return;
    }
    const ControlsRow& r = ControlsRows[row];
    const std::string pad = r.default_pad;
    // A row without a default pad button passes an empty list, not a list holding an empty name.
    if (!Write(r.action, &Input::IsControllerBindingValue,
               pad.empty() ? std::vector<std::string>{} : std::vector<std::string>{pad})) {
        WriteFailed();
        return;
    }
    padBinding[row] = pad;
    const auto keys = Input::GetDefaultActionBindings(r.action);
    // Dodge gets just its first default key, while other rows get the full default list.
    if (row == kDodgeRow && !keys.empty()) {
        AssignKeyBinding(row, keys.front());
        return;
    }
    if (!Write(r.action, &Input::IsKeyboardBindingValue, keys)) {
        WriteFailed();
        return;
    }
    keyBindings[row] = keys;
}

void Screen::CaptureStep() {
    if (list.captureRow < 0) {
        // Recomputed each frame outside a capture, so the flag drops once nothing in AnyInputHeld
        // is down.
        list.waitForRelease = AnyInputHeld() ? 1 : 0;
        return;
    }
    auto finish = [this] {
        list.captureRow = -1;
        list.waitForRelease = 1;
    };
    // Checked before the tables, so Escape cancels and cannot be bound here.
    if (UiInput::Pressed(Key::Escape)) {
        finish();
        return;
    }
    // Must be read before finish(), which sets captureRow to -1.
    const s32 row = list.captureRow;
    // The first match in table order wins, and a pad press beats a key or mouse press in the same
    // frame.
    for (const PadInput& p : PadInputs) {
        if (UiInput::Pressed(p.key)) {
            finish();
            AssignPadBinding(row, p.name);
            return;
        }
    }
    static constexpr Key kMouse[] = {Key::MouseLeft, Key::MouseRight, Key::MouseMiddle, Key::MouseX1};
    for (const KeyLabelEntry& e : KeyLabelTable()) {
        // A negative mouse_button marks a keyboard entry; otherwise it indexes kMouse and must lie
        // in 0..3.
        const bool hit = e.mouse_button >= 0 ? UiInput::Pressed(kMouse[e.mouse_button]) : UiInput::Pressed(e.key);
        if (hit) {
            finish();
            AssignKeyBinding(row, e.name);
            return;
        }
    }
}

} // namespace Zeph::ControlsUi
