#pragma once
// Builds the synthetic game's folder: its executable from guest/game.c and the two GCN programs
// (assembled by llvm-mc-14), with the supported version's fingerprint bytes at their places, and a
// param.sfo naming the number of frames it runs.
#include <cstdint>
#include <filesystem>
#include <string>

namespace GameTest {

// False (with the reason in `error`) when a tool is missing or a source does not build.
bool WriteGame(const std::filesystem::path& game, std::uint32_t frames, std::string* error);

} // namespace GameTest
