#include "ui/widget_kit.h"

#include <algorithm>
#include <cmath>

namespace Zeph::UiKit {

namespace {
constexpr int kGlowRings = 10;
constexpr int kGlowSegments = 48;
constexpr int kGlowVertices = 1 + kGlowRings * kGlowSegments;
constexpr int kGlowIndices = 3 * (kGlowSegments + (kGlowRings - 1) * 2 * kGlowSegments);
// One character that every overlay font holds.
constexpr const char* kEmblemText = "Z";
} // namespace

OverlayFonts& Fonts() {
    static OverlayFonts fonts;
    return fonts;
}

void DrawRadialGlow(ImDrawList* list, ImVec2 centre, float radius, u32 rgb, float peak_alpha) {
    // Written straight into reserved space: a path per ring would cost ten times the work.
    list->PrimReserve(kGlowIndices, kGlowVertices);
    const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
    const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
    list->PrimWriteVtx(centre, uv, WithAlpha(rgb, peak_alpha));
    for (int k = 1; k <= kGlowRings; ++k) {
        const float t = static_cast<float>(k) / kGlowRings;
        const float fall = 1.0f - t * t;
        const u32 colour = WithAlpha(rgb, peak_alpha * fall * fall);
        for (int j = 0; j < kGlowSegments; ++j) {
            const float a = 6.2831855f * static_cast<float>(j) / kGlowSegments;
            list->PrimWriteVtx({centre.x + radius * t * std::cos(a), centre.y + radius * t * std::sin(a)},
                               uv, colour);
        }
    }
    auto ring = [&](int k, int j) {
        return static_cast<ImDrawIdx>(base + 1 + (k - 1) * kGlowSegments + j % kGlowSegments);
    };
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
        ImVec2 points[5];
        for (int i = 0; i < line.count; ++i) {
            points[i] = {line.points[i].x * w, line.points[i].y * h};
        }
        list->AddPolyline(points, line.count, WithAlpha(Palette::Gold, 14.0f), ImDrawFlags_None, 1.3f);
    }
}

void DrawMeanderBand(ImDrawList* list, ImVec2 position, float width, float height, u32 colour,
                     float thickness) {
    if (!(width > 0.0f) || !(height > 0.0f)) {
        return;
    }
    const float g = 0.25f * height;
    const float tile = 5.0f * g;
    int n = static_cast<int>(width / tile);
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
        points.push_back({c + 5 * g, bottom});
    }
    if (points.Size >= 2) {
        list->AddPolyline(points.Data, points.Size, colour, ImDrawFlags_None, thickness);
    }
}

void DrawSelectionFrame(ImDrawList* list, ImVec2 min, ImVec2 max, float selection, float scale) {
    const float r = 3.0f * scale;
    const float u = std::clamp(1.0f - selection, 0.0f, 1.0f);
    const ImVec2 bar_top{min.x + 1.0f, min.y + 1.5f};
    const ImVec2 bar_bottom{min.x + 1.0f, max.y - 1.5f};
    list->AddRectFilled(min, max, WithAlpha(Palette::FrameFill, 160.0f * u), r);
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

void DrawEmblem(ImDrawList* list, ImVec2 centre, float size, float glow) {
    if (!(size > 0.0f)) {
        return;
    }
    const float peak = glow > 1.0f ? 36.0f : 28.0f + 8.0f * std::max(glow, 0.0f);
    DrawRadialGlow(list, centre, 1.45f * size, 0x004182C9, peak);
    ImFont* font = Fonts().large ? Fonts().large : Fonts().regular ? Fonts().regular : ImGui::GetFont();
    const float font_size = 2.2f * size;
    const ImVec2 measured = font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, kEmblemText);
    const ImVec2 p{centre.x - measured.x / 2, centre.y - measured.y / 2};
    list->AddText(font, font_size, {p.x + 1.0f, p.y + 1.5f}, 0xDC000000, kEmblemText);
    list->AddText(font, font_size, p, 0xFF4B9EC9, kEmblemText);
}

} // namespace Zeph::UiKit
