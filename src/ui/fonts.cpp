#include <cstdio>

#include "ui/widget_kit.h"

#include "orbis/common/fonts/cinzel.h"
#include "orbis/common/fonts/cjk.h"

namespace Zeph::UiKit {

namespace {

// Latin-1, Latin Extended-A (the Polish and Turkish letters), Greek and general punctuation: what
// the Cinzel faces are drawn for.
const ImWchar kCinzelRanges[] = {0x0020, 0x017F, 0x0370, 0x03FF, 0x2000, 0x206F, 0};

ImFont* AddEmbedded(ImFontAtlas& atlas, std::span<const u8> font, const char* name, float size, bool merge,
                    const ImWchar* ranges, int oversample) {
    if (font.empty()) {
        return nullptr;
    }
    ImFontConfig config;
    // The bytes are the program's own, never the atlas' to free.
    config.FontDataOwnedByAtlas = false;
    config.MergeMode = merge;
    config.OversampleH = oversample;
    std::snprintf(config.Name, sizeof(config.Name), "%s, %.0fpx", name, static_cast<double>(size));
    return atlas.AddFontFromMemoryTTF(const_cast<u8*>(font.data()), static_cast<int>(font.size()), size, &config,
                                      ranges);
}

} // namespace

std::span<const u8> CinzelBoldFont() {
    return Fonts::CinzelBold();
}

ImFont* AddCinzelFont(ImFontAtlas& atlas, float size, bool merge) {
    return AddEmbedded(atlas, CinzelBoldFont(), "Cinzel Bold", size, merge, kCinzelRanges, ImFontConfig().OversampleH);
}

ImFont* AddCinzelDecorativeFont(ImFontAtlas& atlas, float size) {
    return AddEmbedded(atlas, Fonts::CinzelDecorativeBold(), "Cinzel Decorative Bold", size, false, kCinzelRanges,
                       ImFontConfig().OversampleH);
}

bool MergeCjkFont(ImFontAtlas& atlas, float size) {
    // Everything the subset holds; the merge keeps the glyphs the font already has.
    static const ImWchar kAll[] = {0x0020, 0xFFFF, 0};
    // Over a thousand glyphs per font: no horizontal oversampling keeps the atlas small.
    return AddEmbedded(atlas, Fonts::NotoSansCjk(), "Noto Sans CJK TC", size, true, kAll, 1) != nullptr;
}

} // namespace Zeph::UiKit
