#pragma once
// The runtime start-up: checks the game folder, fixes the user folder, opens the log, reads the
// settings, builds the file system and the library registry, loads and links the game and starts
// it.
#include <filesystem>

#include "orbis/common/types.h"

namespace Zeph {

enum class RunMode : u32 { Play = 0, Inspect = 1, Validate = 2 };

// Returns 0 after linking in inspect mode and 1 after a start-up error (its text is left in the
// thread's start-up error text, Zeph::StartupError); does not return in play and validate modes once
// the game runs. The folders may be empty; that is a start-up error.
int Run(const std::filesystem::path& executable_folder, const std::filesystem::path& game_folder, u32 mode);

} // namespace Zeph
