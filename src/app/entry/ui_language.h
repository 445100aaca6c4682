#pragma once
// The UI language for everything shown before the game runs: the system language, overridden by
// the language the player chose in the game's own user-data save.
#include <array>
#include <atomic>
#include <filesystem>

#include "app/translation/translate.h"
#include "orbis/common/types.h"

namespace Zeph {

// UI language index (0 English ... 14 Chinese) of each platform system-language number.
inline constexpr std::array<u32, 21> SystemLanguageToUi{
    6, 0, 4, 3, 2, 5, 9, 11, 12, 7, 14, 14, 0, 0, 0, 0, 10, 1, 0, 13, 8,
};

// 0 for numbers above 20 and for the Nordic languages 12 to 15, which have no UI translation.
s32 UiLanguageOfSystemLanguage(u32 system_language);

// The UI language from the save `_ostrevel_/saves/USERDATA/SAVEDATA` of the game folder when it is
// exactly 32 bytes, starts with the little-endian word 10 and names a translated language at
// byte 12; else the one of `system_language`.
s32 ChooseUiLanguage(const std::filesystem::path& game_folder, u32 system_language);

} // namespace Zeph
