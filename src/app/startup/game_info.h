#pragma once
// Fills the game-information record from the game folder: param.sfo, the process parameters of
// eboot.bin, npbind.dat and the trophy files.
#include <filesystem>

class ElfInfo;

namespace Zeph {

// Throws std::runtime_error "Invalid game param.sfo" when the parameter file cannot be read, and
// "Invalid process parameters in eboot.bin" when a process-parameter segment is too short to hold
// the SDK version. Every other source falls back to its defaults.
void ReadGameInformation(const std::filesystem::path& game_folder, ElfInfo& info);

} // namespace Zeph
