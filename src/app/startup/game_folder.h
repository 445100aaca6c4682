#pragma once
// Checks of the game folder before anything is built: eboot.bin present as a plain file, a packed
// game told apart from an empty folder, and the code bytes of the supported game version.
#include <filesystem>
#include <functional>
#include <span>

#include "orbis/common/types.h"

namespace Zeph {

// Rows of the start-error dialog.
enum class StartErrorRow : u32 { NoEboot = 0, PackedGame = 1, WrongVersion = 2 };

// True when an entry of the folder itself (not of its sub-folders) has the extension ".fpkg" in
// any case. An unreadable folder holds none.
bool HasPackedGame(const std::filesystem::path& game_folder);

// Whether `folder`/eboot.bin is a regular file, following links. "Not found" in any form is
// false; any other failure of the query throws std::filesystem::filesystem_error naming "status".
bool HasEboot(const std::filesystem::path& folder);

// One loadable segment of the executable as its program header describes it.
struct LoadableSegment {
    u64 vaddr;
    u64 file_offset;
    u64 file_size;
};

// Reads `out.size()` bytes at `file_offset` of the executable; false on a short or failed read.
using SegmentReader = std::function<bool(u64 file_offset, std::span<u8> out)>;

// The supported version carries fixed bytes at three addresses of its code. Each address is
// looked up in the first loadable segment whose file bytes cover it.
bool MatchesSupportedVersion(std::span<const LoadableSegment> loadable, const SegmentReader& read);

// The version test on the game's eboot.bin; an unreadable or invalid executable does not match.
bool EbootMatchesSupportedVersion(const std::filesystem::path& eboot);

} // namespace Zeph
