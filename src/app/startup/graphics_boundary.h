#pragma once
// The validation mode's boundary: the first call of an unresolved graphics import ends the run,
// so a validation run shows how far the game gets before it needs the graphics libraries.
#include <filesystem>
#include <string>
#include <string_view>

#include "orbis/common/types.h"

namespace Zeph {
// Where the hook writes the log out; set by the start-up before it installs the hook. Empty: the
// hook ends the process without writing the log.
void SetBoundaryLogPath(const std::filesystem::path& path);
// The hook the start-up installs as the unresolved-stub boundary callback: a graphics call
// ("sceGnm...", "sceVideoOut...") ends the process with exit code 2 after writing the log out.
void GraphicsBoundaryHook(std::string_view name, std::string_view nid, u64 caller);
// "RUNTIME_GRAPHICS_BOUNDARY {name} [{nid}] caller={caller:#x}", the line the hook ends with.
std::string FormatBoundaryLine(std::string_view name, std::string_view nid, u64 caller);
// The kernel's hook for a guest _exit: writes "RUNTIME_GAME_EXIT status={status}", writes the log
// out where SetBoundaryLogPath says and ends the process with the game's status.
void GuestExitHook(s32 status);
} // namespace Zeph
