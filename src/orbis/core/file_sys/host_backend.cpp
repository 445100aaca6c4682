/*
 * Serves guest files and folders out of one host root folder. Resolve and Locate turn a relative
 * path into a host path under that root; Locate also says what is there, and OpenLocated opens its
 * answer without examining the path again. An open file wraps a buffered stream and remembers
 * whether it was last read, because a stream cannot switch freely between reading and writing.
 * Most failures come back as -1, false, null or nothing, but Locate throws when the host cannot
 * tell whether an entry exists.
 */
#include "orbis/core/file_sys/host_backend.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "orbis/common/io_file.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/folder_cache.h"
#include "orbis/core/file_sys/host_path.h"

namespace Core::FileSys {
namespace fs = std::filesystem;

namespace {
// A file is an existing entry whose final target is neither a folder nor a dangling link.
bool IsFile(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status);
}
} // namespace

HostFile::HostFile(const fs::path& path, s32 mode)
    : path_(path), file_(std::make_unique<Common::IoFile>(path, mode, Common::kFileBinary, Common::kShareReadWrite)),
      mode_(mode) {}

HostFile::~HostFile() = default;

bool HostFile::IsOpen() const { return file_->IsOpen(); }

s64 HostFile::ReadRaw(void* buffer, u64 count) {
    if (!file_->IsOpen()) {
        return -1;
    }
    const std::size_t read = file_->ReadRaw(buffer, count);
    last_was_read_ = true;
    // A short count alone means end of file: asking for 100 bytes with 10 left returns 10. A
    // stream error gives -1 even if some bytes arrived.
    if (read < count && file_->Error() != 0) {
        return -1;
    }
    return static_cast<s64>(read);
}

s64 HostFile::WriteRaw(const void* buffer, u64 count) {
    if (!file_->IsOpen() || read_only_) {
        return -1;
    }
    // A stream switching from reading to writing must be repositioned first.
    if (last_was_read_ && !file_->Seek(0, SEEK_CUR)) {
        return -1;
    }
    last_was_read_ = false;
    const std::size_t written = file_->WriteRaw(buffer, count);
    // The flush hands the data to the host at once, and it also permits a read to follow, since a
    // stream needs a flush or a reposition between writing and reading.
    if (!file_->Flush() || (written < count && file_->Error() != 0)) {
        return -1;
    }
    return static_cast<s64>(written);
}

bool HostFile::Seek(s64 offset, s32 origin) {
    if (!file_->IsOpen() || origin < 0 || origin > 2) {
        return false;
    }
    // A reposition itself permits a change of direction, so the next write needs no seek of its
    // own.
    last_was_read_ = false;
    return file_->Seek(offset, origin);
}

s64 HostFile::Tell() { return file_->IsOpen() ? file_->Tell() : 0; }

u64 HostFile::Size() { return file_->IsOpen() ? file_->GetSize() : 0; }

bool HostFile::Flush() {
    if (!file_->IsOpen()) {
        return false;
    }
    if (!file_->Flush()) {
        const int error = file_->Error();
        LOG_ERROR(Common_Filesystem, "Failed to flush the file at path={}, ec_message={}", path_.string(),
                  std::error_code(error, std::generic_category()).message());
        return false;
    }
    return true;
}

// Judged by the mode given at opening, not by the read-only flag; CreateTruncate does not count as
// write-only.
bool HostFile::IsWriteOnly() const {
    return file_->IsOpen() && (mode_ == OpenMode::Write || mode_ == OpenMode::Append);
}

// When the modification time cannot be had, the caller's time fields stay as they were, while size
// and reserved are already set.
void HostFile::Stat(HostFileStatus& status) {
    status.size = file_->IsOpen() ? file_->GetSize() : 0;
    status.reserved = 0;
    // From the open file, not its name: the game may have renamed or unlinked it meanwhile.
    if (!file_->IsOpen() || !file_->GetModificationTime(status.mtime_sec, status.mtime_nsec)) {
        return;
    }
    // The platform reports the last write as all three times.
    status.atime_sec = status.ctime_sec = status.mtime_sec;
    status.atime_nsec = status.ctime_nsec = status.mtime_nsec;
}

HostDirectory::HostDirectory(const fs::path& path) : path_(path) { Rewind(); }

bool HostDirectory::Next(DirectoryEntry& entry) {
    std::error_code ec;
    while (it_ != fs::directory_iterator{}) {
        const fs::directory_entry& current = *it_;
        entry.name = current.path().filename().string();
        entry.is_directory = current.is_directory(ec);
        if (entry.is_directory) {
            entry.size = 0;
        } else {
            const auto size = current.file_size(ec);
            // All ones marks an entry whose size could not be read, such as a dangling link; a
            // folder reports 0 instead.
            entry.size = ec ? ~u64{0} : size;
        }
        it_.increment(ec);
        // An error while advancing ends the listing, but the entry already filled in is still
        // returned.
        if (ec) {
            it_ = fs::directory_iterator{};
        }
        return true;
    }
    return false;
}

void HostDirectory::Rewind() {
    std::error_code ec;
    it_ = fs::directory_iterator(path_, ec);
    // A folder that cannot be opened lists as empty; the constructor reports no error either.
    if (ec) {
        it_ = fs::directory_iterator{};
    }
}

HostFsBackend::HostFsBackend(fs::path root, bool read_only) : root_(std::move(root)), read_only_(read_only) {}

std::optional<fs::path> HostFsBackend::Resolve(std::string_view relative) const {
    return JoinInsideRoot(root_, relative);
}

bool HostFsBackend::Exists(std::string_view relative) const {
    const auto path = Resolve(relative);
    if (!path) {
        return false;
    }
    std::error_code ec;
    // The error must be tested as well: a failed status may carry the type "unknown", which
    // exists() accepts.
    return fs::exists(fs::status(*path, ec)) && !ec;
}

bool HostFsBackend::IsDirectory(std::string_view relative) const {
    const auto path = Resolve(relative);
    if (!path) {
        return false;
    }
    std::error_code ec;
    return fs::is_directory(fs::status(*path, ec)) && !ec;
}

std::optional<BackendEntry> HostFsBackend::Locate(std::string_view relative) const {
    const auto clean = CleanRelativePath(relative);
    if (!clean) {
        return std::nullopt;
    }
    // Remembered listings answer without touching the disk; links and unwatched folders take the
    // checked way below.
    if (auto listed = LocateListed(root_, *clean)) {
        return listed;
    }
    auto path = JoinInsideRoot(root_, *clean);
    if (!path) {
        return std::nullopt;
    }
    std::error_code ec;
    const auto status = fs::status(*path, ec);
    // These errors mean that the path names nothing, as when "a.txt/b" goes through a file. They
    // give the kind Missing together with the path, so a create can still use it. Other errors,
    // such as a denied permission, are thrown rather than passed off as a missing file.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
        ec != std::errc::filename_too_long && ec != std::errc::invalid_argument) {
        throw fs::filesystem_error("status", *path, ec);
    }
    EntryKind kind = EntryKind::Missing;
    if (!ec && fs::exists(status)) {
        kind = fs::is_directory(status) ? EntryKind::Directory : EntryKind::File;
    }
    return BackendEntry{std::move(*path), kind};
}

std::unique_ptr<IFile> HostFsBackend::OpenLocated(const BackendEntry& entry, s32 mode) const {
    if (mode != OpenMode::Read && read_only_) {
        return nullptr;
    }
    // Only CreateTruncate may go on without an existing file; the other modes need an entry of
    // kind File.
    if (entry.host_path.empty() || (mode != OpenMode::CreateTruncate && entry.kind != EntryKind::File)) {
        return nullptr;
    }
    auto file = std::make_unique<HostFile>(entry.host_path, mode);
    // A HostFile starts read-only and its WriteRaw then returns -1, so a writable open has to lift
    // the flag here.
    file->SetReadOnly(mode == OpenMode::Read || read_only_);
    if (!file->IsOpen()) {
        return nullptr;
    }
    return file;
}

std::unique_ptr<IFile> HostFsBackend::OpenFile(std::string_view relative, s32 mode) const {
    if (mode != OpenMode::Read && read_only_) {
        return nullptr;
    }
    const auto path = Resolve(relative);
    if (!path) {
        return nullptr;
    }
    if (mode != OpenMode::CreateTruncate && !IsFile(*path)) {
        return nullptr;
    }
    // The kind is passed as File even when CreateTruncate is about to make the file: OpenLocated
    // ignores it for that mode, and for the others IsFile has just confirmed it.
    return OpenLocated({*path, EntryKind::File}, mode);
}

std::unique_ptr<IDirectory> HostFsBackend::OpenDirectory(std::string_view relative) const {
    const auto entry = Locate(relative);
    if (!entry || entry->kind != EntryKind::Directory) {
        return nullptr;
    }
    return std::make_unique<HostDirectory>(entry->host_path);
}

std::optional<std::vector<u8>> HostFsBackend::ReadFile(std::string_view relative) const {
    const auto path = Resolve(relative);
    if (!path || !IsFile(*path)) {
        return std::nullopt;
    }
    // Opened at the end so that the first tellg gives the size.
    std::ifstream in(*path, std::ios::binary | std::ios::ate);
    if (!in) {
        return std::nullopt;
    }
    const auto end = in.tellg();
    if (end < 0) {
        return std::nullopt;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(end), 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), end);
    // Reaching the end early is accepted: if the file shrank after it was measured, the vector
    // keeps its length and the unread tail stays zero.
    if (!in && !in.eof()) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace Core::FileSys
