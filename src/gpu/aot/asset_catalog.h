#pragma once
// What the contract derivation knows of the game's assets: the executable's tables and the
// programs linked into it, and every WAD under EXEC/WAD walked on worker threads. A WAD whose
// walk fails keeps only its error text; the other WADs stay whole.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "gpu/aot/eboot_tables.h"
#include "gpu/aot/mapped_file.h"
#include "gpu/aot/wad_scan.h"

namespace Gpu::Aot {

struct Catalog {
    std::filesystem::path gameFolder;
    std::unique_ptr<MappedFile> eboot;
    std::vector<WadScan> wads; // in the order of the sorted WAD list
    std::vector<EmbeddedProgram> embedded;
    EbootTables tables;
};

// The WAD files below `folder` (full paths, in component-wise path order): regular files whose
// extension is exactly ".WAD" or ".wad", outside folders named exactly "bak". Walk failures throw
// a runtime error naming the walk's step.
std::vector<std::filesystem::path> ListCatalogWads(const std::filesystem::path& folder);

// What the walk's workers share.
struct WadScanWork {
    std::atomic<std::uint64_t>* next = nullptr;
    const std::vector<std::filesystem::path>* files = nullptr;
    Catalog* catalog = nullptr;
};

// Takes WADs until the list is used up; a failed walk leaves an empty scan with
// "<path>: <message>" in its slot.
void WadScanWorker(WadScanWork work);
// Starts one thread running WadScanWorker; throws std::system_error when it cannot be made.
void StartWadScanThread(std::thread& thread, const WadScanWork& work);

// Fills the catalog from `gameFolder` with `workers` walk threads at the given MSAA level; throws
// on the first failure of the executable or of the listing.
void BuildCatalog(Catalog& catalog, const std::filesystem::path& gameFolder, std::uint32_t workers,
                  std::uint32_t msaaLevel);

} // namespace Gpu::Aot
