/*
 * Supplies the program list for one start, from the stored index when it fits the current files
 * and otherwise from a scan whose result becomes the next index.
 */
#include "gpu/aot/program_catalog.h"

#include "gpu/aot/wad_index.h"

namespace Gpu::Aot {

ProgramCatalog LoadProgramCatalog(const std::filesystem::path& indexPath, const CatalogFiles& files,
                                  std::uint32_t workers, const std::function<void()>& done,
                                  const std::function<void(std::uint32_t)>& queued) {
    ProgramCatalog catalog;
    if (auto stored = ReadWadIndex(indexPath, files.key, files.sizes)) {
        catalog.programs = std::move(*stored);
        catalog.fromIndex = true;
        return catalog;
    }
    // Reached only when a scan follows, so an index hit calls neither queued nor done.
    if (queued) {
        queued(static_cast<std::uint32_t>(files.files.size()));
    }
    ScanResult scan = ScanPrograms(files.base, files.files, workers, done);
    catalog.programs = std::move(scan.programs);
    catalog.complete = scan.ok;
    // A half catalog is never stored: the next start scans again.
    if (scan.ok && !catalog.programs.empty()) {
        // An empty result is not written either, although it can still count as complete.
        WriteWadIndex(indexPath, files.key, static_cast<std::uint32_t>(files.files.size()), catalog.programs);
    }
    return catalog;
}

} // namespace Gpu::Aot
