/*
 * Picks the menu language from the player's save when that file passes the checks, else from the
 * system language. Both paths ask HasTranslation first, so the table is not indexed past its end.
 */
#include "app/entry/ui_language.h"

#include <fstream>

namespace Zeph {

namespace {
// Without the test for 12 to 15, a save that names 13 would give English (0) instead of falling
// back to the system language.
bool HasTranslation(u32 system_language) {
    return system_language < SystemLanguageToUi.size() && (system_language < 12 || system_language > 15);
}
} // namespace

s32 UiLanguageOfSystemLanguage(u32 system_language) {
    return HasTranslation(system_language) ? static_cast<s32>(SystemLanguageToUi[system_language]) : 0;
}

s32 ChooseUiLanguage(const std::filesystem::path& game_folder, u32 system_language) {
    const s32 from_system = UiLanguageOfSystemLanguage(system_language);
    std::ifstream in(game_folder / "_ostrevel_" / "saves" / "USERDATA" / "SAVEDATA", std::ios::binary);
    if (!in) {
        return from_system;
    }
    unsigned char bytes[32];
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof(bytes)) || in.peek() != std::ifstream::traits_type::eof()) {
        return from_system;
    }
    const u32 tag = u32{bytes[0]} | u32{bytes[1]} << 8 | u32{bytes[2]} << 16 | u32{bytes[3]} << 24;
    if (tag != 10 || !HasTranslation(bytes[12])) {
        return from_system;
    }
    return static_cast<s32>(SystemLanguageToUi[bytes[12]]);
}

} // namespace Zeph
