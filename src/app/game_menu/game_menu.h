#pragma once
// The detours of the game's menu routines: the script load that lends the game the grown copies,
// the menu command that carries out the runtime's own commands, the per-frame label refresh and
// the power-up menu's pacing. All run on the game's threads with the System V convention.
#include "orbis/common/types.h"

namespace Zeph::GameMenu {

// The game's objects at the byte offsets the detours read.
// Loader context: the script resource (u64 address) and the load's status (u32, 0 to act).
inline constexpr u64 kLoaderResource = 0x00;
inline constexpr u64 kLoaderStatus = 0x08;
// Script resource: the address of the loaded script block.
inline constexpr u64 kResourceData = 0x00;
// Script context: the block, the stack of 16 record numbers, the index of the current one and
// the interpreter's state word.
inline constexpr u64 kContextBlock = 0x00;
inline constexpr u64 kContextRecords = 0x08;
inline constexpr u64 kContextDepth = 0x48;
inline constexpr u64 kContextState = 0x4C;
// The game's flag that makes it re-read its texts, relative to the executable's base.
inline constexpr u64 kTextRefreshFlagRva = 0x44EA80;

// Where the installer puts the trampolines to the game's own routines (the power-up menu's is the
// game's routine itself).
struct GameRoutines {
    u64 script_load = 0;
    u64 menu_command = 0;
    u64 refresh_labels = 0;
    u64 power_up = 0;
};
GameRoutines& Routines();

u64 OnScriptLoaded(u64 loader, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
u64 OnMenuCommand(u64 context, s32 command, u64 a2, u64 a3, u64 a4, u64 a5);
u64 RefreshLabels(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
u64 PacePowerUpMenu(u64 context, const u16* operation, u64 a2, u64 a3, u64 a4, u64 a5);

// The pending confirmation record (0 when none) and whether the game opened its options menu.
u32 PendingConfirmation();
bool OptionsMenuOpened();

} // namespace Zeph::GameMenu
