#pragma once
// Key labels of the keyboard prompts (the key bound to an action, shortened to fit a button) and
// the TrueType label rasteriser that draws a text into a coverage box in the built-in label font.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::PromptModels {

inline constexpr std::array<std::string_view, 4> FaceButtonActions{"cross", "circle", "square", "triangle"};

struct ShortKeyLabelRow {
    std::string_view label;
    std::string_view short_label;
};
extern const std::array<ShortKeyLabelRow, 27> ShortKeyLabels;

// A table row's short form, else the first four characters that are not spaces.
std::string ShortKeyLabel(std::string_view label);

// The binding file and the key names live with the input and overlay code, which hand them in.
struct KeyLabelSources {
    // The keyboard and mouse inputs bound to an action, in file order.
    std::vector<std::string> (*bindings)(std::string_view action) = nullptr;
    // The display label of an input, empty when unknown.
    std::string (*label)(std::string_view input) = nullptr;
};

// The short label of the first keyboard or mouse input bound to the action; empty when none.
std::string ActionKeyLabel(std::string_view action, const KeyLabelSources& sources);

// Whether the built-in label font opened; without it every label renders empty.
bool LabelFontUsable();

// Sum of advances and kerning of the text in font units; 0 without a usable font.
double LabelTextWidth(std::string_view text);

// W × H coverage of the text, shrunk to fit `width_factor` of the box and broken at the first space
// into two lines when one line would fall under 0.53 of the nominal size `size_factor` × H.
std::vector<u8> RenderLabel(std::string_view text, s32 w, s32 h, float size_factor, float width_factor,
                            bool stretch);

} // namespace Zeph::PromptModels
