#pragma once
// Starting the game once its modules are linked: the rest of the link, the memory regions from
// the game's own parameters, and the first guest thread "Game:Main", which enters the executable.
#include <filesystem>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Core {
class Linker;
class MemoryManager;
}

namespace Zeph {

struct GameStart {
    std::filesystem::path sys_modules_folder; // empty: the user folder's sys_modules
    std::filesystem::path user_folder;
    // The game's own extra modules, loaded and started before its entry; empty: none.
    std::filesystem::path custom_modules_folder;
    std::string game_serial;
    std::vector<std::string> arguments{"/app0/eboot.bin"};
};

// Sizes the memory regions and starts "Game:Main"; returns once the thread exists. Throws with a
// message for a game that cannot start (no process parameters).
void StartGame(Core::Linker& linker, const GameStart& start);

// The memory parameters of the executable's process-parameter record.
struct GameMemoryParams {
    u64 flexible_size = 0x20000000;
    bool extended1 = false;
    bool extended2 = false;
};
// Reads them through `readable`, which tells whether a guest range may be read.
GameMemoryParams ReadGameMemoryParams(u64 process_params, bool (*readable)(u64 address, u64 size, void* context),
                                      void* context);

} // namespace Zeph
