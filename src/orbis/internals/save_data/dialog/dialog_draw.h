#pragma once
// Drawing helpers the dialog's window, list and prompts share. Main thread, inside a UI frame,
// with the window's mutex held.
#include <imgui.h>

#include "orbis/common/types.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"

namespace Libraries::SaveData::Dialog {

// The overlay's fonts, each falling back to the regular font and then the current one.
ImFont* RegularFont();
ImFont* LargeFont();
ImFont* SystemFont();

// Escape or the right face button, with key repeat.
bool BackPressed();
// Enter, the keypad's Enter or the pad's bottom face button, without repeat; never Space.
bool ConfirmPressed();
// Enter or the keypad's Enter, without repeat.
bool EnterPressed();
bool ClickedIn(const ImVec2& min, const ImVec2& max);

// The language of the dialog being drawn (the bound state's, else the lingering snapshot's).
u32 CurrentTextLanguage();
RevealFolder CurrentRevealFolder();

inline ImU32 Rgba(int r, int g, int b, int a) {
    return IM_COL32(r, g, b, a);
}

} // namespace Libraries::SaveData::Dialog
