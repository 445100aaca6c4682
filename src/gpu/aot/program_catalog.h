#pragma once
// The program catalog of one start: read from the index file when it matches the game's files,
// else scanned and stored for the next start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "gpu/aot/program_scan.h"

namespace Gpu::Aot {

struct CatalogFiles {
    std::filesystem::path base;                // the game folder
    std::vector<std::filesystem::path> files;  // the build's file list, relative to `base`
    std::vector<std::uint64_t> sizes;          // their current sizes, index-parallel
    std::uint64_t key = 0;                     // the list's catalog key
};

struct ProgramCatalog {
    std::vector<Program> programs;
    bool fromIndex = false; // read from the index file, no scan
    bool complete = true;   // every file was mapped and scanned (always so from the index)
};

// Reads `indexPath` or scans on `workers` threads (calling `queued` with the file count before
// and `done` once per file). A scan that found programs in every file replaces the index file;
// one with a failed file leaves the old one.
ProgramCatalog LoadProgramCatalog(const std::filesystem::path& indexPath, const CatalogFiles& files,
                                  std::uint32_t workers, const std::function<void()>& done,
                                  const std::function<void(std::uint32_t)>& queued = {});

} // namespace Gpu::Aot
