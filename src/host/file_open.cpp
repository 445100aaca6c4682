#include "host/file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

int OpenNoFollow(const std::filesystem::path& path, int flags, int mode, int& error) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = errno;
    }
    return fd;
}

std::string OpenFailureText(const std::string& operation, const std::filesystem::path& path, int error) {
    std::error_code ec;
    // With O_NOFOLLOW this is the link at the last component (or a loop of links before it).
    if (error == ELOOP) {
        return path.string() + " is a symbolic link; it is not written through";
    }
    if (error == kNotRegularFile) {
        const auto status = std::filesystem::status(path, ec);
        if (!ec && status.type() != std::filesystem::file_type::regular) {
            return path.string() + " is not a regular file";
        }
    }
    return FailureText(operation, error);
}

} // namespace Host
