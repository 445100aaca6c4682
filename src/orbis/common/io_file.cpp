/*
 * Wraps one C stream so that failures become return values and a stored errno. Open turns the
 * access mode into a stream mode string and leaves file_ null when it fails, which the stream
 * operations test before they touch it. Calls that go past the stream to its descriptor, for size,
 * time, disk sync or mapping, flush the stream first so that the host sees what was written.
 * DirectorySize needs no IoFile and reports errors by throwing.
 */
#include "orbis/common/io_file.h"

#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "host/error.h"
#include "host/file_open.h"
#include "host/file_ops.h"
#include "orbis/common/log.h"

namespace Common {

namespace {

struct ModeRow {
    s32 mode;
    std::string_view binary;
    std::string_view text;
};
// C has no write-only mode that keeps a file's contents, since "w" empties it, so kFileWrite
// shares "r+" with kFileReadWrite and can read as well.
constexpr std::array<ModeRow, 6> kModes{{
    {kFileRead, "rb", "r"},
    {kFileWrite, "r+b", "r+"},
    {kFileReadWrite, "r+b", "r+"},
    {kFileAppend, "ab", "a"},
    {kFileReadAppend, "a+b", "a+"},
    {kFileCreate, "wb", "w"},
}};

std::string PathText(const std::filesystem::path& path) { return path.string(); }

// Buffered writes reach the file here at the latest; their failure belongs to the caller.
bool FlushStream(std::FILE* file, int* error) {
    // Cleared so that a stale errno is not taken for this failure; if the call sets none, EIO
    // stands in. The same pattern recurs below.
    errno = 0;
    if (std::fflush(file) == 0) {
        return true;
    }
    *error = errno != 0 ? errno : EIO;
    // The stream's error flag is sticky: left set, it would make the next good Read or Write,
    // which test ferror, report a failure.
    std::clearerr(file);
    LOG_ERROR(Common_Filesystem, "Failed to write to file, error = {}", Host::ErrorText(*error));
    return false;
}

} // namespace

std::string_view FileModeString(s32 access_mode, s32 file_type) {
    for (const ModeRow& row : kModes) {
        if (row.mode == access_mode) {
            // Only bit 0 counts, so a file_type of 2 still selects the binary string.
            return (file_type & kFileText) != 0 ? row.text : row.binary;
        }
    }
    return {};
}

// A failed open does not throw; the object is then closed, with the reason in Error().
IoFile::IoFile(const std::filesystem::path& path, s32 access_mode, s32 file_type, s32 share) {
    Open(path, access_mode, file_type, share);
}

IoFile::~IoFile() { Close(); }

// The member initialisers have already set file_ to null, so the Close inside the assignment finds
// nothing to close.
IoFile::IoFile(IoFile&& other) noexcept { *this = std::move(other); }

IoFile& IoFile::operator=(IoFile&& other) noexcept {
    if (this != &other) {
        // The stream held so far must go first, or overwriting file_ would leak it.
        Close();
        file_ = other.file_;
        path_ = std::move(other.path_);
        access_mode_ = other.access_mode_;
        file_type_ = other.file_type_;
        error_ = other.error_;
        // Leaves one owner; otherwise both destructors would close the same stream.
        other.file_ = nullptr;
    }
    return *this;
}

int IoFile::Open(const std::filesystem::path& path, s32 access_mode, s32 file_type, s32 /*share*/) {
    Close();
    path_ = path;
    access_mode_ = access_mode;
    file_type_ = file_type;
    // Close may just have stored an error of the previous file, which must not be returned as the
    // result of this open.
    error_ = 0;
    const std::string_view mode = FileModeString(access_mode, file_type);
    if (mode.empty()) {
        error_ = EINVAL;
    } else {
        errno = 0;
        // Not inherited by child processes (the update and restart children).
        const std::string with_cloexec = std::string(mode) + "e";
        if (access_mode == kFileRead) {
            // Read-only opens are of game and user files: a FIFO or device there would block.
            const int fd = Host::OpenForReading(path, error_);
            if (fd >= 0) {
                file_ = ::fdopen(fd, with_cloexec.c_str());
                if (file_ == nullptr) {
                    // Saved before the close below, which can overwrite errno. The descriptor is
                    // still ours to close because fdopen did not take it over.
                    error_ = errno != 0 ? errno : EIO;
                    ::close(fd);
                }
            }
        } else {
            file_ = std::fopen(path.c_str(), with_cloexec.c_str());
            if (file_ == nullptr) {
                error_ = errno != 0 ? errno : EIO;
            }
        }
    }
    if (file_ == nullptr && Log::Enabled(Log::Class::Common_Filesystem, Log::Level::Error)) {
        Log::WriteMessage(Log::Class::Common_Filesystem, Log::Level::Error,
                          "Failed to open the file at path={}, error_message={}", PathText(path_),
                          error_ == Host::kNotRegularFile ? std::string("not a regular file")
                                                          : Host::ErrorText(error_));
    }
    return error_;
}

// Closing writes out what is still buffered, so a failure here can mean lost data. It shows only
// in Error(), which a following Open resets and which nobody can read after the destructor; call
// Flush or Sync first when the outcome matters.
void IoFile::Close() {
    if (file_ == nullptr) {
        return;
    }
    errno = 0;
    if (std::fclose(file_) != 0) {
        error_ = errno != 0 ? errno : EIO;
        LOG_ERROR(Common_Filesystem, "Failed to close the file at path={}, ec_message={}", PathText(path_),
                  Host::ErrorText(error_));
    }
    // fclose gives up the stream even when it fails, so the pointer must not be used or closed
    // again.
    file_ = nullptr;
}

bool IoFile::Flush() {
    if (file_ == nullptr) {
        return false;
    }
    return FlushStream(file_, &error_);
}

bool IoFile::Sync() {
    if (!Flush()) {
        return false;
    }
    // The flush above had to come first: a sync covers only data the host already has, not bytes
    // in the stream's buffer.
    if (!Host::FileOps::Sync(::fileno(file_))) {
        error_ = errno;
        LOG_ERROR(Common_Filesystem, "Failed to sync the file at path={}, ec_message={}", PathText(path_),
                  Host::ErrorText(error_));
        return false;
    }
    error_ = 0;
    return true;
}

bool IoFile::SetSize(u64 size) {
    if (file_ == nullptr) {
        return false;
    }
    // Buffered data must reach the file before its length changes under the stream.
    if (!FlushStream(file_, &error_)) {
        return false;
    }
    // A size too large for off_t turns negative and is refused by the host. The stream position
    // does not move: after a cut from 100 to 10 bytes with the position at 80, a write in a
    // non-append mode lands at 80 and the gap reads as zeros.
    if (::ftruncate(::fileno(file_), static_cast<off_t>(size)) != 0) {
        error_ = errno;
        LOG_ERROR(Common_Filesystem, "Failed to resize the file at path={}, size={}, ec_message={}",
                  PathText(path_), size, Host::ErrorText(error_));
        return false;
    }
    error_ = 0;
    return true;
}

u64 IoFile::GetSize() {
    if (file_ == nullptr) {
        return 0;
    }
    if (!FlushStream(file_, &error_)) {
        return 0;
    }
    // The open file's own size, not that of its name: here a file can be renamed or unlinked
    // while it is open, and its name then stands for another file or for none.
    struct stat st {};
    if (::fstat(::fileno(file_), &st) != 0) {
        error_ = errno;
        LOG_ERROR(Common_Filesystem, "Failed to retrieve the file size of path={}, ec_message={}",
                  PathText(path_), Host::ErrorText(error_));
        return 0;
    }
    error_ = 0;
    return static_cast<u64>(st.st_size);
}

// Pending writes would change the time later, hence the flush first. The two outputs are left
// untouched on failure.
bool IoFile::GetModificationTime(s64& seconds, s64& nanoseconds) {
    if (file_ == nullptr || !FlushStream(file_, &error_)) {
        return false;
    }
    struct stat st {};
    if (::fstat(::fileno(file_), &st) != 0) {
        error_ = errno;
        return false;
    }
    error_ = 0;
    seconds = st.st_mtim.tv_sec;
    nanoseconds = st.st_mtim.tv_nsec;
    return true;
}

bool IoFile::Seek(s64 offset, s32 origin) {
    if (origin < 0 || origin > 2) {
        // The origin can come from a guest seek call; an impossible one is an error, not a crash.
        error_ = EINVAL;
        LOG_ERROR(Common_Filesystem, "Impossible SeekOrigin {}", origin);
        return false;
    }
    return Seek(offset, static_cast<SeekOrigin>(origin));
}

// Offsets may be negative: -4 from End in a 100-byte file gives position 96. In the modes that
// both read and write, C requires a seek or flush between a write and a following read, and a seek
// between a read and a following write unless the read met the end of the file.
bool IoFile::Seek(s64 offset, SeekOrigin origin) {
    if (file_ == nullptr) {
        return false;
    }
    int whence = SEEK_SET;
    switch (origin) {
    case SeekOrigin::SetOrigin:
        whence = SEEK_SET;
        break;
    case SeekOrigin::CurrentPosition:
        whence = SEEK_CUR;
        break;
    case SeekOrigin::End:
        whence = SEEK_END;
        break;
    default:
        // The enum can hold values outside its three names. The other overload rejects and logs
        // them; it calls back only for 0 to 2, so the two cannot recurse endlessly.
        return Seek(offset, static_cast<s32>(origin));
    }
    errno = 0;
    if (::fseeko(file_, static_cast<off_t>(offset), whence) != 0) {
        error_ = errno != 0 ? errno : EINVAL;
        LOG_ERROR(Common_Filesystem, "Failed to seek the file at path={}, offset={}, origin={}, ec_message={}",
                  PathText(path_), offset, static_cast<s32>(origin), Host::ErrorText(error_));
        return false;
    }
    error_ = 0;
    return true;
}

s64 IoFile::Tell() {
    if (file_ == nullptr) {
        return -1;
    }
    const off_t position = ::ftello(file_);
    if (position < 0) {
        error_ = errno;
        return -1;
    }
    return position;
}

int IoFile::GetFileMapping() {
    if (file_ == nullptr) {
        LOG_ERROR(Common_Filesystem, "No mapping of the closed file at path={}", PathText(path_));
        return -1;
    }
    // Views of the descriptor must see what the stream wrote.
    if (!FlushStream(file_, &error_)) {
        return -1;
    }
    // Later stream writes stay in the buffer until the next flush, so a view of the descriptor
    // does not show them before that.
    return ::fileno(file_);
}

std::size_t IoFile::Read(void* data, std::size_t element, std::size_t count) {
    if (file_ == nullptr) {
        error_ = EBADF;
        return 0;
    }
    errno = 0;
    // fread counts whole elements but consumes the odd bytes too: with 10 bytes left and elements
    // of 4, it returns 2 and the position is at the end.
    const std::size_t done = std::fread(data, element, count, file_);
    // The end of the file sets another flag, so a short read there goes to the other branch and
    // leaves error_ at 0.
    if (std::ferror(file_) != 0) {
        error_ = errno != 0 ? errno : EIO;
        std::clearerr(file_);
        LOG_ERROR(Common_Filesystem, "Failed to read file, error = {}", Host::ErrorText(error_));
    } else {
        error_ = 0;
    }
    return done;
}

std::size_t IoFile::Write(const void* data, std::size_t element, std::size_t count) {
    if (file_ == nullptr) {
        error_ = EBADF;
        return 0;
    }
    errno = 0;
    // A full count means that the stream accepted the data, perhaps only into its buffer; a full
    // disk may not show until a flush or Close.
    const std::size_t done = std::fwrite(data, element, count, file_);
    if (std::ferror(file_) != 0 || done != count) {
        error_ = errno != 0 ? errno : EIO;
        std::clearerr(file_);
        LOG_ERROR(Common_Filesystem, "Failed to write to file, error = {}", Host::ErrorText(error_));
    } else {
        error_ = 0;
    }
    return done;
}

u64 DirectorySize(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // This follows a link, so `folder` may itself be a link to a directory; only links met below
    // it are skipped.
    const fs::file_status status = fs::status(folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
            ec == std::errc::filename_too_long) {
            return 0;
        }
        throw fs::filesystem_error("exists", folder, ec);
    }
    if (!fs::exists(status)) {
        return 0;
    }
    u64 total = 0;
    fs::recursive_directory_iterator it(folder, ec);
    if (ec) {
        throw fs::filesystem_error("recursive_directory_iterator", folder, ec);
    }
    for (const fs::recursive_directory_iterator end; it != end;) {
        // The link's own status is asked for: a link to a file is not a regular file here and adds
        // nothing. A file with two hard links below the folder is counted twice.
        const fs::file_status entry = it->symlink_status(ec);
        if (ec) {
            throw fs::filesystem_error("status", it->path(), ec);
        }
        if (fs::is_regular_file(entry)) {
            const std::uintmax_t size = it->file_size(ec);
            if (ec) {
                throw fs::filesystem_error("file_size", it->path(), ec);
            }
            total += size;
        }
        it.increment(ec);
        // A failed increment turns the iterator into the end iterator; without this test the loop
        // would stop and return a partial total as if it were complete.
        if (ec) {
            throw fs::filesystem_error("recursive_directory_iterator::operator++", folder, ec);
        }
    }
    return total;
}

} // namespace Common
