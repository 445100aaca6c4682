/*
 * Collects named entries in memory by category and writes a category out as an archive on request.
 * The first entry fixes the archive's path; Flush takes entries and path away under
 * entries_mutex_, compresses and writes without that lock, and puts both back on failure. Adding
 * threads therefore wait only for short list operations, never for the disk. flush_mutex_ lets one
 * flush run at a time and is locked before entries_mutex_.
 */
#include "diagnostics/debug_report.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "diagnostics/archive_format.h"
#include "host/file_replace.h"
#include "orbis/common/log.h"

namespace Zeph {

namespace {

constexpr std::array<std::string_view, DebugReport::kCategories> kCategoryNames = {"session", "F9", "glitch",
                                                                                    "trace"};

std::tm Local(std::time_t t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    return local;
}

// Uses lstat so that a link whose target is gone still counts as occupying the name.
bool Exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The whole of a regular file, not through a link; false when it cannot be read whole.
bool ReadWhole(const std::filesystem::path& path, std::vector<u8>& out) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    // O_NONBLOCK keeps the open from waiting if the path has become a FIFO since the check above,
    // and the type is checked again on the open descriptor for the same reason.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    bool whole = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A file that shrank since fstat ends here with fewer bytes than expected, so it does
            // not count as whole.
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        whole = done == out.size();
    }
    ::close(fd);
    return whole;
}

} // namespace

DebugReport::DebugReport(std::filesystem::path folder, Seams seams)
    : seams_(std::move(seams)), folder_(std::move(folder)) {}

void DebugReport::SetFolder(std::filesystem::path folder) {
    // Paths already assigned keep the old folder; the new one applies from the next assignment.
    std::scoped_lock lock{entries_mutex_};
    folder_ = std::move(folder);
}

std::string_view DebugReport::CategoryName(Category category) {
    return kCategoryNames[static_cast<u32>(category) % kCategories];
}

std::time_t DebugReport::Now() const { return seams_.now ? seams_.now() : std::time(nullptr); }

// The caller holds entries_mutex_. The first part's name is checked as well because a split
// archive leaves no file under the plain path. Names promised to a category or being written count
// too, as they may not be on disk yet.
bool DebugReport::Taken(const std::filesystem::path& candidate) const {
    if (Exists(candidate) || Exists(Archive::PartPath(candidate, 1))) {
        return true;
    }
    const auto same = [&candidate](const std::filesystem::path& p) { return p == candidate; };
    return std::any_of(categories_.begin(), categories_.end(), [&](const Pending& c) { return same(c.path); }) ||
           std::any_of(writing_.begin(), writing_.end(), same);
}

// Keeps one path per category until a flush takes it. A second archive stamped with the same
// second gets "-2" before the extension, then "-3" and so on. The returned reference points into
// categories_, so it must be copied before the lock is released.
const std::filesystem::path& DebugReport::AssignPath(Category category) {
    Pending& pending = categories_[static_cast<u32>(category)];
    if (!pending.path.empty()) {
        return pending.path;
    }
    const std::tm local = Local(Now());
    char stamp[32] = {};
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", &local);
    const std::string_view name = CategoryName(category);
    std::filesystem::path candidate = folder_ / fmt::format("ZEPH-{}-{}.zip", name, stamp);
    for (u32 n = 2; Taken(candidate); ++n) {
        candidate = folder_ / fmt::format("ZEPH-{}-{}-{}.zip", name, stamp, n);
    }
    pending.path = std::move(candidate);
    return pending.path;
}

void DebugReport::AddEntry(std::string_view name, std::vector<u8> bytes, Category category) {
    std::string normal = Archive::NormalizeName(name);
    if (normal.empty()) {
        return;
    }
    const s64 time = std::max<s64>(static_cast<s64>(Now()), 0);
    std::scoped_lock lock{entries_mutex_};
    // Names are remembered across all categories and remain used after a flush. A repeated name is
    // not refused here: both entries are kept.
    used_names_.insert(normal);
    AssignPath(category);
    categories_[static_cast<u32>(category)].entries.push_back({std::move(normal), std::move(bytes), time});
}

void DebugReport::AddEntry(std::string_view name, std::string_view text, Category category) {
    AddEntry(name, std::vector<u8>(text.begin(), text.end()), category);
}

void DebugReport::AddFile(std::string_view name, const std::filesystem::path& path, Category category) {
    if (path.empty()) {
        return;
    }
    std::vector<u8> bytes;
    if (!ReadWhole(path, bytes)) {
        return;
    }
    AddEntry(name, std::move(bytes), category);
    ::unlink(path.c_str());
}

std::filesystem::path DebugReport::ArchivePath(Category category) {
    std::scoped_lock lock{entries_mutex_};
    return AssignPath(category);
}

bool DebugReport::IsNameUsed(std::string_view name) {
    // Normalised as in AddEntry, so ".\a.txt" finds an entry added as "a.txt".
    const std::string normal = Archive::NormalizeName(name);
    std::scoped_lock lock{entries_mutex_};
    return used_names_.contains(normal);
}

bool DebugReport::WriteArchive(const std::filesystem::path& path, std::vector<Entry>& entries) {
    // The entries are only read here, which lets Flush put them back when this fails. The stream
    // must live to the end of the function because the parts are slices of it.
    std::optional<std::vector<u8>> stream = Archive::CompressFrame(Archive::BuildTar(entries));
    if (!stream) {
        return false;
    }
    const std::tm local = Local(Now());
    const std::vector<Archive::ArchivePart> parts = Archive::SplitArchive(path, *stream);
    const auto write = [this](const std::filesystem::path& p, std::span<const u8> bytes) {
        return seams_.write_file_for_test ? seams_.write_file_for_test(p, bytes) : WriteArchiveFile(p, bytes);
    };
    for (const Archive::ArchivePart& part : parts) {
        if (!write(part.path, Archive::BuildStoredZip(part.entry, part.data, local))) {
            return false;
        }
    }
    // Once split, the archive consists of its parts alone, so a single file under the plain path
    // is removed. Its absence is no error.
    if (parts.size() > 1) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    return true;
}

bool DebugReport::Flush(Category category) {
    // Held through the whole write, so another flush of any category waits and then sees entries
    // that were put back.
    std::scoped_lock flush{flush_mutex_};
    Pending& pending = categories_[static_cast<u32>(category)];
    std::vector<Entry> entries;
    std::filesystem::path path;
    {
        std::scoped_lock lock{entries_mutex_};
        if (pending.entries.empty()) {
            return true;
        }
        entries = std::move(pending.entries);
        // A moved-from vector or path has no guaranteed content, so both are cleared explicitly
        // before other threads see them again.
        pending.entries.clear();
        path = std::move(pending.path);
        pending.path.clear();
        // Done in the same locked section that clears the pending path, so Taken sees the name as
        // occupied at every moment.
        writing_.push_back(path);
    }
    const bool written = WriteArchive(path, entries);
    std::scoped_lock lock{entries_mutex_};
    // The search must succeed: the path was added above, and flush_mutex_ keeps other flushes from
    // removing it.
    writing_.erase(std::find(writing_.begin(), writing_.end(), path));
    if (written) {
        return true;
    }
    Common::Log::WriteLine(fmt::format("Debug report: writing {} failed; its {} entries stay for the next flush",
                                       path.filename().string(), entries.size()));
    // Ahead of what arrived meanwhile, and under the first name, which the retry overwrites.
    std::move(pending.entries.begin(), pending.entries.end(), std::back_inserter(entries));
    pending.entries = std::move(entries);
    pending.path = std::move(path);
    return false;
}

DebugReport& DebugReports() {
    static DebugReport* reports = new DebugReport();
    return *reports;
}

bool WriteArchiveFile(const std::filesystem::path& path, std::span<const u8> bytes) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    return Host::ReplaceFileContents(path, bytes.data(), bytes.size()).error == 0;
}

} // namespace Zeph
