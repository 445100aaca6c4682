#pragma once
// The game's UI data fixed for screens of another shape than 16:9 as it is read: fixed records of
// R_UI.WAD and SHELL.WAD (moved, widened or narrowed by the aspect offset) and one level record of
// TQL600.WAD. Every fix checks its record's name and the value it replaces inside the bytes of the
// one read, and writes only there; a record split over two reads is left as it is.
#include <string_view>

#include "orbis/common/types.h"

namespace Core::FileSys {
struct FileDescriptor;
}

namespace Zeph::Patches {

inline constexpr std::string_view kRuiPath = "/app0/EXEC/WAD/PS4_LE/R_UI.WAD";
inline constexpr std::string_view kShellPath = "/app0/EXEC/WAD/PS4_LE/SHELL.WAD";
inline constexpr std::string_view kTql600Path = "/app0/EXEC/WAD/PS4_LE/TQL600.WAD";

// Fixes `n` bytes read from file offset `t` of the guest file `path`, with aspect offset `aspect`
// (9 x width / height - 16; 0 for 16:9).
void FixUiData(std::string_view path, u64 t, u8* data, u64 n, f32 aspect);

// The read body of every regular guest file: reads into the guest's buffer and fixes it there.
// The bytes read, or -1 (nothing read, nothing changed) on a host error or without an open file.
s64 PatchUiDataRead(Core::FileSys::FileDescriptor& file, void* buffer, u64 count);

} // namespace Zeph::Patches
