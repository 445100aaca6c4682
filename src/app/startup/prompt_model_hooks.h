#pragma once
// Connects the button prompts' run-time side to the file system, the input side, the in-game
// menu and the installer's prompt detours.
#include "game/patches/installer.h"

namespace Zeph {

void AddPromptModels(Patches::InstallSettings& install);

} // namespace Zeph
