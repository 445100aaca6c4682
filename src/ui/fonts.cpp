#include <cstdio>

#include "ui/widget_kit.h"

#include "orbis/common/fonts/cinzel.h"

namespace Zeph::UiKit {

std::span<const u8> CinzelBoldFont() {
    return Fonts::CinzelBold();
}

ImFont* AddCinzelFont(ImFontAtlas& atlas, float size, bool merge) {
    const std::span<const u8> font = CinzelBoldFont();
    if (font.empty()) {
        return nullptr;
    }
    static const ImWchar kRanges[] = {0x0020, 0x00FF, 0x0370, 0x03FF, 0x2000, 0x206F, 0};
    ImFontConfig config;
    // The bytes are the program's own, never the atlas' to free.
    config.FontDataOwnedByAtlas = false;
    config.MergeMode = merge;
    std::snprintf(config.Name, sizeof(config.Name), "Cinzel Bold, %.0fpx", static_cast<double>(size));
    return atlas.AddFontFromMemoryTTF(const_cast<u8*>(font.data()), static_cast<int>(font.size()), size, &config,
                                      kRanges);
}

} // namespace Zeph::UiKit
