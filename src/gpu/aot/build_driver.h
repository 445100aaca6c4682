#pragma once
// The ahead-of-time build: run once per start inside the renderer's set-up, before the game draws,
// it finds the game's shader programs, compiles what earlier runs recorded, builds the pipelines
// and publishes its progress for the splash. It catches its own failures and always returns.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/aot/build_renderer.h"

namespace Gpu {
class ShaderCache;
}

namespace Gpu::Aot {

// The build's file list: "eboot.bin", then every regular file below EXEC/WAD (links followed)
// whose extension is exactly ".WAD" or ".wad", relative to the game folder, sorted. Throws a
// runtime error "EXEC/WAD directory missing" when that folder is not there.
std::vector<std::string> ListBuildFiles(const std::filesystem::path& gameFolder);

// XXH3-64 over, per file in order, its path text, its size (u64, all ones when unknown) and its
// write time (i64 file time, the smallest i64 when unknown). `sizes` receives the sizes.
std::uint64_t CatalogKey(const std::filesystem::path& gameFolder, const std::vector<std::string>& files,
                         std::vector<std::uint64_t>& sizes);
// The bytes the key is the hash of.
std::vector<std::uint8_t> CatalogKeyBytes(const std::filesystem::path& gameFolder,
                                          const std::vector<std::string>& files, std::vector<std::uint64_t>& sizes);

void RunAotBuild(BuildRenderer& renderer, ShaderCache& cache, const BuildEnvironment& env);

} // namespace Gpu::Aot
