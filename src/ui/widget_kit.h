#pragma once
// Drawing pieces that give every overlay screen the same look: palette, backdrop, glows, the
// key-pattern band, list-row frames, the emblem, button glyphs, action hints and list navigation.
// Main thread only, inside a layer's Draw; nothing keeps state between calls.
#include <atomic>
#include <span>
#include <string>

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
    ImFont* regular = nullptr;  // body texts, 20 px, with the CJK glyphs
    ImFont* display = nullptr;  // titles, tabs, list texts and buttons: Cinzel Bold 20 px, with the CJK glyphs
    ImFont* semibold = nullptr; // system semibold, pad glyph labels
    ImFont* emblem = nullptr;   // the emblem: the display face, Cinzel Decorative Bold 38 px
};
OverlayFonts& Fonts();

// The title face, Cinzel Bold, built into the program.
std::span<const u8> CinzelBoldFont();
// Adds Cinzel Bold at `size` pixels for Latin-1, Latin Extended-A, Greek and general punctuation,
// as a font of its own or merged into the atlas' last font (its glyphs filling only what that font
// lacks).
ImFont* AddCinzelFont(ImFontAtlas& atlas, float size, bool merge);
// Adds the display face, Cinzel Decorative Bold, at `size` pixels for the same ranges.
ImFont* AddCinzelDecorativeFont(ImFontAtlas& atlas, float size);
// Merges the CJK glyphs built into the program into the atlas' last font at `size` pixels,
// filling only what that font lacks; false when the program holds none.
bool MergeCjkFont(ImFontAtlas& atlas, float size);

void DrawRadialGlow(ImDrawList* list, ImVec2 centre, float radius, u32 rgb, float peak_alpha);
void DrawPanelBackdrop(ImDrawList* list, ImVec2 size);
void DrawMeanderBand(ImDrawList* list, ImVec2 position, float width, float height, u32 colour,
                     float thickness);
void DrawSelectionFrame(ImDrawList* list, ImVec2 min, ImVec2 max, float selection, float scale);
void DrawEmblem(ImDrawList* list, ImVec2 centre, float size, float glow);
// The emblem's font, the first overlay font that holds "Ω", and its character: "Ω", or "Z" when no
// font holds it (the kit given no fonts). For screens that draw it in their own colours.
ImFont* EmblemFont();
const char* EmblemGlyph();


// The four face buttons by position, which are also the four actions of a hint.
enum FaceButton : int { South = 0, East = 1, West = 2, North = 3 };

// Pad buttons that DrawPadButtonGlyph draws; the controls screen's tables use the same numbers.
enum PadGlyphId : int {
    PadSouth = 0, PadEast, PadWest, PadNorth,
    PadLeftShoulder, PadRightShoulder, PadLeftTrigger, PadRightTrigger,
    PadLeftStick, PadRightStick, PadGuide, PadOptions, PadBack,
    PadDpadUp, PadDpadDown, PadDpadLeft, PadDpadRight,
    PadStickUp, PadStickDown, PadStickLeft, PadStickRight,
};

// The controller-prompt setting as start-up publishes it: 0 auto, 1 PlayStation, 2 Xbox, 3 PC.
// Read on every call, so a change shows at the next frame.
extern std::atomic<s32> PromptStyle;

// Translates a key name into the UI language; without one the English name is shown.
using KeyTranslator = std::string (*)(const std::string& english);
void SetKeyTranslator(KeyTranslator translator);

// Pad glyphs rather than keycaps in hints.
bool UsePadHints();
// The PlayStation family rather than the Xbox one for pad glyphs.
bool UsePlayStationGlyphs();

// An arrow of (0, 0) shows the text; any other shows an arrow along it and no text.
void DrawKeycap(ImDrawList* list, ImVec2 centre, float height, const char* text, ImFont* font,
                float max_width, ImVec2 arrow);
void DrawFaceButtonGlyph(ImDrawList* list, ImVec2 centre, float radius, int kind);
// Starts at x, centred on y; the label may be null or empty.
void DrawActionHint(ImDrawList* list, float x, float y, float size, int action, const char* label,
                    ImFont* font, float label_size);
// The text of the action's key cap (ENTER, ESC, DEL, INS) in the UI language.
std::string ActionHintKey(int action);
// The width DrawActionHint takes with the same arguments: its glyph or key cap and its label.
float ActionHintWidth(int action, const char* label, ImFont* font, float size, float label_size);
void DrawPadButtonGlyph(ImDrawList* list, ImVec2 centre, float size, int id);

// -1 previous row, +1 next row, 0 no move; once per frame inside the list's window. Keys repeat
// after 0.275 s every 0.050 s, the d-pad after 0.198 s every 0.040 s.
int ReadListNavigation();

// A button of a question whose answer may destroy data. Only a click that starts a run of quick
// clicks, as SDL counts them, presses it: the second click of a double-click that answered what
// was on screen before lands here before the player has seen the question. That click neither
// presses the button nor moves the keyboard focus to it.
bool QuestionButton(const char* label, ImVec2 size);

// Fills any simple polygon, convex or not (triangulated by ear clipping).
void FillConcavePolygon(ImDrawList* list, const ImVec2* points, int count, u32 colour);

} // namespace Zeph::UiKit
