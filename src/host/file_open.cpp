/*
 * Opens files with checks on what stands at the name, and reads whole files through those opens.
 * The opens for reading keep one order: open without blocking, examine the descriptor, then switch
 * it back to blocking for the caller. Type and size are taken from the descriptor rather than the
 * path, so the file checked is the file later read, even if the name passes to another one
 * meanwhile. A descriptor returned by an open function belongs to the caller, who must close it.
 */
#include "host/file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "host/error.h"

namespace Host {

int OpenForReading(const std::filesystem::path& path, int& error) {
    // Non-blocking, so that opening a FIFO returns at once and fstat can refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = kNotRegularFile;
        return -1;
    }
    // O_NONBLOCK was needed for the open alone; only that bit is cleared, and the other status
    // flags are written back as read.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<unsigned char> ReadWholeFile(const std::filesystem::path& path, std::uintmax_t limit) {
    int error = 0;
    const int fd = Host::OpenForReading(path, error);
    if (fd < 0) {
        throw std::runtime_error("Cannot open " + path.string() +
                                 (error == Host::kNotRegularFile ? ": not a regular file" : ""));
    }
    struct stat st {};
    // OpenForReading lets folders through, so the type is checked again here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("Cannot read " + path.string());
    }
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) {
        ::close(fd);
        throw std::runtime_error("Invalid file size: " + path.string());
    }
    // The size is checked before anything is allocated; a file that shrinks meanwhile is short.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An end of file before the checked size is an error here, unlike in ReadKeptFile: the
        // caller gets the full count of bytes or an exception.
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("Cannot read " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return bytes;
}

int OpenNoFollow(const std::filesystem::path& path, int flags, int mode, int& error) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = errno;
    }
    return fd;
}

int OpenKeptFile(const std::filesystem::path& path, const std::filesystem::path& folder, std::uint64_t max_bytes,
                 std::uint64_t& size, int& error, std::string& why) {
    namespace fs = std::filesystem;
    // Sets both outputs and yields -1, so each refusal below is a single return; size is written
    // only on success.
    auto refuse = [&](int e, std::string text) {
        error = e;
        why = path.string() + " " + std::move(text);
        return -1;
    };
    // A link is followed only while where it leads stays inside the folder.
    std::error_code ec;
    // Links are resolved in both paths before they are compared. The folder must exist; an empty
    // one stands for the current folder.
    const fs::path inside = fs::canonical(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) {
        return refuse(ec.value(), "cannot be read: " + FailureText("open of its folder", ec.value()));
    }
    // The weak form does not fail on a name that does not exist, so that the open below can report
    // it as ENOENT.
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) {
        return refuse(ec.value(), "cannot be read: " + FailureText("open", ec.value()));
    }
    // For a folder /data/saves, /data/saves/a.bin gives a.bin and passes, while /data/other/a.bin
    // gives ../other/a.bin and is refused by its first part. An empty result means that no
    // relative path could be formed, and is refused as well.
    const fs::path relative = resolved.lexically_relative(inside);
    if (relative.empty() || *relative.begin() == "..") {
        return refuse(EXDEV, "is a link out of " + folder.string() + "; it is not read");
    }
    // Non-blocking, so that a FIFO in its place is refused instead of waited on; no link is
    // followed at the name any more, so one planted after the check is refused too.
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        const int e = errno;
        return e == ENOENT ? refuse(e, "is not there") : refuse(e, "cannot be read: " + FailureText("open", e));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return refuse(e, "cannot be read: " + FailureText("fstat", e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(kNotRegularFile, "is not a regular file; it is not read");
    }
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return refuse(EFBIG, "is larger than " + std::to_string(max_bytes) + " bytes; it is not read");
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        return refuse(e, "cannot be read: " + FailureText("fcntl", e));
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

bool ReadKeptFile(const std::filesystem::path& path, const std::filesystem::path& folder, std::uint64_t max_bytes,
                  std::vector<std::uint8_t>& out, int& error, std::string& why) {
    std::uint64_t size = 0;
    const int fd = OpenKeptFile(path, folder, max_bytes, size, error, why);
    if (fd < 0) {
        return false;
    }
    // Sized from the checked length; a file that changes meanwhile is read as far as it goes.
    out.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            why = path.string() + " cannot be read: " + FailureText("read", error);
            ::close(fd);
            return false;
        }
        // The file ended before its checked length; out is cut to done below, and the call
        // succeeds with fewer bytes.
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(done);
    return true;
}

std::string OpenFailureText(const std::string& operation, const std::filesystem::path& path, int error) {
    std::error_code ec;
    // With O_NOFOLLOW this is the link at the last component (or a loop of links before it).
    if (error == ELOOP) {
        return path.string() + " is a symbolic link; it is not written through";
    }
    // kNotRegularFile has the value EINVAL, which a host call can also give, so the type is looked
    // up before the text claims it; if the lookup fails, the general text is used.
    if (error == kNotRegularFile) {
        const auto status = std::filesystem::status(path, ec);
        if (!ec && status.type() != std::filesystem::file_type::regular) {
            return path.string() + " is not a regular file";
        }
    }
    return FailureText(operation, error);
}

bool FileSizeAndWriteTime(const std::filesystem::path& path, std::uint64_t& size, std::int64_t& writeTime) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    // Seconds from 1601 to 1970.
    constexpr std::int64_t kEpochGap = 11644473600;
    size = static_cast<std::uint64_t>(st.st_size);
    // Seconds are scaled to 100 ns units and nanoseconds divided down to them, dropping the rest:
    // 1 s and 250 ns after the start of 1970 gives 11644473601 * 10000000 + 2 =
    // 116444736010000002.
    writeTime = (static_cast<std::int64_t>(st.st_mtim.tv_sec) + kEpochGap) * 10000000 + st.st_mtim.tv_nsec / 100;
    return true;
}

} // namespace Host
