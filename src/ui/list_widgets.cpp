/*
 * Draws and operates scrolling lists whose selection follows mouse, keyboard and gamepad alike.
 * BeginList opens the child region and settles the focus, ListRow handles each row's input and
 * returns its highlight, the drawing helpers paint from that value, and EndList closes the region.
 * ListState carries selection, scroll and click requests between these calls and the screen.
 * ShapeRecord and ShapeKey are separate from that flow: they let a caller copy unchanged geometry
 * into a draw list instead of building it anew.
 */
#include "ui/list_widgets.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include <imgui_internal.h>

#include "ui/key_state.h"
#include "ui/msg_dialog_window.h"
#include "ui/widget_kit.h"

namespace Zeph::ControlsUi {

namespace {

using UiInput::Key;

u32 Rgba(int r, int g, int b, int a) {
    return IM_COL32(r, g, b, a);
}

// The right and bottom edges are outside, so a point on the border of two adjoining areas belongs
// to one of them only.
bool Inside(ImVec2 p, ImVec2 a, ImVec2 b) {
    return p.x >= a.x && p.y >= a.y && p.x < b.x && p.y < b.y;
}

} // namespace

void BeginList(ListState& state, const char* id, ImVec2 position, ImVec2 size, float unit, bool sideways_options) {
    const float s = state.uiScale;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {16 * s, 8 * s});
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, std::max(0.85f * unit, 10.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarRounding, 2.0f);
    ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, Rgba(20, 12, 10, 200));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, Rgba(131, 102, 57, 230));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabHovered, Rgba(177, 140, 73, 245));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabActive, Rgba(201, 158, 75, 255));
    ImGui::SetCursorScreenPos(position);
    ImGui::BeginChild(id, size, false, ImGuiWindowFlags_NavFlattened);
    // During a capture or its wait the focus is put back on the selected row every frame, so that
    // the input being captured cannot move it.
    if (state.revealSelection || state.captureRow >= 0 || state.waitForRelease) {
        const s32 row = state.selectedRow[std::clamp(state.tab, 0, 3)];
        // Must build the same id as ListRow, from the row number and "##row" inside the same child
        // window; otherwise the focus would go to an item that does not exist.
        ImGui::PushID(row);
        const ImGuiID row_id = ImGui::GetID("##row");
        ImGui::PopID();
        ImGui::SetFocusID(row_id, ImGui::GetCurrentWindow());
        ImGui::NavMoveRequestCancel();
        // SetFocusID may hide the navigation highlight, so it is switched on again afterwards.
        GImGui->NavDisableHighlight = false;
        if (state.revealSelection) {
            // The row's rectangle is not known yet; ListRow does the scrolling when it reaches
            // this row.
            state.scrollToRow = row;
            state.revealSelection = 0;
        }
    } else if (sideways_options) {
        if (UiInput::Down(Key::LeftArrow) || UiInput::Down(Key::RightArrow) || UiInput::Down(Key::GamepadDpadLeft) ||
            UiInput::Down(Key::GamepadDpadRight)) {
            ImGui::NavMoveRequestCancel();
        }
    }
}

// The counts must match the four colours and three style variables pushed in BeginList, or the
// style stacks are left unbalanced.
void EndList() {
    ImGui::EndChild();
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(3);
}

// Lays out one row, resolves focus, hover and clicks into state, then eases the highlight. It sets
// clickedRow but never clears it, so a click stays there until the caller takes it.
float ListRow(ListState& state, s32 row, float height, Rect& out, bool activate_on_click) {
    const float s = state.uiScale;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGui::PushID(row);
    const ImGuiID id = ImGui::GetID("##row");
    const ImGuiID click_key = ImGui::GetID("##click");
    ImGui::PopID();
    const ImVec2 min = window->DC.CursorPos;
    const float width = std::max(ImGui::GetContentRegionAvail().x - 16 * s, 1.0f);
    const ImRect rect(min, {min.x + width, min.y + height});
    out = {rect.Min, rect.Max};
    // Advances the layout even for rows out of view, so the scroll range covers the whole list.
    ImGui::ItemSize(rect.GetSize());
    const bool added = ImGui::ItemAdd(rect, id);
    // Comes before the clipping test because the wanted row is often the one that is out of view.
    if (state.scrollToRow == row) {
        ImGui::ScrollToRect(window, rect, ImGuiScrollFlags_KeepVisibleEdgeY | ImGuiScrollFlags_NoScrollParent);
        state.scrollToRow = -1;
    }
    if (!added || ImGui::IsClippedEx(rect, id)) {
        return -1.0f;
    }
    s32& selected = state.selectedRow[std::clamp(state.tab, 0, 3)];
    const ImGuiContext& g = *GImGui;
    // The UI library focuses the row when the button goes down, and a mouse click is reported when
    // it comes up: whether the click activates is decided by the row as it was before the press.
    const bool was_focused = g.NavId == id;
    const bool was_selected = selected == row;
    bool hovered = false;
    bool held = false;
    const bool pressed = ImGui::ButtonBehavior(rect, id, &hovered, &held);
    const bool interactive = state.captureRow < 0 && !state.waitForRelease;
    const ImVec2 delta = ImGui::GetIO().MouseDelta;
    const bool focused = g.NavId == id;
    // Asks for real mouse movement: a pointer at rest must not take the selection back when the
    // list scrolls beneath it or the keyboard moves on.
    const bool moved_onto = interactive && hovered && (delta.x != 0 || delta.y != 0);
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // The press began on this row this frame (a keyboard or pad activation begins and ends in the
    // same frame); one begun during a capture or its wait never activates.
    if (g.ActiveId == id && g.ActiveIdIsJustActivated) {
        // Kept in the window's storage because press and release usually fall in different frames.
        // When activate_on_click is false, a press on a row that was neither focused, selected nor
        // just moved onto merely selects it.
        storage->SetBool(click_key, interactive && (activate_on_click || was_focused || was_selected || moved_onto));
    }
    if (interactive) {
        if (moved_onto) {
            if (!focused) {
                ImGui::SetFocusID(id, window);
            }
            selected = row;
        } else if (focused) {
            // Focus moved by keyboard or gamepad navigation takes the selection along.
            selected = row;
        }
        if (pressed) {
            if (storage->GetBool(click_key, activate_on_click || was_focused || was_selected)) {
                state.clickedRow = row;
            }
            selected = row;
        }
    }
    // The storage holds one value per key, so the highlight uses the row's id and the click flag
    // its own "##click" id.
    const ImGuiID store_id = id;
    float amount = storage->GetFloat(store_id, 0.0f);
    const float target = selected == row ? 1.0f : 0.0f;
    // Covers a share of the remaining distance each frame: at 60 frames a second about 0.27 of it,
    // so 0 goes to 0.27, then 0.46. The cap of 1 keeps a long frame from overshooting.
    amount += (target - amount) * std::min(16.0f * ImGui::GetIO().DeltaTime, 1.0f);
    // The easing alone would only approach the target, so the last hundredth is skipped.
    if (std::fabs(target - amount) < 0.01f) {
        amount = target;
    }
    storage->SetFloat(store_id, amount);
    return amount;
}

void DrawRowLabel(const ListState& state, ImFont* font, float left, float top, float right, float d,
                  const char* label, bool dim) {
    const float s = state.uiScale;
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The frame grows about a fixed centre: at d 0 it starts at 6 and is 50 high, at d 1 it starts
    // at 2 and is 58 high, and both are centred 31 units below top.
    const float frame_top = top + (6 - 4 * d) * s;
    const float frame_bottom = frame_top + (50 + 8 * d) * s;
    const float inset = (1 - d) * 8 * s;
    const ImVec2 a{left + inset, frame_top};
    const ImVec2 b{right - inset, frame_bottom};
    UiKit::DrawSelectionFrame(list, a, b, d, s);
    if (!font) {
        font = ImGui::GetFont();
    }
    float size = (21 + 3 * d) * s;
    ImVec2 text = font->CalcTextSizeA(size, FLT_MAX, 0.0f, label);
    const float room = std::max(b.x - a.x - 24 * s, 40 * s);
    if (text.x > room && text.x > 0) {
        // Shrinks a long label in proportion: 400 wide with room for 300 is drawn at three
        // quarters of its size. It is then measured again, since the centring needs the new width.
        size *= room / text.x;
        text = font->CalcTextSizeA(size, FLT_MAX, 0.0f, label);
    }
    const ImVec2 p{(a.x + b.x - text.x) / 2, (a.y + b.y - text.y) / 2};
    if (d > 0) {
        list->AddText(font, size, {p.x + 1, p.y + 1}, Rgba(0, 0, 0, static_cast<int>(std::min(d, 1.0f) * 200)), label);
    }
    // Blends one colour channel by the highlight; 190 to 255 at 0.5 gives 223. The result is not
    // clamped, so d has to stay within 0 to 1.
    auto mix = [d](float from, float to) { return static_cast<int>(std::lround(from + (to - from) * d)); };
    const u32 colour = dim ? Rgba(mix(109, 158), mix(101, 148), mix(90, 134), 255)
                           : Rgba(mix(190, 255), mix(181, 255), mix(163, 255), 255);
    list->AddText(font, size, p, colour, label);
}

ArrowAreas DrawOnOffPill(ImDrawList* list, ImVec2 min, ImVec2 max, float s, float highlight, const char* caption,
                         bool on, bool enabled, ImFont* font) {
    const float e = std::clamp(highlight, 0.0f, 1.0f);
    const float c = (min.y + max.y) / 2;
    const float alpha = (140 + 115 * e) * (enabled ? 1.0f : 0.38f);
    const u32 arrow = Rgba(static_cast<int>(std::lround(201 + 53 * e)), static_cast<int>(std::lround(158 + 85 * e)),
                           static_cast<int>(std::lround(75 + 124 * e)), static_cast<int>(std::lround(alpha)));
    list->AddTriangleFilled({min.x + 10 * s, c}, {min.x + 19 * s, c - 6 * s}, {min.x + 19 * s, c + 6 * s}, arrow);
    // The corners run the other way round than they would in a plain mirror image, so both arrows
    // wind clockwise as ImGui's anti-aliased fill expects.
    list->AddTriangleFilled({max.x - 10 * s, c}, {max.x - 19 * s, c + 6 * s}, {max.x - 19 * s, c - 6 * s}, arrow);
    const ImVec2 centre{(min.x + max.x) / 2, c};
    if (on && enabled) {
        UiKit::DrawRadialGlow(list, centre, 26 * s, 0x004B9EC9, 20.0f);
    }
    if (!font) {
        font = ImGui::GetFont();
    }
    const float size = 16 * s;
    const ImVec2 text = font->CalcTextSizeA(size, FLT_MAX, 0.0f, caption);
    const u32 colour = !enabled ? Rgba(156, 145, 131, 96) : on ? Rgba(254, 243, 199, 255) : Rgba(156, 145, 131, 255);
    list->AddText(font, size, {centre.x - text.x / 2, centre.y - text.y / 2}, colour, caption);
    // The returned areas are 27 units wide and as tall as the pill, larger than the arrows
    // themselves. Testing them for clicks is left to the caller.
    return {{min, {min.x + 27 * s, max.y}}, {{max.x - 27 * s, min.y}, max}};
}

float DrawWrappedText(ImDrawList* list, ImFont* font, float size, ImVec2 position, float wrap, u32 colour,
                      const char* text) {
    if (!text || !*text) {
        return position.y;
    }
    if (!font) {
        font = ImGui::GetFont();
    }
    // The wrapping function takes a scale relative to the font's native size, not a size in
    // pixels.
    const float scale = size / font->FontSize;
    const char* p = text;
    const char* end = text + std::char_traits<char>::length(text);
    float y = position.y;
    while (p < end) {
        const char* brk = font->CalcWordWrapPositionA(scale, p, end, wrap);
        if (brk == p) {
            // Without this step p would never advance and the loop would not end.
            ++brk; // a single glyph wider than the width still takes a line
        }
        const char* line_end = brk;
        while (line_end > p && (line_end[-1] == ' ' || line_end[-1] == '\n' || line_end[-1] == '\r')) {
            --line_end;
        }
        // Stop a line at its first line break.
        const char* nl = std::find(p, line_end, '\n');
        if (nl != line_end) {
            line_end = nl;
            // Resumes just after the line break, dropping whatever else the wrapping had fitted on
            // this line.
            brk = nl + 1;
        }
        list->AddText(font, size, {position.x, y}, colour, p, line_end);
        y += 1.4f * size;
        p = brk;
        // Swallows whole runs of blanks and breaks, so "a\n\nb" gives two lines with no empty one
        // between.
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r')) {
            ++p;
        }
    }
    return y;
}

bool HintButton(ImDrawList* list, float& pen_x, float centre_y, float key_size, int kind, const char* caption,
                ImFont* font, float caption_size, bool clickable) {
    if (!font) {
        font = ImGui::GetFont();
    }
    const float width = UiKit::ActionHintWidth(kind, caption, font, key_size, caption_size);
    const float left = pen_x - width;
    if (list) {
        UiKit::DrawActionHint(list, left, centre_y, key_size, kind, caption, font, caption_size);
    }
    const float old_pen = pen_x;
    // Moved before the early return below, so a bar is laid out the same whether or not its hints
    // can be clicked.
    pen_x = left - 0.95f * caption_size;
    if (!clickable || !UiInput::Pressed(Key::MouseLeft)) {
        return false;
    }
    const ImVec2 pad = ImGui::GetStyle().TouchExtraPadding;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const ImVec2 a{left - pad.x, centre_y - key_size - pad.y};
    const ImVec2 b{old_pen + pad.x, centre_y + key_size + pad.y};
    // The position alone is not enough: the hover test rejects clicks that land on another window
    // covering the hint.
    return Inside(mouse, a, b) && ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows);
}

bool ShapeRecord::Replay(ImDrawList* list, u64 key, ImVec2 origin) {
    if (!valid_ || key != key_) {
        return false;
    }
    const ImVec2 d{origin.x - origin_.x, origin.y - origin_.y};
    // Reserving may start a new draw command and restart the vertex numbering, so the write
    // pointers and _VtxCurrentIdx may be read only after it.
    list->PrimReserve(indices_.Size, vertices_.Size);
    ImDrawVert* out = list->_VtxWritePtr;
    std::memcpy(out, vertices_.Data, static_cast<std::size_t>(vertices_.Size) * sizeof(ImDrawVert));
    if (d.x != 0 || d.y != 0) {
        for (int i = 0; i < vertices_.Size; ++i) {
            out[i].pos.x += d.x;
            out[i].pos.y += d.y;
        }
    }
    const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
    ImDrawIdx* idx = list->_IdxWritePtr;
    for (int i = 0; i < indices_.Size; ++i) {
        // Stored indices count from the shape's own first vertex: index 2 with base 100 becomes
        // 102.
        idx[i] = static_cast<ImDrawIdx>(base + indices_[i]);
    }
    list->_VtxWritePtr += vertices_.Size;
    list->_IdxWritePtr += indices_.Size;
    list->_VtxCurrentIdx += static_cast<unsigned>(vertices_.Size);
    return true;
}

void ShapeRecord::Begin(ImDrawList* list) {
    commands_ = list->CmdBuffer.Size;
    first_vertex_ = list->VtxBuffer.Size;
    first_index_ = list->IdxBuffer.Size;
    // Taken from the list's running index and not from the buffer size, as the two differ once a
    // vertex offset is in use.
    base_ = list->_VtxCurrentIdx;
    vertex_offset_ = list->_CmdHeader.VtxOffset;
}

void ShapeRecord::End(ImDrawList* list, u64 key, ImVec2 origin) {
    // A failed check also retires an earlier recording, so Replay returns false until an End
    // succeeds.
    valid_ = list->CmdBuffer.Size == commands_ && list->_CmdHeader.VtxOffset == vertex_offset_;
    if (!valid_) {
        return;
    }
    key_ = key;
    origin_ = origin;
    // Takes everything added to the list since Begin, so nothing foreign to the shape may be drawn
    // in between.
    vertices_.resize(list->VtxBuffer.Size - first_vertex_);
    for (int i = 0; i < vertices_.Size; ++i) {
        vertices_[i] = list->VtxBuffer[first_vertex_ + i];
    }
    indices_.resize(list->IdxBuffer.Size - first_index_);
    for (int i = 0; i < indices_.Size; ++i) {
        indices_[i] = static_cast<ImDrawIdx>(list->IdxBuffer[first_index_ + i] - base_);
    }
}

// Hashes the bytes as they lie in memory, so the order of the calls matters and types with padding
// bytes are unsuitable: equal values could give different keys.
ShapeKey& ShapeKey::Add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        value = (value ^ bytes[i]) * 0x100000001b3ull;
    }
    return *this;
}

ShapeKey& ShapeKey::AddText(const char* text) {
    // The terminating zero is hashed too, which keeps "ab" then "c" apart from "a" then "bc". The
    // text must not be null.
    return Add(text, std::char_traits<char>::length(text) + 1);
}

} // namespace Zeph::ControlsUi
