/*
 * Fills a catalog from a game folder. BuildCatalog maps the executable and reads its tables first,
 * because the archive scans need the vertex formats, then lists the archives and lets a group of
 * threads scan them. A shared counter hands out the files, and each result lands in the slot with
 * its file's index. A failed scan is kept as text in its slot and does not stop the others.
 */
#include "gpu/aot/asset_catalog.h"

#include <algorithm>

#include "gpu/aot/lookup_errors.h"
#include "gpu/aot/path_rules.h"
#include "gpu/aot/worker_group.h"

namespace Gpu::Aot {

namespace {

// An entry may disappear between being listed and being queried; it then fails the regular-file
// test and is skipped.
bool Vanished(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

} // namespace

std::vector<std::filesystem::path> ListCatalogWads(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> wads;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error);
    if (error) {
        ThrowWalkError("recursive_directory_iterator::recursive_directory_iterator", folder, error);
    }
    for (const fs::recursive_directory_iterator end; it != end;) {
        const fs::file_status status = it->status(error);
        if (error && !Vanished(error)) {
            ThrowWalkError("directory_entry::status", it->path(), error);
        }
        const fs::path& path = it->path();
        const fs::path extension = path.extension();
        // Only these two spellings match, and only files directly inside a "bak" folder are left
        // out.
        if (fs::is_regular_file(status) && (extension == ".WAD" || extension == ".wad") &&
            path.parent_path().filename() != "bak") {
            wads.push_back(path);
        }
        it.increment(error);
        if (error) {
            ThrowWalkError("recursive_directory_iterator::operator++", folder, error);
        }
    }
    // Directory order is unspecified; sorting gives each archive a repeatable slot.
    std::sort(wads.begin(), wads.end(), PathOrderLess);
    return wads;
}

void WadScanWorker(WadScanWork work) {
    for (;;) {
        const std::uint64_t i = work.next->fetch_add(1);
        if (i >= work.files->size()) {
            return;
        }
        const std::filesystem::path& path = (*work.files)[i];
        WadScan& slot = work.catalog->wads[i];
        try {
            WadScan scan;
            ScanWad(scan, path, work.catalog->tables.vertexFormats);
            slot = std::move(scan);
        } catch (const std::exception& e) {
            // Drops any earlier content, so a failed slot holds nothing but its error.
            slot = WadScan{};
            slot.error = path.string() + ": " + e.what();
        }
    }
}

// The thread gets its own copy of work, but what its pointers name must outlive the thread.
void StartWadScanThread(std::thread& thread, const WadScanWork& work) {
    thread = std::thread(WadScanWorker, work);
}

void BuildCatalog(Catalog& catalog, const std::filesystem::path& gameFolder, std::uint32_t workers,
                  std::uint32_t msaaLevel) {
    catalog = Catalog{};
    catalog.gameFolder = gameFolder;
    catalog.eboot = std::make_unique<MappedFile>(gameFolder / "eboot.bin");
    ReadEbootTables(catalog.eboot->bytes(), msaaLevel, catalog.tables, catalog.embedded);

    const std::vector<std::filesystem::path> files = ListCatalogWads(gameFolder / "EXEC" / "WAD");
    // Sized before the threads start, since growing later would move slots being written.
    catalog.wads.resize(files.size());
    std::atomic<std::uint64_t> next{0};
    const WadScanWork work{&next, &files, &catalog};
    // The threads use the local counter and file list, so they must have finished before this
    // function returns.
    RunWorkerGroup(workers, [&](std::thread& thread) { StartWadScanThread(thread, work); });
}

} // namespace Gpu::Aot
