#pragma once
// Drawing pieces that give every overlay screen the same look: palette, backdrop, glows, the
// key-pattern band, list-row frames, the emblem, button glyphs, action hints and list navigation.
// Main thread only, inside a layer's Draw; nothing keeps state between calls.
#include <atomic>

#include <imgui.h>

#include "orbis/common/types.h"

namespace Zeph::UiKit {

// Packed UI colours: red in the low byte, alpha in the high byte. Entries without alpha take one.
namespace Palette {
inline constexpr u32 Backdrop = 0xFF010105;
inline constexpr u32 Gold = 0x004B9EC9;
inline constexpr u32 Cream = 0x00C7F3FE;
inline constexpr u32 KeyFace = 0xFF1A1515;
inline constexpr u32 KeyEdge = 0xFF443636;
inline constexpr u32 KeyHighlight = 0x16FFFFFF;
inline constexpr u32 FrameFill = 0x00080A12;
inline constexpr u32 Ember = 0x001C1CB9;
} // namespace Palette

// The alpha is truncated toward zero, as every fade in the kit does.
constexpr u32 WithAlpha(u32 rgb, float alpha) {
    return (static_cast<u32>(static_cast<s32>(alpha)) << 24) | (rgb & 0x00FFFFFF);
}

// Fonts that the main window adds to the atlas; any may be null, and the kit falls back.
struct OverlayFonts {
    ImFont* regular = nullptr;  // 20 px
    ImFont* large = nullptr;    // 38 px, the display face
    ImFont* semibold = nullptr; // system semibold, pad glyph labels
};
OverlayFonts& Fonts();

void DrawRadialGlow(ImDrawList* list, ImVec2 centre, float radius, u32 rgb, float peak_alpha);
void DrawPanelBackdrop(ImDrawList* list, ImVec2 size);
void DrawMeanderBand(ImDrawList* list, ImVec2 position, float width, float height, u32 colour,
                     float thickness);
void DrawSelectionFrame(ImDrawList* list, ImVec2 min, ImVec2 max, float selection, float scale);
void DrawEmblem(ImDrawList* list, ImVec2 centre, float size, float glow);

} // namespace Zeph::UiKit
