/*
 * Maps whole files read-only and writes others at offsets the caller gives. Both classes own their
 * descriptor, release what they hold before opening anew, and store the new descriptor only once
 * the checks have passed, so a failed open leaves them empty. Failures come back as errno values,
 * with 0 for success. Where a descriptor must be closed on the way out, errno is copied first,
 * because the close may change it.
 */
#include "host/file_map.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace Host {

MappedFile::~MappedFile() {
    Reset();
}

// Also serves the destructor and the start of Map, so it must work on an empty object and leave
// one behind: the fields return to their initial values, and a second call releases nothing.
void MappedFile::Reset() {
    if (data_ != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    data_ = nullptr;
    size_ = 0;
}

int MappedFile::Map(const std::filesystem::path& path) {
    return Map(path, MapOptions{});
}

int MappedFile::Map(const std::filesystem::path& path, const MapOptions& options, MapStage* failed) {
    Reset();
    // Reports the step and hands the error through; the success path uses it too, so that *failed
    // becomes None instead of keeping an earlier value.
    const auto fail = [&](MapStage stage, int error) {
        if (failed != nullptr) {
            *failed = stage;
        }
        return error;
    };
    // Non-blocking so that a FIFO planted under the name is refused instead of waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        return fail(MapStage::Open, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(MapStage::Size, error);
    }
    // Only regular files: a FIFO or device would block or change under the mapping.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(MapStage::Map, EINVAL);
    }
    // mmap refuses a length of 0 with EINVAL; answering first gives callers an error that tells an
    // empty file apart from one that is not regular.
    if (st.st_size == 0) {
        ::close(fd);
        return fail(MapStage::Size, ENODATA);
    }
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        const int error = errno;
        ::close(fd);
        return fail(MapStage::Map, error);
    }
    if (options.access != MapOptions::Access::Normal) {
        // Only a hint: a refusal leaves the mapping as good as without it.
        ::madvise(p, static_cast<std::size_t>(st.st_size),
                  options.access == MapOptions::Access::Random ? MADV_RANDOM : MADV_SEQUENTIAL);
    }
    fd_ = fd;
    data_ = static_cast<const std::uint8_t*>(p);
    size_ = static_cast<std::uint64_t>(st.st_size);
    return fail(MapStage::None, 0);
}

int TruncateFile(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        error = errno;
    }
    ::close(fd);
    return error;
}

WriteFile::~WriteFile() {
    Close();
}

void WriteFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

int WriteFile::Open(const std::filesystem::path& path, bool truncate) {
    Close();
    // Non-blocking and regular files only, as for mapping: a FIFO is refused, not waited on.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (truncate ? O_TRUNC : 0);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        return errno;
    }
    struct stat st {};
    const int error = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (error != 0) {
        ::close(fd);
        return error;
    }
    fd_ = fd;
    return 0;
}

int WriteFile::WriteAt(std::uint64_t offset, std::initializer_list<ConstBuffer> buffers) {
    if (fd_ < 0) {
        return EBADF;
    }
    // Empty buffers are left out, so every entry has bytes to write and a result of 0 below can
    // only mean no progress.
    std::vector<iovec> iov;
    iov.reserve(buffers.size());
    for (const ConstBuffer& b : buffers) {
        if (b.size > 0) {
            iov.push_back({const_cast<void*>(b.data), b.size});
        }
    }
    std::size_t first = 0;
    while (first < iov.size()) {
        const ssize_t done = ::pwritev(fd_, iov.data() + first, static_cast<int>(iov.size() - first),
                                       static_cast<off_t>(offset));
        if (done < 0) {
            // Interrupted before any byte was written, so offset and buffers still hold and the
            // same call is repeated.
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (done == 0) {
            return EIO;
        }
        offset += static_cast<std::uint64_t>(done);
        auto left = static_cast<std::size_t>(done);
        // Steps over the buffers written in full, then trims the one cut short: with buffers of 10
        // and 20 bytes and 15 written, left drops to 5, first becomes 1, and the second buffer
        // goes on 5 bytes in with 15 to go.
        while (first < iov.size() && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < iov.size()) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return 0;
}

int WriteFile::Truncate(std::uint64_t size) {
    if (fd_ < 0) {
        return EBADF;
    }
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int WriteFile::Sync() {
    if (fd_ < 0) {
        return EBADF;
    }
    return ::fdatasync(fd_) == 0 ? 0 : errno;
}

} // namespace Host
