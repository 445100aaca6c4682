#pragma once
// The game's 35 trophies as the overlay knows them: the built-in table of grades, hidden flags,
// icon names and names, and the icons read from the game's own trophy package.
#include <span>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Core::FileSys {
class IFile;
}

namespace Zeph::TrophiesUi {

inline constexpr u32 kTrophyCount = 35;
inline constexpr u32 kLanguageCount = 15;

enum Grade : u32 { Bronze = 0, Silver = 1, Gold = 2, Platinum = 3 };

struct TrophyInfo {
    u32 grade = Bronze;
    std::string_view iconFile; // "TROP000.PNG" .. "TROP034.PNG"
    bool hidden = false;       // secret until unlocked
    std::string_view names[kLanguageCount]; // by UI language
};

// Row n is trophy n, the bit n of the trophy store's unlock mask.
std::span<const TrophyInfo, kTrophyCount> TrophyTable();
// The trophy's name in `language`; English for a language out of range.
std::string_view TrophyName(u32 row, s32 language);

// The trophy whose icon is the badge of each grade, by grade.
inline constexpr u32 GradeIconRows[4] = {1, 19, 30, 0};

// The bytes of row's icon out of "/app0/sce_sys/trophy/trophy00.trp"; empty for a row out of
// range and for anything wrong with the package.
std::vector<u8> ReadTrophyIcon(u32 row);
// The whole content of the package's first live entry named `name`, or empty. Every offset, size
// and count is checked against the file's size before it is used.
std::vector<u8> ReadPackageEntry(Core::FileSys::IFile& file, std::string_view name);

} // namespace Zeph::TrophiesUi
