/*
 * Turns prompt text into coverage masks and paints dark key caps around them. Text becomes placed
 * glyphs with their ink bounds, is drawn on a canvas just the size of that ink, then resampled and
 * positioned in a w × h mask. MakeLabelMask takes its glyphs from a mutex-guarded cache, while
 * MakeKeycapImage is handed a glyph map by its caller; both turn to RenderLabel when a character
 * has no glyph. ComposeKeycap accepts a mask from either route and works out the cap's shape
 * itself, pixel by pixel.
 */
#include "game/prompts/label_images.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "game/prompts/key_labels.h"
#include "game/prompts/pixel_math.h"
#include "orbis/common/checked_lookup.h"

namespace Zeph::PromptModels {

namespace {

// `wanted` is the path last asked for, `loaded` the one `glyphs` was read from. They differ until
// a load succeeds, which tells PromptGlyphs that there is still work to do.
struct GlyphCache {
    std::mutex mutex;
    std::filesystem::path wanted;
    std::filesystem::path loaded;
    GlyphMap glyphs;
};

GlyphCache& Cache() {
    static GlyphCache cache;
    return cache;
}

// An empty text passes, so the callers test for that themselves.
bool HasEveryGlyph(const GlyphMap& glyphs, std::string_view text) {
    return std::all_of(text.begin(), text.end(), [&](char c) { return glyphs.contains(c); });
}

} // namespace

// Just notes the path; the archive is read by the next PromptGlyphs call.
void SetPromptFontPath(const std::filesystem::path& path) {
    GlyphCache& cache = Cache();
    const std::lock_guard lock(cache.mutex);
    cache.wanted = path;
}

const GlyphMap* PromptGlyphs() {
    GlyphCache& cache = Cache();
    const std::lock_guard lock(cache.mutex);
    if (cache.wanted.empty()) {
        return cache.glyphs.empty() ? nullptr : &cache.glyphs;
    }
    if (cache.wanted != cache.loaded) {
        try {
            cache.glyphs = LoadGlyphs(cache.wanted);
            // Set after LoadGlyphs has returned: if that throws, the two paths still differ and
            // the old map stays in place.
            cache.loaded = cache.wanted;
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    return &cache.glyphs;
}

// Appends to `placed` and widens `bounds`, so several lines can share both. Whoever wants a fresh
// layout must reset them first.
void LayoutGlyphLine(const GlyphMap& glyphs, std::string_view line, s32 offset, std::vector<PlacedGlyph>& placed,
                     TextBounds& bounds) {
    const size_t first = placed.size();
    s32 pen = 0;
    s32 line_min = INT_MAX;
    s32 line_max = INT_MIN;
    for (const char c : line) {
        const Glyph& g = Common::CheckedKey(glyphs, c);
        const PlacedGlyph p{.glyph = &g, .x = pen + g.x_offset, .y = offset + g.y_offset};
        placed.push_back(p);
        // Glyphs of at most 1 × 1 advance the pen but do not count as ink, so a blank of that size
        // at either end does not pull the line off centre.
        if (g.width > 1 || g.height > 1) {
            bounds.minY = std::min(bounds.minY, p.y);
            bounds.maxY = std::max(bounds.maxY, p.y + g.height);
            line_min = std::min(line_min, p.x);
            line_max = std::max(line_max, p.x + g.width);
        }
        pen += g.advance;
    }
    if (line_min < line_max) {
        // Ink from 2 to 13 gives a shift of 7 and ends up at -5 to 6. Starting at `first` leaves
        // the glyphs of earlier lines where they are.
        const s32 shift = (line_max + line_min) / 2;
        for (size_t i = first; i < placed.size(); ++i) {
            placed[i].x -= shift;
        }
        bounds.minX = std::min(bounds.minX, line_min - shift);
        bounds.maxX = std::max(bounds.maxX, line_max - shift);
    }
}

std::vector<u8> RenderGlyphLabel(const GlyphMap& glyphs, std::string_view text, s32 w, s32 h, float ink_height,
                                 float width, bool two_lines, float cap_height) {
    std::vector<u8> mask(w > 0 && h > 0 ? static_cast<size_t>(w) * h : 0, 0);
    if (text.empty() || mask.empty() || !HasEveryGlyph(glyphs, text)) {
        return mask;
    }
    const auto capital_e = glyphs.find('E');
    const auto capital_l = glyphs.find('L');
    // The height of E, or else of L, stands for that of all capitals. With neither in the map,
    // cap_h falls back to 1, which keeps the divisions below defined.
    const Glyph* reference = capital_e != glyphs.end()   ? &capital_e->second
                             : capital_l != glyphs.end() ? &capital_l->second
                                                         : nullptr;
    const s32 cap_top = reference ? reference->y_offset : 0;
    const s32 cap_bottom = reference ? cap_top + reference->height : 1;
    const s32 cap_h = std::max(1, cap_bottom - cap_top);

    std::vector<PlacedGlyph> placed;
    TextBounds bounds;
    LayoutGlyphLine(glyphs, text, 0, placed, bounds);
    if (bounds.minX >= bounds.maxX || bounds.minY >= bounds.maxY) {
        return mask;
    }
    const float b = static_cast<float>(w) / static_cast<float>(std::max(1, h));
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    s32 text_w = bounds.maxX - bounds.minX;
    s32 text_h = bounds.maxY - bounds.minY;
    if (two_lines) {
        // The scale the text would get on a single line, before deciding whether to break it.
        const float m = std::min({fh * cap_height / static_cast<float>(cap_h),
                                  fw * width / std::max(1.0f, b * static_cast<float>(text_w)),
                                  fh * ink_height / static_cast<float>(text_h)});
        const size_t space = text.find(' ');
        // Break when capitals on one line would come out under 56 % of the height cap_height
        // allows: with h = 100 and cap_height = 0.4, under 22.4 pixels.
        if (space != std::string_view::npos && cap_height * 0.56f * fh > m * static_cast<float>(cap_h)) {
            placed.clear();
            bounds = {};
            // A cap_h of 10 gives a line distance of 13, with offsets -6 and 7, so the pair stays
            // about centred on the single line's place.
            const s32 j = static_cast<s32>(std::nearbyint(1.32 * cap_h));
            LayoutGlyphLine(glyphs, text.substr(0, space), -(j / 2), placed, bounds);
            LayoutGlyphLine(glyphs, text.substr(space + 1), j - j / 2, placed, bounds);
            if (bounds.minX >= bounds.maxX || bounds.minY >= bounds.maxY) {
                return mask;
            }
            text_w = bounds.maxX - bounds.minX;
            text_h = bounds.maxY - bounds.minY;
        }
    }
    FloatImage canvas{text_w, text_h, 1, std::vector<float>(static_cast<size_t>(text_w) * text_h, 0.0f)};
    for (const PlacedGlyph& p : placed) {
        for (s32 r = 0; r < p.glyph->height; ++r) {
            for (s32 c = 0; c < p.glyph->width; ++c) {
                if (p.glyph->pixels[static_cast<size_t>(r) * p.glyph->width + c] != 0.0f) {
                    const s32 x = p.x + c - bounds.minX;
                    const s32 y = p.y + r - bounds.minY;
                    // Glyphs of at most 1 × 1 were left out of the bounds, so their pixel can lie
                    // outside the canvas.
                    if (x >= 0 && y >= 0 && x < text_w && y < text_h) {
                        canvas.pixels[static_cast<size_t>(y) * text_w + x] = 255.0f;
                    }
                }
            }
        }
    }
    // Widths are scaled by b · l and heights by l. With w = 200, h = 100, width 0.72 and
    // ink_height 0.44, ink of 50 × 20 gives b = 2, fit_w = 1.44 and fit_h = 2.2; the smaller one
    // wins and the result is 144 × 29.
    const float fit_w = fw * width / std::max(1.0f, b * static_cast<float>(text_w));
    const float fit_h = fh * ink_height / std::max(1.0f, static_cast<float>(text_h));
    const float l = two_lines ? std::min({fh * cap_height / static_cast<float>(cap_h), fit_w, fit_h})
                              : std::min(fit_h, fit_w);
    const s32 n = std::max(1, static_cast<s32>(std::nearbyint(b * static_cast<float>(text_w) * l)));
    const s32 o = std::max(1, static_cast<s32>(std::nearbyint(l * static_cast<float>(text_h))));
    const FloatImage scaled = ResampleImage(canvas, n, o, {&Lanczos3, 3.0});
    s32 row = (h - o) / 2;
    // A break drops the space, so equal counts mean a single line. That line is centred by its
    // capitals instead of its ink, and a glyph reaching below them does not lift the word.
    // Capitals from 2 to 12, minY = 2, h = 100 and l = 2 give row 40, so they fill 40 to 60.
    if (two_lines && placed.size() == text.size()) {
        row = static_cast<s32>(std::nearbyint(
            fh * 0.5f - ((static_cast<float>(cap_top + cap_bottom)) * 0.5f - static_cast<float>(bounds.minY)) * l));
    }
    const s32 col = (w - n) / 2;
    for (s32 y = 0; y < o; ++y) {
        for (s32 x = 0; x < n; ++x) {
            const s32 dx = col + x;
            const s32 dy = row + y;
            if (dx >= 0 && dy >= 0 && dx < w && dy < h) {
                mask[static_cast<size_t>(dy) * w + dx] = ToByte(scaled.pixels[static_cast<size_t>(y) * n + x]);
            }
        }
    }
    return mask;
}

// p1 is the cap height, p2 the width and p3 the ink height, each a share of the mask's size.
std::vector<u8> MakeLabelMask(std::string_view text, s32 w, s32 h, float p1, float p2, float p3) {
    if (text.empty()) {
        return std::vector<u8>(w > 0 && h > 0 ? static_cast<size_t>(w) * h : 0, 0);
    }
    std::string upper(text);
    for (char& c : upper) {
        // Just a to z change; other bytes, such as those of a multi-byte character, are looked up
        // as they are.
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    const GlyphMap* glyphs = PromptGlyphs();
    if (glyphs != nullptr && HasEveryGlyph(*glyphs, upper)) {
        return RenderGlyphLabel(*glyphs, upper, w, h, p3, p2, true, p1);
    }
    // The fallback gets the text in its own case, not the upper-cased copy.
    return RenderLabel(text, w, h, p1, p2, true);
}

void ComposeKeycap(const u8* mask, size_t mask_size, u8* rgba, size_t stride, s32 w, s32 h, const u8 colour[3]) {
    // Sixteen samples per pixel, on a 4 × 4 grid, smooth the cap's rounded outline.
    static constexpr float kTaps[4] = {0.125f, 0.375f, 0.625f, 0.875f};
    const bool has_mask = mask != nullptr && mask_size >= static_cast<size_t>(w) * static_cast<size_t>(h);
    for (s32 y = 0; y < h; ++y) {
        for (s32 x = 0; x < w; ++x) {
            float sum = 0.0f;
            int count = 0;
            for (const float ky : kTaps) {
                for (const float kx : kTaps) {
                    const float u = (static_cast<float>(x) + kx) / static_cast<float>(w);
                    const float v = (static_cast<float>(y) + ky) / static_cast<float>(h);
                    const float ax = std::max(0.0f, std::abs(u - 0.5f) - 0.35875f);
                    const float ay = std::max(0.0f, std::abs(v - 0.5f) - 0.35875f);
                    // Signed distance to a rounded square, negative inside. Its half size is
                    // 0.35875 + 0.11 = 0.46875, leaving a margin of 1/32 on each side.
                    const float d = std::hypot(ax, ay) - 0.11f;
                    if (d > 0.0f) {
                        continue;
                    }
                    ++count;
                    if (d > -0.016f) {
                        sum += 16.0f;
                    } else if (d > -0.064f) {
                        // The ring between rim and face is lit from above: about 49 near the top
                        // edge, 32.5 at mid height and 16 near the bottom.
                        sum += 16.0f + 33.0f * std::clamp((0.5f - v) * 1.15f + 0.5f, 0.0f, 1.0f);
                    } else {
                        sum += 24.0f;
                    }
                }
            }
            // Averaged over the samples inside the cap alone; coverage goes into alpha, so edge
            // pixels are not darkened twice.
            const float grey = count > 0 ? sum / static_cast<float>(count) : 16.0f;
            const float m = has_mask ? mask[static_cast<size_t>(y) * w + x] : 0.0f;
            u8* px = rgba + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
            for (int c = 0; c < 3; ++c) {
                px[c] = ToByte((grey * (255.0f - m) + static_cast<float>(colour[c]) * m) / 255.0f);
            }
            // Rounded coverage: 8 samples give 128, 16 give 255.
            px[3] = static_cast<u8>((count * 255 + 8) / 16);
        }
    }
}

FloatImage MakeKeycapImage(const GlyphMap& glyphs, std::string_view text, s32 w, s32 h, bool use_game_font) {
    std::vector<u8> mask;
    if (use_game_font && !text.empty() && HasEveryGlyph(glyphs, text)) {
        mask = RenderGlyphLabel(glyphs, text, w, h, 0.44f, 0.72f, false, 0.39f);
    } else {
        mask = RenderLabel(text, w, h, 0.44f, 0.72f, true);
    }
    const size_t pixels = w > 0 && h > 0 ? static_cast<size_t>(w) * h : 0;
    std::vector<u8> rgba(pixels * 4, 0);
    static constexpr u8 kLegend[3] = {250, 245, 229};
    // The clamp keeps a negative width from turning into a huge unsigned stride.
    ComposeKeycap(mask.data(), mask.size(), rgba.data(), static_cast<size_t>(std::max(w, 0)) * 4, w, h, kLegend);
    FloatImage image{w, h, 4, std::vector<float>(rgba.begin(), rgba.end())};
    return image;
}

} // namespace Zeph::PromptModels
