#pragma once
// The list screen's layout and choices, apart from its drawing.
#include <vector>

#include "orbis/common/types.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"

namespace Libraries::SaveData::Dialog {

// u is a hundredth of the largest 16:9 area in the display; left and right are the content
// margins inside that area.
struct ListGeometry {
    float u = 0;
    float s = 0;
    float left = 0;
    float right = 0;
    float top = 0; // of the list area
    float listWidth = 0;
    float viewHeight = 0;
};
ListGeometry ListGeometryFor(float width, float height);

// The row the game's focus asks for when the list opens.
s32 InitialSelection(const SaveDialogState& state);

// The slot of a row: row 0 is the new-save slot when there is one; null past the end.
const SaveSlot* RowSlot(const SaveDialogState& state, s32 row);

// Key kinds: 0 Enter, 1 Escape, 2 Delete, 3 Insert.
struct HintEntry {
    int key;
    const char* label;
    ListAction action;
};
// The bottom row's hints, left to right, for the selected row's slot (null for none).
std::vector<HintEntry> HintEntriesFor(const SaveDialogState& state, const SaveSlot* slot);

// Where the list reads the pads' Start button; null restores the connected pads.
void SetStartButtonForTest(bool (*down)());

// The load list's count: every slot but the autosave and the game's user-data folder.
u32 CountedSaves(const SaveDialogState& state);

} // namespace Libraries::SaveData::Dialog
