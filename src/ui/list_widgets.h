#pragma once
// The tall list rows of the overlay's tabbed screens (animated highlight, label, on/off switch)
// and the clickable hint buttons of their hint bars. Immediate-mode, inside a layer's Draw.
#include <cstddef>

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
// A piece of a frame drawn once and copied into the frames after it while its key stays the same:
// rows, chips and bands that did not change cost a copy of their vertices instead of their
// tessellation. The key must cover everything the drawing depends on but its position.
class ShapeRecord {
public:
    // Copies the recorded shape into `list`, moved from where it was recorded to `origin`; false
    // when the key differs, so that the caller draws it between Begin and End.
    bool Replay(ImDrawList* list, u64 key, ImVec2 origin);
    void Begin(ImDrawList* list);
    // Keeps what was drawn since Begin, unless it changed the draw command (a clip rect, a
    // texture): a copy into one command could not repeat that.
    void End(ImDrawList* list, u64 key, ImVec2 origin);

private:
    ImVector<ImDrawVert> vertices_;
    ImVector<ImDrawIdx> indices_; // counted from the shape's first vertex
    u64 key_ = 0;
    bool valid_ = false;
    ImVec2 origin_{};
    int commands_ = 0;
    int first_vertex_ = 0;
    int first_index_ = 0;
    unsigned base_ = 0;
    unsigned vertex_offset_ = 0;
};

// Builds a ShapeRecord key: FNV-1a over the bytes of what is added.
struct ShapeKey {
    u64 value = 0xcbf29ce484222325ull;
    ShapeKey& Add(const void* data, std::size_t size);
    template <typename T>
    ShapeKey& Add(const T& v) {
        return Add(&v, sizeof(v));
    }
    ShapeKey& AddText(const char* text);
};

// Draws one hint left of pen_x (a null list only measures it) and moves pen_x past it; true when
// it was clicked this frame.
bool HintButton(ImDrawList* list, float& pen_x, float centre_y, float key_size, int kind, const char* caption,
                ImFont* font, float caption_size, bool clickable);

} // namespace Zeph::ControlsUi
