#pragma once
// Label masks in the game's own font (falling back to the TrueType label font when it lacks a
// character) and dark rounded key caps with a light legend.
#include <climits>
#include <filesystem>
#include <string_view>
#include <vector>

#include "game/prompts/glyphs.h"
#include "orbis/common/image/resample.h"

namespace Zeph::PromptModels {

// Where the game's font archive lies; set when the UI archive is first redirected.
void SetPromptFontPath(const std::filesystem::path& path);
// The glyph map of that archive, loaded once per path; null before the path is set or after a
// failed load (the next call tries again). Valid until the path changes.
const GlyphMap* PromptGlyphs();

struct PlacedGlyph {
    const Glyph* glyph = nullptr;
    s32 x = 0;
    s32 y = 0;
};

struct TextBounds {
    s32 minX = INT_MAX;
    s32 minY = INT_MAX;
    s32 maxX = INT_MIN;
    s32 maxY = INT_MIN;
};

// Places one line with its pen from 0, centred on 0 horizontally; every byte must have a glyph.
void LayoutGlyphLine(const GlyphMap& glyphs, std::string_view line, s32 offset, std::vector<PlacedGlyph>& placed,
                     TextBounds& bounds);

// W × H coverage of the text in the game font: ink at most ink_height·H high and width·W wide;
// with two_lines, capitals at most cap_height·H and a break at the first space when one line would
// be too small. All zero when a byte has no glyph.
std::vector<u8> RenderGlyphLabel(const GlyphMap& glyphs, std::string_view text, s32 w, s32 h, float ink_height,
                                 float width, bool two_lines, float cap_height);

// The upper-cased text in the game font when it has every glyph, else the TrueType label.
std::vector<u8> MakeLabelMask(std::string_view text, s32 w, s32 h, float p1, float p2, float p3);

// A W × H key cap with the mask blended in `colour`; a mask shorter than W·H draws the bare key.
void ComposeKeycap(const u8* mask, size_t mask_size, u8* rgba, size_t stride, s32 w, s32 h, const u8 colour[3]);

// A four-channel key cap with the label, in the game font when allowed and complete.
FloatImage MakeKeycapImage(const GlyphMap& glyphs, std::string_view text, s32 w, s32 h, bool use_game_font);

} // namespace Zeph::PromptModels
