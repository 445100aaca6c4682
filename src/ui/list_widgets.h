#pragma once
// The tall list rows of the overlay's tabbed screens (animated highlight, label, on/off switch)
// and the clickable hint buttons of their hint bars. Immediate-mode, inside a layer's Draw.
#include <imgui.h>

#include "orbis/common/types.h"

namespace Zeph::ControlsUi {

// What the list widgets read and write of the screen that draws them.
struct ListState {
    s32 tab = 0;
    s32 selectedRow[4] = {};
    s32 scrollToRow = -1;
    s32 clickedRow = -1;
    s32 captureRow = -1;
    u8 waitForRelease = 0;
    u8 revealSelection = 0;
    float uiScale = 1.0f;
};

struct Rect {
    ImVec2 min;
    ImVec2 max;
};

struct ArrowAreas {
    Rect left;
    Rect right;
};

// Begins the list's child region. `sideways_options`: left and right change an option instead of
// moving the focus. EndList closes what BeginList opened.
void BeginList(ListState& state, const char* id, ImVec2 position, ImVec2 size, float unit, bool sideways_options);
void EndList();
// The row's highlight 0..1, or -1 while it is scrolled out of view.
float ListRow(ListState& state, s32 row, float height, Rect& out, bool activate_on_click);
void DrawRowLabel(const ListState& state, ImFont* font, float left, float top, float right, float highlight,
                  const char* label, bool dim);
ArrowAreas DrawOnOffPill(ImDrawList* list, ImVec2 min, ImVec2 max, float s, float highlight, const char* caption,
                         bool on, bool enabled, ImFont* font);
// The y below the text.
float DrawWrappedText(ImDrawList* list, ImFont* font, float size, ImVec2 position, float wrap, u32 colour,
                      const char* text);
// Draws one hint left of pen_x and moves pen_x past it; true when it was clicked this frame.
bool HintButton(ImDrawList* list, float& pen_x, float centre_y, float key_size, int kind, const char* caption,
                ImFont* font, float caption_size, bool clickable);

} // namespace Zeph::ControlsUi
