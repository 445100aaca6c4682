#pragma once
// The debug report archives: named entries from any thread, kept in memory per category until a
// flush writes the category's pending entries as one archive in the user folder (a tar stream in
// one zstd frame, stored as the single entry of a ZIP file, cut into parts past 24,000,000
// bytes). A flush that cannot write loses nothing: the entries wait for the next one.
#include <array>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "diagnostics/archive_format.h"
#include "orbis/common/types.h"

namespace Zeph {

class DebugReport {
public:
    enum class Category : u8 { Session = 0, F9 = 1, Glitch = 2, Trace = 3 };
    static constexpr u32 kCategories = 4;

    // What tests replace: the wall clock, and the writing of one finished ZIP file.
    struct Seams {
        std::function<std::time_t()> now;
        std::function<bool(const std::filesystem::path&, std::span<const u8>)> write_file_for_test;
    };

    explicit DebugReport(std::filesystem::path folder = "_ostrevel_", Seams seams = {});

    // The folder new archive paths are made in (the user folder, once start-up has fixed it).
    void SetFolder(std::filesystem::path folder);

    // Keeps `bytes` as the entry `name` (normalised; an empty result adds nothing) of `category`.
    void AddEntry(std::string_view name, std::vector<u8> bytes, Category category);
    void AddEntry(std::string_view name, std::string_view text, Category category);
    // Adds the regular file at `path` whole as an entry and deletes it; a missing file, a folder,
    // a link or a file that cannot be read whole adds and deletes nothing.
    void AddFile(std::string_view name, const std::filesystem::path& path, Category category);
    // The archive the category's next flush writes; assigned now when it has none.
    std::filesystem::path ArchivePath(Category category);
    bool IsNameUsed(std::string_view name);
    // Writes the pending entries as one archive. True when written or when nothing was pending.
    bool Flush(Category category);

    static std::string_view CategoryName(Category category);

private:
    using Entry = Archive::TarMember;
    struct Pending {
        std::vector<Entry> entries;
        std::filesystem::path path;
    };

    std::time_t Now() const;
    // Under entries_mutex_.
    const std::filesystem::path& AssignPath(Category category);
    bool Taken(const std::filesystem::path& candidate) const;
    bool WriteArchive(const std::filesystem::path& path, std::vector<Entry>& entries);

    Seams seams_;
    std::mutex entries_mutex_;
    std::filesystem::path folder_;
    std::array<Pending, kCategories> categories_;
    std::unordered_set<std::string> used_names_;
    // Archives a flush is writing: their names stay taken until the files are in place, so an
    // entry arriving meanwhile starts another archive instead of later replacing this one.
    std::vector<std::filesystem::path> writing_;
    std::mutex flush_mutex_; // taken before entries_mutex_
};

// The process's archives; never destroyed, so that late writers find them.
DebugReport& DebugReports();

// Writes `bytes` to "<path>.tmp", syncs it and renames it over `path`; false on any failure, with
// the temporary file removed.
bool WriteArchiveFile(const std::filesystem::path& path, std::span<const u8> bytes);

} // namespace Zeph
