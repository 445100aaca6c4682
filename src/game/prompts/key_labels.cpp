/*
 * Chooses the short caption for a key and draws text as a coverage image. An action leads to its
 * first bound input, that input's display label and then the short form; drawing measures the
 * text, picks a scale and one or two lines, and merges the letter bitmaps into the box. Measuring
 * and drawing share one font that is opened on first use, and without it widths are 0 and images
 * blank.
 */
#include "game/prompts/key_labels.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "orbis/common/fonts/cinzel.h"

// The rasteriser's own symbols stay inside this file.
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb/stb_truetype.h>
#pragma GCC diagnostic pop

namespace Zeph::PromptModels {

// Matched exactly, including case. Rows are needed where the four-character fallback would be
// ambiguous: PAGE UP and PAGE DOWN would both become PAGE.
const std::array<ShortKeyLabelRow, 27> ShortKeyLabels{{
    {"SPACE", "SPC"},       {"ENTER", "ENT"},       {"BACKSPACE", "BKSP"},  {"DELETE", "DEL"},
    {"INSERT", "INS"},      {"PAGE UP", "PGUP"},    {"PAGE DOWN", "PGDN"},  {"DOWN", "DN"},
    {"LEFT", "LFT"},        {"RIGHT", "RGT"},       {"L SHIFT", "SHFT"},    {"R SHIFT", "SHFT"},
    {"L CTRL", "CTRL"},     {"R CTRL", "CTRL"},     {"L ALT", "ALT"},       {"R ALT", "ALT"},
    {"L WIN", "WIN"},       {"R WIN", "WIN"},       {"CAPS LOCK", "CAPS"},  {"PRINT SCR", "PRSC"},
    {"SCROLL LOCK", "SCRL"}, {"PAUSE", "PAUS"},     {"NUM ENTER", "NENT"},  {"MOUSE 1", "M1"},
    {"MOUSE 2", "M2"},      {"MOUSE 3", "M3"},      {"MOUSE 4", "M4"},
}};

namespace {

struct LabelFont {
    stbtt_fontinfo info{};
    bool usable = false;
    int ascent = 0;
    int descent = 0;
};

const LabelFont& Font() {
    static LabelFont font;
    static std::once_flag once;
    // Concurrent first callers wait here until the font is ready. The rasteriser keeps a pointer
    // into the font bytes rather than a copy, so they must outlive the static font.
    std::call_once(once, [] {
        const std::span<const u8> bytes = Fonts::CinzelBold();
        if (bytes.empty()) {
            return;
        }
        const int offset = stbtt_GetFontOffsetForIndex(bytes.data(), 0);
        if (offset < 0 || stbtt_InitFont(&font.info, bytes.data(), offset) == 0) {
            return;
        }
        int gap = 0;
        stbtt_GetFontVMetrics(&font.info, &font.ascent, &font.descent, &gap);
        // Descent is normally negative, so the difference is the full line height; RenderLabel
        // divides by it, hence the test for a positive value.
        font.usable = font.ascent - font.descent > 0;
    });
    return font;
}

int Code(char c) {
    // Going through u8 keeps bytes above 127 from becoming negative code points; each byte counts
    // as one character.
    return static_cast<u8>(c);
}

// Advance of text[i] plus its kerning towards the next character, in font units.
int Step(const LabelFont& font, std::string_view text, size_t i) {
    int advance = 0;
    int bearing = 0;
    stbtt_GetCodepointHMetrics(&font.info, Code(text[i]), &advance, &bearing);
    if (i + 1 < text.size()) {
        advance += stbtt_GetCodepointKernAdvance(&font.info, Code(text[i]), Code(text[i + 1]));
    }
    return advance;
}

double TextWidth(const LabelFont& font, std::string_view text) {
    double width = 0.0;
    for (size_t i = 0; i < text.size(); ++i) {
        width += Step(font, text, i);
    }
    return width;
}

} // namespace

std::string ShortKeyLabel(std::string_view label) {
    for (const ShortKeyLabelRow& row : ShortKeyLabels) {
        if (row.label == label) {
            return std::string(row.short_label);
        }
    }
    std::string out;
    for (const char c : label) {
        // The limit applies after spaces are dropped, so NUM LOCK becomes NUML.
        if (c != ' ' && out.size() < 4) {
            out.push_back(c);
        }
    }
    return out;
}

std::string ActionKeyLabel(std::string_view action, const KeyLabelSources& sources) {
    if (sources.bindings == nullptr || sources.label == nullptr) {
        return {};
    }
    const std::vector<std::string> inputs = sources.bindings(action);
    if (inputs.empty()) {
        return {};
    }
    // An input with an empty label matches no row and comes out empty, the same result as an
    // unbound action.
    return ShortKeyLabel(sources.label(inputs.front()));
}

bool LabelFontUsable() {
    return Font().usable;
}

double LabelTextWidth(std::string_view text) {
    const LabelFont& font = Font();
    return font.usable ? TextWidth(font, text) : 0.0;
}

std::vector<u8> RenderLabel(std::string_view text, s32 w, s32 h, float size_factor, float width_factor,
                            bool stretch) {
    // The size is fixed before the early return, so a valid box yields w * h zero bytes even when
    // nothing can be drawn.
    std::vector<u8> out(w > 0 && h > 0 ? static_cast<size_t>(w) * h : 0, 0);
    const LabelFont& font = Font();
    if (!font.usable || text.empty() || out.empty()) {
        return out;
    }
    // Stretching widens letters by the box's proportions: in a 200 × 100 box sx is twice sy.
    const float aspect = stretch ? static_cast<float>(w) / static_cast<float>(h) : 1.0f;
    const float unit = static_cast<float>(font.ascent - font.descent);
    const float nominal = size_factor * static_cast<float>(h) / unit;
    const float room = static_cast<float>(w) * width_factor;
    const auto width = [&](std::string_view t) { return static_cast<float>(TextWidth(font, t)); };

    std::vector<std::string_view> lines{text};
    float s = nominal;
    // Only ever shrinks: text 120 wide at nominal size in a room of 90 is scaled by 0.75. The
    // lower bound of 1 avoids dividing by a zero width.
    s *= std::min(1.0f, room / std::max(s * aspect * width(text), 1.0f));
    const size_t space = text.find(' ');
    // Text 240 wide in a room of 90 would shrink to 0.375 of nominal, so it is split. Two halves
    // of 120 take 69.6 each at 0.58 and fit; otherwise the wider line sets the scale for both.
    if (space != std::string_view::npos && s < 0.53f * nominal) {
        lines = {text.substr(0, space), text.substr(space + 1)};
        s = 0.58f * nominal;
        s *= std::min(1.0f, room / std::max({s * aspect * width(lines[0]), s * aspect * width(lines[1]), 1.0f}));
    }
    const float sx = s * aspect;
    const float sy = s;
    const float cap = s * static_cast<float>(font.ascent) * 0.72f;
    const float spacing = 1.45f * cap;
    // Centres the block, with y growing downwards. For h 100 and cap 40 one line sits on 70; two
    // lines, 58 apart, sit on 41 and 99.
    float baseline = 0.5f * (cap + static_cast<float>(h)) - static_cast<float>(lines.size() - 1) * spacing * 0.5f;
    for (const std::string_view line : lines) {
        float x = 0.5f * (static_cast<float>(w) - sx * width(line));
        for (size_t i = 0; i < line.size(); ++i) {
            // The fraction of x goes into the rasteriser and the whole part into the position, so
            // letter spacing is not rounded: 12.25 draws with shift 0.25 at column 12 plus xoff.
            const float shift = x - std::floor(x);
            int gw = 0, gh = 0, xoff = 0, yoff = 0;
            unsigned char* bitmap =
                stbtt_GetCodepointBitmapSubpixel(&font.info, sx, sy, shift, 0.0f, Code(line[i]), &gw, &gh, &xoff, &yoff);
            const s64 left = static_cast<s64>(std::floor(x)) + xoff;
            const s64 top = static_cast<s64>(std::trunc(baseline)) + yoff;
            for (int r = 0; r < gh; ++r) {
                const s64 y = top + r;
                if (y < 0 || y >= h) {
                    continue;
                }
                for (int c = 0; c < gw; ++c) {
                    const s64 px = left + c;
                    if (px >= 0 && px < w) {
                        u8& dst = out[static_cast<size_t>(y * w + px)];
                        // Taking the maximum keeps a kerned letter's empty bitmap corner from
                        // erasing its neighbour.
                        dst = std::max(dst, bitmap[r * gw + c]);
                    }
                }
            }
            stbtt_FreeBitmap(bitmap, nullptr);
            // The same Step that measured the line moves the pen, which keeps the centring exact.
            x += sx * static_cast<float>(Step(font, line, i));
        }
        baseline += spacing;
    }
    return out;
}

} // namespace Zeph::PromptModels
