/*
 * Draws the overlay's decorations, key caps, pad buttons and action hints straight into ImGui draw
 * lists, and turns key and pad presses into list steps. Drawing calls append geometry at the
 * coordinates given, so what is drawn later covers what came before, and several shapes rely on
 * that to cut holes. UsePadHints picks between key caps and pad glyphs and UsePlayStationGlyphs
 * between the two glyph sets, both from shared state read at the moment of the call. A hint must
 * therefore be measured and drawn under the same state, with the same font and sizes. Curved and
 * notched shapes go through FillConcavePolygon, which triangulates them itself.
 */
#include "ui/widget_kit.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <SDL_scancode.h>
#include <imgui_internal.h>

#include "ui/input_tracker.h"
#include "ui/key_state.h"

namespace Zeph::UiKit {

namespace {
// One centre vertex and 10 rings of 48 make 481 vertices. The inner fan has 48 triangles and the 9
// gaps between rings 96 each, 912 in all or 2736 indices. DrawRadialGlow reserves these numbers
// and must write exactly as many.
constexpr int kGlowRings = 10;
constexpr int kGlowSegments = 48;
constexpr int kGlowVertices = 1 + kGlowRings * kGlowSegments;
constexpr int kGlowIndices = 3 * (kGlowSegments + (kGlowRings - 1) * 2 * kGlowSegments);
constexpr ImWchar kOmega = 0x03A9;
constexpr const char* kOmegaText = "\xCE\xA9";
// Every font holds it: the emblem of a build whose fonts have no Ω.
constexpr const char* kPlainEmblemText = "Z";
} // namespace

OverlayFonts& Fonts() {
    static OverlayFonts fonts;
    return fonts;
}

void DrawRadialGlow(ImDrawList* list, ImVec2 centre, float radius, u32 rgb, float peak_alpha) {
    // The ring directions, once: a glow is drawn every frame.
    static const auto kDirections = [] {
        std::array<ImVec2, kGlowSegments> d{};
        for (int j = 0; j < kGlowSegments; ++j) {
            const float a = 6.2831855f * static_cast<float>(j) / kGlowSegments;
            d[j] = {std::cos(a), std::sin(a)};
        }
        return d;
    }();
    // Written straight into reserved space: a path per ring would cost ten times the work.
    list->PrimReserve(kGlowIndices, kGlowVertices);
    const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
    // Read after PrimReserve, which may start a new vertex offset and reset the index, and before
    // PrimWriteVtx, which advances it.
    const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
    list->PrimWriteVtx(centre, uv, WithAlpha(rgb, peak_alpha));
    for (int k = 1; k <= kGlowRings; ++k) {
        const float t = static_cast<float>(k) / kGlowRings;
        // The alpha falls off smoothly with distance: halfway out t is 0.5, fall is 0.75 and the
        // alpha about 0.56 of the peak. The outermost ring gets 0, so the glow ends without a
        // visible edge.
        const float fall = 1.0f - t * t;
        const u32 colour = WithAlpha(rgb, peak_alpha * fall * fall);
        const float r = radius * t;
        for (const ImVec2& d : kDirections) {
            list->PrimWriteVtx({centre.x + r * d.x, centre.y + r * d.y}, uv, colour);
        }
    }
    // Rings count from 1, as the centre vertex sits at base. The remainder wraps j, so segment 47
    // joins direction 47 back to direction 0 and closes the circle.
    auto ring = [&](int k, int j) {
        return static_cast<ImDrawIdx>(base + 1 + (k - 1) * kGlowSegments + j % kGlowSegments);
    };
    // A fan joins the centre to the first ring; after it, each segment between two neighbouring
    // rings is a quad split into two triangles.
    for (int j = 0; j < kGlowSegments; ++j) {
        list->PrimWriteIdx(base);
        list->PrimWriteIdx(ring(1, j));
        list->PrimWriteIdx(ring(1, j + 1));
    }
    for (int k = 1; k < kGlowRings; ++k) {
        for (int j = 0; j < kGlowSegments; ++j) {
            list->PrimWriteIdx(ring(k, j));
            list->PrimWriteIdx(ring(k + 1, j));
            list->PrimWriteIdx(ring(k + 1, j + 1));
            list->PrimWriteIdx(ring(k, j));
            list->PrimWriteIdx(ring(k + 1, j + 1));
            list->PrimWriteIdx(ring(k, j + 1));
        }
    }
}

// The opaque or tinted base goes down first and the glow and lines blend over it. Points are
// fractions of the panel, so the figure stretches with its shape: {0.35, 0.66} on a 1000 by 500
// panel lands at (350, 330).
void DrawPanelBackdrop(ImDrawList* list, ImVec2 size) {
    const float w = size.x;
    const float h = size.y;
    list->AddRectFilled({0, 0}, size, Palette::Backdrop);
    DrawRadialGlow(list, {0.35f * w, 0.45f * h}, 0.48f * std::max(w, h), 0x000C0F3A, 55.0f);
    // A faint branching figure; lines 2 and 3 start on points of line 1.
    static const ImVec2 kLine1[] = {{0.025f, 0.88f}, {0.18f, 0.72f}, {0.35f, 0.66f}, {0.63f, 0.50f}, {0.96f, 0.30f}};
    static const ImVec2 kLine2[] = {{0.35f, 0.66f}, {0.43f, 0.80f}, {0.58f, 0.91f}};
    static const ImVec2 kLine3[] = {{0.63f, 0.50f}, {0.71f, 0.25f}, {0.88f, 0.12f}};
    static const ImVec2 kLine4[] = {{0.11f, 0.33f}, {0.30f, 0.36f}, {0.43f, 0.19f}};
    struct Line {
        const ImVec2* points;
        int count;
    };
    static const Line kLines[] = {{kLine1, 5}, {kLine2, 3}, {kLine3, 3}, {kLine4, 3}};
    for (const Line& line : kLines) {
        // Sized for the longest line above; a line with more points needs a larger array here.
        ImVec2 points[5];
        for (int i = 0; i < line.count; ++i) {
            points[i] = {line.points[i].x * w, line.points[i].y * h};
        }
        list->AddPolyline(points, line.count, WithAlpha(Palette::Gold, 14.0f), ImDrawFlags_None, 1.3f);
    }
}

// Draws the whole band as one open polyline of repeated tiles, each 1.25 times as wide as the band
// is high. With width 110 and height 16, g is 4 and a tile 20, so 5 tiles fit and the remaining 10
// pixels are split, 5 on each side.
void DrawMeanderBand(ImDrawList* list, ImVec2 position, float width, float height, u32 colour,
                     float thickness) {
    // Written as negated comparisons so that NaN is refused too; past this point the tile width is
    // a nonzero divisor.
    if (!(width > 0.0f) || !(height > 0.0f)) {
        return;
    }
    const float g = 0.25f * height;
    const float tile = 5.0f * g;
    int n = static_cast<int>(width / tile);
    // At least one tile is drawn, still centred. In a band narrower than a tile it reaches past
    // both ends: width 10 with a tile of 20 starts 5 pixels left of position.x.
    if (n < 2) {
        n = 1;
    }
    const float s = position.x + (width - static_cast<float>(n) * tile) / 2.0f;
    const float top = position.y;
    const float bottom = position.y + height;
    ImVector<ImVec2> points;
    points.reserve(9 * n + 2);
    points.push_back({s, bottom});
    for (int i = 0; i < n; ++i) {
        const float c = s + static_cast<float>(i) * tile;
        points.push_back({c + g, bottom});
        points.push_back({c + g, top});
        points.push_back({c + 4 * g, top});
        points.push_back({c + 4 * g, top + 3 * g});
        points.push_back({c + 2 * g, top + 3 * g});
        points.push_back({c + 2 * g, top + 1.5f * g});
        points.push_back({c + 3 * g, top + 1.5f * g});
        points.push_back({c + 3 * g, bottom});
        // This point is the next tile's c at the bottom, so neighbouring tiles join without a gap.
        points.push_back({c + 5 * g, bottom});
    }
    if (points.Size >= 2) {
        list->AddPolyline(points.Data, points.Size, colour, ImDrawFlags_None, thickness);
    }
}

// Blends an idle look, weighted by 1 - selection, with a selected look weighted by selection. At
// 0.25 the idle border has alpha 33.75 of its 45 and the selected border 63.75 of its 255. The
// selected parts are drawn second and cover the idle ones.
void DrawSelectionFrame(ImDrawList* list, ImVec2 min, ImVec2 max, float selection, float scale) {
    const float r = 3.0f * scale;
    const float u = std::clamp(1.0f - selection, 0.0f, 1.0f);
    const ImVec2 bar_top{min.x + 1.0f, min.y + 1.5f};
    const ImVec2 bar_bottom{min.x + 1.0f, max.y - 1.5f};
    list->AddRectFilled(min, max, WithAlpha(Palette::FrameFill, 160.0f * u), r);
    // Skips a stroke whose alpha would be cut to 0: here that is the case once u falls below 1/45.
    // The other strokes are tested the same way with their own peaks.
    if (static_cast<s32>(45.0f * u) != 0) {
        list->AddRect(min, max, WithAlpha(Palette::Gold, 45.0f * u), r, ImDrawFlags_None, 1.0f);
    }
    if (static_cast<s32>(85.0f * u) != 0) {
        list->AddLine(bar_top, bar_bottom, WithAlpha(Palette::Gold, 85.0f * u), 2.5f);
    }
    if (!(selection > 0.0f)) {
        return;
    }
    const float o = std::min(selection, 1.0f);
    // The colours run from the top left clockwise. This ImGui call has no rounding, so the
    // gradient has square corners beneath the rounded border.
    list->AddRectFilledMultiColor(min, max, WithAlpha(0x1016A3, 235.0f * o), WithAlpha(0x0A0C4B, 190.0f * o),
                                  WithAlpha(0x060628, 120.0f * o), WithAlpha(0x0E1173, 220.0f * o));
    if (static_cast<s32>(255.0f * o) != 0) {
        list->AddRect(min, max, WithAlpha(Palette::Gold, 255.0f * o), r, ImDrawFlags_None, 1.8f);
        list->AddLine(bar_top, bar_bottom, WithAlpha(Palette::Cream, 255.0f * o), 4.5f);
    }
    if (static_cast<s32>(75.0f * o) != 0) {
        list->AddRect({min.x - 2, min.y - 2}, {max.x + 2, max.y + 2}, WithAlpha(Palette::Ember, 75.0f * o),
                      4.0f * scale, ImDrawFlags_None, 2.0f);
    }
}

// FindGlyphNoFallback gives null for a missing glyph instead of a substitute, so the first font
// that really holds the Ω wins. Entries of Fonts may be null. The last resort is ImGui's current
// font, whether it has the glyph or not.
ImFont* EmblemFont() {
    for (ImFont* font : {Fonts().emblem, Fonts().display, Fonts().regular}) {
        if (font && font->FindGlyphNoFallback(kOmega)) {
            return font;
        }
    }
    return ImGui::GetFont();
}

// Asks the chosen font again because the last resort in EmblemFont may lack the Ω; the letter is
// used then.
const char* EmblemGlyph() {
    return EmblemFont()->FindGlyphNoFallback(kOmega) ? kOmegaText : kPlainEmblemText;
}

void DrawEmblem(ImDrawList* list, ImVec2 centre, float size, float glow) {
    if (!(size > 0.0f)) {
        return;
    }
    // The peak runs from 28 at a glow of 0 or less to 36 at 1 or more; a glow of 0.5 gives 32.
    const float peak = glow > 1.0f ? 36.0f : 28.0f + 8.0f * std::max(glow, 0.0f);
    DrawRadialGlow(list, centre, 1.45f * size, 0x004182C9, peak);
    ImFont* font = EmblemFont();
    const char* text = EmblemGlyph();
    const float font_size = 2.2f * size;
    const ImVec2 measured = font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, text);
    // AddText takes the top left corner, so half the measured size is taken off the centre.
    const ImVec2 p{centre.x - measured.x / 2, centre.y - measured.y / 2};
    // The dark copy, shifted right and down, must come first so that the coloured glyph lies on
    // top of its shadow.
    list->AddText(font, font_size, {p.x + 1.0f, p.y + 1.5f}, 0xDC000000, text);
    list->AddText(font, font_size, p, 0xFF4B9EC9, text);
}

} // namespace Zeph::UiKit

// ---- Button glyphs, action hints and list navigation ----

namespace Zeph::UiKit {

// 1 forces pad hints with PlayStation glyphs, 2 forces pad hints with letter glyphs and 3 forces
// key caps. With other values the hints follow the last input device and the glyph set the kind of
// pad.
std::atomic<s32> PromptStyle{0};

namespace {
KeyTranslator g_translator = nullptr;

constexpr u32 kCream = Palette::Cream | 0xFF000000;
constexpr u32 kCrossBlue = 0xFFF5975D;
constexpr u32 kCircleRed = 0xFF5A5AF2;
constexpr u32 kSquarePink = 0xFFBE8CE2;
constexpr u32 kTriangleGreen = 0xFFA0CC5E;
constexpr u32 kLetterA = 0xFF64B97B;
constexpr u32 kLetterB = 0xFF6D6ADD;
constexpr u32 kLetterY = 0xFF59BADF;
constexpr u32 kTouchPad = 0xFF83919C;

// Twice the signed area of the triangle o, a, b; the sign tells on which side of the line from o
// to a the point b lies. For (0,0), (1,0), (0,1) it is 1, and swapping a and b makes it -1.
float Cross(ImVec2 o, ImVec2 a, ImVec2 b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

void Disc(ImDrawList* list, ImVec2 c, float r, bool highlight) {
    if (r < 0.5f) {
        return;
    }
    list->AddCircleFilled(c, r, Palette::KeyFace, 32);
    list->AddCircle(c, r, Palette::KeyEdge, 32, 1.5f);
    if (highlight && r - 1.2f >= 0.5f) {
        list->AddCircle(c, r - 1.2f, Palette::KeyHighlight, 32, 1.0f);
    }
}

void Pill(ImDrawList* list, ImVec2 c, float half_w, float half_h, float rounding) {
    const ImVec2 min{c.x - half_w, c.y - half_h};
    const ImVec2 max{c.x + half_w, c.y + half_h};
    list->AddRectFilled(min, max, Palette::KeyFace, rounding);
    list->AddRect(min, max, Palette::KeyEdge, rounding, ImDrawFlags_None, 1.5f);
    list->AddRect({min.x + 1.2f, min.y + 1.2f}, {max.x - 1.2f, max.y - 1.2f}, Palette::KeyHighlight, rounding,
                  ImDrawFlags_None, 1.0f);
}

// Fills the path built so far as a concave shape and clears it.
void PathFillConcave(ImDrawList* list, u32 colour) {
    FillConcavePolygon(list, list->_Path.Data, list->_Path.Size, colour);
    // The path belongs to the draw list, so points left in it would become part of the next shape.
    // The fill has already copied them into vertices.
    list->PathClear();
}

// Rounds to the nearest multiple of 0.5: 10.3 becomes 10.5.
float HalfPixel(float v) {
    return std::round(2.0f * v) / 2.0f;
}

// These English names are what ActionHintKey hands to the translator, so changing one changes the
// text looked up there. An action outside the first three gets INS.
const char* KeyName(int action) {
    switch (action) {
    case South: return "ENTER";
    case East: return "ESC";
    case West: return "DEL";
    default: return "INS";
    }
}

// One counter of the letter B, in letter coordinates around o at scale q.
void CutLetterBowl(ImDrawList* list, ImVec2 o, float q, float top, float bottom, float right) {
    // The fill cannot leave holes, so a counter is painted over the letter in the colour of the
    // disc behind it. It must be drawn after the letter, and on a KeyFace background.
    auto at = [&](float u, float v) { return ImVec2{o.x + q * u, o.y + q * v}; };
    list->PathLineTo(at(-0.39f, top));
    list->PathLineTo(at(0.03f, top));
    list->PathBezierCubicCurveTo(at(right, top), at(right, bottom), at(0.03f, bottom), 8);
    list->PathLineTo(at(-0.39f, bottom));
    list->PathFillConvex(Palette::KeyFace);
}

void FillLetter(ImDrawList* list, ImVec2 o, float q, const ImVec2* points, int count, u32 colour) {
    // Limits an outline to 16 points; the largest passed in has 12. Outlines are given in units of
    // q around the letter's middle, with y pointing down.
    ImVec2 placed[16];
    for (int i = 0; i < count; ++i) {
        placed[i] = {o.x + q * points[i].x, o.y + q * points[i].y};
    }
    FillConcavePolygon(list, placed, count, colour);
}

void Triangle(ImDrawList* list, ImVec2 c, ImVec2 d, float tip, float base, float half_width) {
    // The direction turned by a quarter. d must have length 1, as tip and base are distances along
    // it from c. With c at (0,0), d (0,-1), tip 10, base 5 and half_width 3, the corners are
    // (0,-10), (3,-5) and (-3,-5).
    const ImVec2 n{-d.y, d.x};
    list->AddTriangleFilled({c.x + tip * d.x, c.y + tip * d.y},
                            {c.x + base * d.x + half_width * n.x, c.y + base * d.y + half_width * n.y},
                            {c.x + base * d.x - half_width * n.x, c.y + base * d.y - half_width * n.y}, kCream);
}

// Two-character labels are centred on their ink, so "L1" and "RT" sit alike in their shapes.
void DrawCentredLabel(ImDrawList* list, ImVec2 c, const char* text, float size) {
    // The text must have two single-byte characters, since text[0] and text[1] are looked up as
    // glyphs of their own.
    ImFont* font = Fonts().semibold ? Fonts().semibold : Fonts().regular ? Fonts().regular : ImGui::GetFont();
    const ImFontGlyph* first = font->FindGlyph(static_cast<ImWchar>(text[0]));
    const ImFontGlyph* second = font->FindGlyph(static_cast<ImWchar>(text[1]));
    if (!first || !second || font->FontSize <= 0.0f) {
        return;
    }
    // The second glyph starts one advance after the first, so its edges are shifted by that much
    // to get the ink box of the pair. These are measures at the font's own size; k brings them to
    // the drawn size.
    const float x0 = std::min(first->X0, first->AdvanceX + second->X0);
    const float x1 = std::max(first->X1, first->AdvanceX + second->X1);
    const float y0 = std::min(first->Y0, second->Y0);
    const float y1 = std::max(first->Y1, second->Y1);
    const float k = size / font->FontSize;
    const ImVec2 centre{(x0 + x1) / 2 * k, (y0 + y1) / 2 * k};
    list->AddText(font, size, {std::round(c.x - centre.x), std::round(c.y - centre.y)}, kCream, text);
}

// True on the first frame down and on each repeat after the delay, counted as the key state
// counts them: both carry the same hold, and a repeat they counted on different frames would step
// the list twice.
bool Typematic(float duration, float previous, float delay, float rate) {
    // A negative duration means the key is up. With a delay of 0.275 and a rate of 0.05, steps
    // come at 0, 0.275, 0.325 seconds and so on. Several repeats passed within one long frame
    // still count as a single step.
    return duration >= 0.0f && ImGui::CalcTypematicRepeatAmount(previous, duration, delay, rate) > 0;
}

bool KeyPressed(int key, float delay, float rate) {
    const ImGuiIO& io = ImGui::GetIO();
    // The index can come from ImGui's KeyMap, which holds -1 for a key that was not mapped.
    if (key < 0 || key >= IM_ARRAYSIZE(io.KeysDown)) {
        return false;
    }
    return Typematic(io.KeysDownDuration[key], io.KeysDownDurationPrev[key], delay, rate);
}

bool NavPressed(ImGuiNavInput input, float delay, float rate) {
    const ImGuiIO& io = ImGui::GetIO();
    return Typematic(io.NavInputsDownDuration[input], io.NavInputsDownDurationPrev[input], delay, rate);
}

bool KeyHeld(int key) {
    const ImGuiIO& io = ImGui::GetIO();
    return key >= 0 && key < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[key];
}
} // namespace

void SetKeyTranslator(KeyTranslator translator) {
    g_translator = translator;
}

bool UsePadHints() {
    switch (PromptStyle.load()) {
    case 3: return false;
    case 1:
    case 2: return true;
    default: return Overlay::LastInputIsGamepad.load();
    }
}

bool UsePlayStationGlyphs() {
    switch (PromptStyle.load()) {
    case 1: return true;
    case 2: return false;
    default: return Overlay::GamepadIsPlayStation;
    }
}

bool QuestionButton(const char* label, ImVec2 size) {
    // The UI library takes the focus when the button goes down and reports the click when it
    // comes up, so the press itself must find the button deaf; its looks stay as they are.
    const bool later_click = ImGui::GetIO().MouseClicked[ImGuiMouseButton_Left] &&
                             UiInput::Clicks(UiInput::Key::MouseLeft) > 1;
    // Only the frame of the press is disabled. A button that did not become active then reports
    // nothing on release, although it is enabled again by that time.
    ImGui::PushItemFlag(ImGuiItemFlags_Disabled, later_click);
    const bool pressed = ImGui::Button(label, size);
    ImGui::PopItemFlag();
    return pressed;
}

// Triangulates by cutting ears: it looks for a convex corner whose triangle holds no other
// remaining point, emits it, drops the corner and starts again. The outline may run either way
// round, must not cross itself and must not repeat its first point at the end, because the closing
// edge is implied. Colours with zero alpha draw nothing.
void FillConcavePolygon(ImDrawList* list, const ImVec2* points, int count, u32 colour) {
    if (count < 3 || (colour & IM_COL32_A_MASK) == 0) {
        return;
    }
    float area = 0.0f;
    for (int i = 0; i < count; ++i) {
        const ImVec2 a = points[i];
        const ImVec2 b = points[(i + 1) % count];
        // Shoelace sum, twice the signed area. Its sign becomes winding, which lets the corner
        // tests below treat both directions alike.
        area += a.x * b.y - b.x * a.y;
    }
    const float winding = area >= 0.0f ? 1.0f : -1.0f;
    // All the reserved indices must be written. Each cut emits one triangle and removes one point,
    // and the closing fan emits left.Size - 2, so the total is always count - 2: an outline of 8
    // points gives 5 cuts and 1 fan triangle.
    list->PrimReserve((count - 2) * 3, count);
    const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
    const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
    for (int i = 0; i < count; ++i) {
        list->PrimWriteVtx(points[i], uv, colour);
    }
    ImVector<int> left;
    left.resize(count);
    for (int i = 0; i < count; ++i) {
        left[i] = i;
    }
    auto emit = [&](int a, int b, int c) {
        list->PrimWriteIdx(static_cast<ImDrawIdx>(base + a));
        list->PrimWriteIdx(static_cast<ImDrawIdx>(base + b));
        list->PrimWriteIdx(static_cast<ImDrawIdx>(base + c));
    };
    while (left.Size > 3) {
        bool clipped = false;
        for (int i = 0; i < left.Size && !clipped; ++i) {
            const int a = left[(i + left.Size - 1) % left.Size];
            const int b = left[i];
            const int c = left[(i + 1) % left.Size];
            if (winding * Cross(points[a], points[b], points[c]) <= 0.0f) {
                continue; // reflex or flat corner
            }
            bool inside = false;
            for (int j = 0; j < left.Size && !inside; ++j) {
                const int p = left[j];
                if (p == a || p == b || p == c) {
                    continue;
                }
                // A point on an edge counts as inside too, so an ear that merely touches another
                // corner is not cut.
                inside = winding * Cross(points[a], points[b], points[p]) >= 0.0f &&
                         winding * Cross(points[b], points[c], points[p]) >= 0.0f &&
                         winding * Cross(points[c], points[a], points[p]) >= 0.0f;
            }
            if (!inside) {
                emit(a, b, c);
                left.erase(left.Data + i);
                // Ends the scan, because removing a corner changes its two neighbours and may turn
                // them into ears.
                clipped = true;
            }
        }
        if (!clipped) {
            break; // self-touching outline: fan what is left so the reserved space is filled
        }
    }
    // Normally three points are left and this emits the last triangle.
    for (int k = 1; k + 1 < left.Size; ++k) {
        emit(left[0], left[k], left[k + 1]);
    }
}

// c is the centre of the whole key, h its height. The cap is at least square and grows with its
// text: at h 30, text 20 wide gives 38.6. If max_width cuts that to 25, the room for text is 16
// and the font shrinks by 16/20. A nonzero arrow replaces the text, keeps the cap square and must
// have length 1.
void DrawKeycap(ImDrawList* list, ImVec2 c, float h, const char* text, ImFont* font, float max_width,
                ImVec2 arrow) {
    if (!font) {
        font = ImGui::GetFont();
    }
    if (!text) {
        text = "";
    }
    const bool has_arrow = arrow.x != 0.0f || arrow.y != 0.0f;
    float width = h;
    if (!has_arrow) {
        width = std::max(font->CalcTextSizeA(0.46f * h, FLT_MAX, 0.0f, text).x + 0.62f * h, h);
    }
    const float w = std::min(max_width, width);
    const float left = c.x - w / 2;
    const float right = c.x + w / 2;
    const float top = c.y - h / 2;
    const float bottom = c.y + h / 2;
    // The face stops a tenth of the height above the bottom, leaving a strip of the edge colour
    // that reads as the key's side. Text and arrow are centred on the face, not on the whole key.
    const float face = bottom - 0.1f * h;
    const float rounding = 0.22f * h;
    list->AddRectFilled({left, top + 0.1f * h}, {right, bottom}, Palette::KeyEdge, rounding);
    list->AddRectFilled({left, top}, {right, face}, Palette::KeyFace, rounding);
    list->AddRect({left, top}, {right, face}, Palette::KeyEdge, rounding, ImDrawFlags_None, 1.5f);
    list->AddRect({left + 1.2f, top + 1.2f}, {right - 1.2f, face - 1.2f}, Palette::KeyHighlight, rounding,
                  ImDrawFlags_None, 1.0f);
    const ImVec2 m{c.x, (top + face) / 2};
    if (has_arrow) {
        const float s = 0.24f * h;
        // The shaft runs from s behind the middle to half of s before it, so it ends inside the
        // head, which reaches from the middle to s.
        list->AddLine({m.x - s * arrow.x, m.y - s * arrow.y}, {m.x + 0.5f * s * arrow.x, m.y + 0.5f * s * arrow.y},
                      kCream, std::max(0.08f * h, 1.6f));
        Triangle(list, m, arrow, s, 0.0f, 0.62f * s);
        return;
    }
    float f = 0.46f * h;
    ImVec2 size = font->CalcTextSizeA(f, FLT_MAX, 0.0f, text);
    const float room = w - 0.3f * h;
    if (size.x > room && size.x > 0.0f) {
        f *= room / size.x;
        size = font->CalcTextSizeA(f, FLT_MAX, 0.0f, text);
    }
    list->AddText(font, f, {m.x - size.x / 2, m.y - size.y / 2}, kCream, text);
}

// r is the radius of the disc. A kind outside the four leaves the disc empty.
void DrawFaceButtonGlyph(ImDrawList* list, ImVec2 c, float r, int kind) {
    Disc(list, c, r, true);
    if (UsePlayStationGlyphs()) {
        const float s = 0.44f * r;
        const float t = 2.6f;
        switch (kind) {
        case South:
            list->AddLine({c.x - s, c.y - s}, {c.x + s, c.y + s}, kCrossBlue, t);
            list->AddLine({c.x + s, c.y - s}, {c.x - s, c.y + s}, kCrossBlue, t);
            break;
        case East:
            if (s >= 0.5f) {
                list->AddCircle(c, s, kCircleRed, 24, t);
            }
            break;
        case West:
            list->AddRect({c.x - s, c.y - s}, {c.x + s, c.y + s}, kSquarePink, 0.0f, ImDrawFlags_None, t);
            break;
        case North: {
            const ImVec2 points[] = {{c.x, c.y - 1.15f * s}, {c.x + 1.1f * s, c.y + 0.85f * s},
                                     {c.x - 1.1f * s, c.y + 0.85f * s}};
            list->AddPolyline(points, 3, kTriangleGreen, ImDrawFlags_Closed, t);
            break;
        }
        default: break;
        }
        return;
    }
    const float q = 0.5f * r;
    const ImVec2 o{HalfPixel(c.x), HalfPixel(c.y)};
    auto at = [&](float u, float v) { return ImVec2{o.x + q * u, o.y + q * v}; };
    switch (kind) {
    case South: {
        static const ImVec2 kA[] = {{-0.21f, -1}, {0.21f, -1}, {0.98f, 1}, {0.57f, 1},
                                    {0.40f, 0.54f}, {-0.40f, 0.54f}, {-0.57f, 1}, {-0.98f, 1}};
        FillLetter(list, o, q, kA, 8, kLetterA);
        // The opening of the A, painted over the filled outline in the colour of the disc.
        list->AddTriangleFilled(at(-0.27f, 0.18f), at(0, -0.53f), at(0.27f, 0.18f), Palette::KeyFace);
        break;
    }
    case East:
        // The outline of the B runs as one path down its right side, where the waist between the
        // two bowls bends inward. That dent is why the concave fill is needed. The two counters
        // are cut out afterwards.
        list->PathLineTo(at(-0.79f, -1));
        list->PathLineTo(at(0.06f, -1));
        list->PathBezierCubicCurveTo(at(0.5f, -1), at(0.74f, -0.81f), at(0.74f, -0.54f), 6);
        list->PathBezierCubicCurveTo(at(0.74f, -0.34f), at(0.63f, -0.17f), at(0.43f, -0.08f), 6);
        list->PathBezierCubicCurveTo(at(0.69f, -0.04f), at(0.85f, 0.15f), at(0.85f, 0.42f), 6);
        list->PathBezierCubicCurveTo(at(0.85f, 0.8f), at(0.57f, 1), at(0.09f, 1), 6);
        list->PathLineTo(at(-0.79f, 1));
        PathFillConcave(list, kLetterB);
        CutLetterBowl(list, o, q, -0.68f, -0.20f, 0.50f);
        CutLetterBowl(list, o, q, 0.12f, 0.68f, 0.63f);
        break;
    case West: {
        static const ImVec2 kX[] = {{-0.92f, -1}, {-0.45f, -1}, {0, -0.34f}, {0.45f, -1}, {0.92f, -1}, {0.24f, 0},
                                    {0.92f, 1},   {0.45f, 1},   {0, 0.34f},  {-0.45f, 1}, {-0.92f, 1}, {-0.24f, 0}};
        FillLetter(list, o, q, kX, 12, kCrossBlue);
        break;
    }
    case North: {
        static const ImVec2 kY[] = {{-0.93f, -1}, {-0.47f, -1}, {0, -0.25f},   {0.47f, -1},  {0.93f, -1},
                                    {0.20f, 0.13f}, {0.20f, 1},  {-0.20f, 1}, {-0.20f, 0.13f}};
        FillLetter(list, o, q, kY, 9, kLetterY);
        break;
    }
    default: break;
    }
}

std::string ActionHintKey(int action) {
    const char* english = KeyName(action);
    // Without a translator the English name is shown. Measuring and drawing both come through
    // here, so they see the same text while the translator stays the same.
    return g_translator ? g_translator(english) : std::string(english);
}

namespace {

// The width of a hint's face-button glyph or key cap.
float HintGlyphWidth(const std::string& key, ImFont* font, float z) {
    if (UsePadHints()) {
        return 2.0f * z;
    }
    const float k = 1.7f * z;
    // Repeats the width rule of DrawKeycap for a cap 1.7 z high with no width limit. The two must
    // change together, or the label will overlap the cap or drift away from it.
    return std::max(font->CalcTextSizeA(0.46f * k, FLT_MAX, 0.0f, key.c_str()).x + 0.62f * k, k);
}
} // namespace

// Gives the space DrawActionHint takes with the same arguments, for laying out hints in a row. A
// null or empty label adds neither text nor gap. With a pad glyph, z 10 and label_size 20, the
// label starts 31 to the right: 20 for the glyph and 11 for the gap.
float ActionHintWidth(int action, const char* label, ImFont* font, float z, float label_size) {
    if (!font) {
        font = ImGui::GetFont();
    }
    float w = HintGlyphWidth(ActionHintKey(action), font, z);
    if (label && *label) {
        w += 0.55f * label_size + font->CalcTextSizeA(label_size, FLT_MAX, 0.0f, label).x;
    }
    return w;
}

// x is the left edge and y the vertical middle of the glyph. A null font means ImGui's current
// one, as it does when measuring, so pass the same font to both.
void DrawActionHint(ImDrawList* list, float x, float y, float z, int action, const char* label, ImFont* font,
                    float label_size) {
    if (!font) {
        font = ImGui::GetFont();
    }
    const std::string text = ActionHintKey(action);
    const float w = HintGlyphWidth(text, font, z);
    if (UsePadHints()) {
        DrawFaceButtonGlyph(list, {x + z, y}, z, action);
    } else {
        DrawKeycap(list, {x + w / 2, y}, 1.7f * z, text.c_str(), font, FLT_MAX, {0, 0});
    }
    if (label && *label) {
        // The label's top is placed 0.55 of its size above y, which sets it about level with the
        // middle of the glyph.
        list->AddText(font, label_size, {x + w + 0.55f * label_size, y - 0.55f * label_size}, kCream, label);
    }
}

namespace {
void HomeMarkPlayStation(ImDrawList* list, ImVec2 c, float r) {
    // A small house: curved roof over a body with a door notch, in unit coordinates.
    const float k = 0.68f * r;
    const ImVec2 o{c.x, c.y - 0.035f * r};
    auto at = [&](float u, float v) { return ImVec2{o.x + k * u, o.y + k * v}; };
    list->PathLineTo(at(0, -0.85f));
    list->PathBezierCubicCurveTo(at(0.3f, -0.6f), at(0.6f, -0.35f), at(0.9f, -0.1f), 6);
    list->PathLineTo(at(0.62f, -0.1f));
    list->PathLineTo(at(0.62f, 0.8f));
    list->PathLineTo(at(0.18f, 0.8f));
    list->PathLineTo(at(0.18f, 0.35f));
    list->PathLineTo(at(-0.18f, 0.35f));
    list->PathLineTo(at(-0.18f, 0.8f));
    list->PathLineTo(at(-0.62f, 0.8f));
    list->PathLineTo(at(-0.62f, -0.1f));
    list->PathLineTo(at(-0.9f, -0.1f));
    list->PathBezierCubicCurveTo(at(-0.6f, -0.35f), at(-0.3f, -0.6f), at(0, -0.85f), 6);
    // FillConcavePolygon closes the outline itself, and a doubled point would lie on the corner of
    // an ear and block its cut.
    list->_Path.pop_back(); // the curve ends on the first point
    PathFillConcave(list, kCream);
}

void HomeMarkXbox(ImDrawList* list, ImVec2 c, float r) {
    const float k = 0.615f * r;
    if (k < 0.5f) {
        return;
    }
    list->AddCircleFilled(c, k, kCream);
    // An X of two swept strokes cut out of the disc.
    auto at = [&](float u, float v) { return ImVec2{c.x + k * u, c.y + k * v}; };
    list->PathLineTo(at(-0.55f, -0.75f));
    list->PathBezierCubicCurveTo(at(-0.25f, -0.55f), at(-0.1f, -0.35f), at(0, -0.25f), 4);
    list->PathBezierCubicCurveTo(at(0.1f, -0.35f), at(0.25f, -0.55f), at(0.55f, -0.75f), 4);
    list->PathLineTo(at(0.75f, -0.55f));
    list->PathBezierCubicCurveTo(at(0.5f, -0.3f), at(0.3f, -0.1f), at(0.2f, 0), 4);
    list->PathBezierCubicCurveTo(at(0.35f, 0.2f), at(0.6f, 0.5f), at(0.8f, 0.75f), 4);
    list->PathLineTo(at(0.55f, 0.9f));
    list->PathBezierCubicCurveTo(at(0.35f, 0.6f), at(0.15f, 0.35f), at(0, 0.22f), 4);
    list->PathBezierCubicCurveTo(at(-0.15f, 0.35f), at(-0.35f, 0.6f), at(-0.55f, 0.9f), 4);
    list->PathLineTo(at(-0.8f, 0.75f));
    list->PathBezierCubicCurveTo(at(-0.6f, 0.5f), at(-0.35f, 0.2f), at(-0.2f, 0), 4);
    list->PathBezierCubicCurveTo(at(-0.3f, -0.1f), at(-0.5f, -0.3f), at(-0.75f, -0.55f), 4);
    // Filled in the disc's face colour, so the mark looks cut through. The last curve ends at
    // (-0.75, -0.55), away from the first point, so no point is removed here.
    PathFillConcave(list, Palette::KeyFace);
}
} // namespace

// z is the size of the glyph around its centre c; round buttons have it as their diameter. The
// range tests and table lookups rest on the order of the ids, so a new id must not be put inside
// one of these groups.
void DrawPadButtonGlyph(ImDrawList* list, ImVec2 c, float z, int id) {
    const float r = z / 2;
    const float t = std::max(0.07f * z, 1.5f);
    const bool ps = UsePlayStationGlyphs();
    static const char* const kLabels[2][6] = {{"LB", "RB", "LT", "RT", "LS", "RS"},
                                               {"L1", "R1", "L2", "R2", "L3", "R3"}};
    if (id >= PadSouth && id <= PadNorth) {
        // The id is passed on unchanged, so PadSouth to PadNorth must have the same values as the
        // face button kinds.
        DrawFaceButtonGlyph(list, c, r, id);
    } else if (id >= PadLeftShoulder && id <= PadRightTrigger) {
        Pill(list, c, 0.95f * z, 0.36f * z, 0.288f * z);
        // ps picks the row, 0 for the letter names and 1 for the numbered ones. The columns follow
        // the ids from PadLeftShoulder on, with the two sticks right after the triggers.
        DrawCentredLabel(list, c, kLabels[ps][id - PadLeftShoulder], 0.5f * z);
    } else if (id == PadLeftStick || id == PadRightStick) {
        Disc(list, c, r, false);
        DrawCentredLabel(list, c, kLabels[ps][id - PadLeftShoulder], 0.46f * z);
    } else if (id == PadGuide) {
        Disc(list, c, r, true);
        if (ps) {
            HomeMarkPlayStation(list, c, r);
        } else {
            HomeMarkXbox(list, c, r);
        }
    } else if (id == PadOptions) {
        Pill(list, c, 0.75f * z, 0.32f * z, 0.256f * z);
        for (float dy : {-0.13f * z, 0.0f, 0.13f * z}) {
            list->AddLine({c.x - 0.22f * z, c.y + dy}, {c.x + 0.22f * z, c.y + dy}, kCream, t);
        }
    } else if (id == PadBack) {
        Pill(list, c, 1.05f * z, 0.41f * z, 0.328f * z);
        if (ps) {
            const float y = c.y - 0.41f * z + 0.2f * z;
            list->AddLine({c.x - 0.5f * z, y}, {c.x + 0.5f * z, y}, kTouchPad, t);
        } else {
            const float hw = 0.19f * z;
            const float hh = 0.14f * z;
            // Two overlapping windows: the rear outline is drawn first, then the front one is
            // filled with the face colour to hide the part of the rear it covers.
            const ImVec2 rear{c.x - 0.1f * z, c.y - 0.07f * z};
            const ImVec2 front{c.x + 0.1f * z, c.y + 0.07f * z};
            list->AddRect({rear.x - hw, rear.y - hh}, {rear.x + hw, rear.y + hh}, kCream, 0.0f, ImDrawFlags_None, t);
            list->AddRectFilled({front.x - hw, front.y - hh}, {front.x + hw, front.y + hh}, Palette::KeyFace);
            list->AddRect({front.x - hw, front.y - hh}, {front.x + hw, front.y + hh}, kCream, 0.0f, ImDrawFlags_None,
                          t);
        }
    } else if (id >= PadDpadUp && id <= PadDpadRight) {
        const float l = 0.5f * z;
        const float b = 0.18f * z;
        const float g = 1.4f;
        // Both arms are laid down in the edge colour, larger by g on each side, before either is
        // filled with the face colour. Drawing arm by arm would leave edge lines across the middle
        // of the cross.
        list->AddRectFilled({c.x - l - g, c.y - b - g}, {c.x + l + g, c.y + b + g}, Palette::KeyEdge, 2.0f);
        list->AddRectFilled({c.x - b - g, c.y - l - g}, {c.x + b + g, c.y + l + g}, Palette::KeyEdge, 2.0f);
        list->AddRectFilled({c.x - l, c.y - b}, {c.x + l, c.y + b}, Palette::KeyFace, 2.0f);
        list->AddRectFilled({c.x - b, c.y - l}, {c.x + b, c.y + l}, Palette::KeyFace, 2.0f);
        static const ImVec2 kDirs[] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
        // The table follows the id order up, down, left, right.
        Triangle(list, c, kDirs[id - PadDpadUp], 0.41f * z, 0.21f * z, 0.108f * z);
    } else {
        static const ImVec2 kDirs[] = {{0, -1}, {0, 1}, {-1, 0}};
        // Right is the fallback: an id that matched no branch above is drawn as a stick pushed
        // right.
        const ImVec2 d = id >= PadStickUp && id <= PadStickLeft ? kDirs[id - PadStickUp] : ImVec2{1, 0};
        Disc(list, c, r, false);
        if (0.42f * r >= 0.5f) {
            // The inner ring is shifted against the direction and ends 0.30 r from the centre on
            // the arrow's side, clear of the arrow, which runs from 0.58 r to 0.86 r.
            list->AddCircle({c.x - 0.12f * r * d.x, c.y - 0.12f * r * d.y}, 0.42f * r, Palette::KeyEdge, 24, 1.5f);
        }
        Triangle(list, c, d, 0.86f * r, 0.58f * r, 0.2f * r);
    }
}

// Returns -1 for a step up, 1 for a step down and 0 for none, also when both come in the same
// frame. It needs a running ImGui frame, and it has side effects: it claims the keys it reads and
// can cancel ImGui's own focus move.
int ReadListNavigation() {
    using UiInput::Key;
    ImGuiContext& g = *GImGui;
    const ImGuiIO& io = g.IO;
    // One owner for every list, not one per window: a screen has one list taking keys at a time.
    static const u32 owner = UiInput::OwnerId("##ListNavigation");
    // The library's own navigation would move focus on the same presses; the move request it made
    // this frame is dropped below whenever the list takes them.
    const int up = io.KeyMap[ImGuiKey_UpArrow];
    const int down = io.KeyMap[ImGuiKey_DownArrow];
    // A text field being edited keeps its keys, letters as well as arrows.
    const bool editing = g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId;
    constexpr float kDelay = 0.275f;
    constexpr float kRate = 0.050f;
    // The pad repeats sooner and faster than the keyboard: 0.198 seconds to the first repeat and
    // 0.04 between the following ones.
    const float pad_delay = 0.72f * kDelay;
    const float pad_rate = 0.80f * kRate;
    // Only the keyboard is held back while a text field is edited; the pad goes on stepping the
    // list.
    auto key = [&](Key k) { return !editing && UiInput::PressedWithRepeat(k, kDelay, kRate, owner); };
    auto pad = [&](Key k) { return UiInput::PressedWithRepeat(k, pad_delay, pad_rate, owner); };
    // The key state carries the overlay screens' input; the library's key and navigation arrays
    // still carry the input of screens whose frames are fed through them.
    const bool previous = pad(Key::GamepadDpadUp) || key(Key::UpArrow) || key(Key::W) ||
                          NavPressed(ImGuiNavInput_DpadUp, pad_delay, pad_rate) ||
                          (!editing && KeyPressed(up, kDelay, kRate)) ||
                          (!editing && KeyPressed(SDL_SCANCODE_W, kDelay, kRate));
    // The sources are joined into one flag per direction, so a press reported by both the key
    // state and the library's arrays is one step, not two.
    const bool next = pad(Key::GamepadDpadDown) || key(Key::DownArrow) || key(Key::S) ||
                      NavPressed(ImGuiNavInput_DpadDown, pad_delay, pad_rate) ||
                      (!editing && KeyPressed(down, kDelay, kRate)) ||
                      (!editing && KeyPressed(SDL_SCANCODE_S, kDelay, kRate));
    // Covers the frames between repeats, when an arrow is down but gives no step. Without it
    // ImGui's own navigation could move the focus in those frames.
    const bool arrows_held = UiInput::Down(Key::UpArrow, owner) || UiInput::Down(Key::DownArrow, owner) ||
                             KeyHeld(up) || KeyHeld(down);
    // W and S are claimed with the arrows: a press that steps the list is no press for what is
    // drawn after it in the frame.
    if (!editing) {
        for (Key k : {Key::UpArrow, Key::DownArrow, Key::W, Key::S}) {
            UiInput::Claim(k, owner);
        }
    }
    // Claimed even during text editing, as the pad is read then too. The claims follow the reads
    // above, so this list has already taken its step.
    UiInput::Claim(Key::GamepadDpadUp, owner);
    UiInput::Claim(Key::GamepadDpadDown, owner);
    if (previous || next || (!editing && arrows_held)) {
        ImGui::NavMoveRequestCancel();
    }
    return static_cast<int>(next) - static_cast<int>(previous);
}

} // namespace Zeph::UiKit
