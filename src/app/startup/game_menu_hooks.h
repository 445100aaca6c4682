#pragma once
// The in-game menu joined to the rest of the runtime: its services and its four detours.
#include "app/settings/settings.h"
#include "game/patches/installer.h"

namespace Zeph {

// Hands the menu its services, loads the option rows from `settings` and names its hooks in
// `install`.
void AddGameMenu(Patches::InstallSettings& install, const Settings& settings);

} // namespace Zeph
