#pragma once
// The keys and mouse buttons the controls screen can capture and show: each one's binding-file
// name, the key that detects it, and the short label printed on its keycap. The table is built
// once, on first use from any thread (the game's prompt builder asks for labels too).
#include <span>
#include <string>
#include <string_view>

#include "orbis/common/types.h"
#include "ui/key_state.h"

namespace Zeph::ControlsUi {

struct KeyLabelEntry {
    std::string name;
    UiInput::Key key;  // None for mouse entries
    std::string label;
    s32 mouse_button;  // 0 left, 1 right, 2 middle, 3 back; -1 for keys
};

// In capture order: lookups and the capture take the first match.
std::span<const KeyLabelEntry> KeyLabelTable();
// The label of a binding name, or an empty text when the table has no such name.
std::string KeyLabel(std::string_view name);
// The entry of a binding name, or null.
const KeyLabelEntry* FindKeyLabel(std::string_view name);

} // namespace Zeph::ControlsUi
