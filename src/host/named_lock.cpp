#include "host/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/process.h"

namespace Host {

namespace {

// Whether the path still names the open file.
bool StillAtPath(int fd, const std::string& path) {
    struct stat open_file {};
    struct stat at_path {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &at_path) == 0 &&
           open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

} // namespace

std::string NamedLock::PathOf(std::string_view name) {
    const char* runtime = GetEnv("XDG_RUNTIME_DIR");
    std::string path = runtime != nullptr && *runtime == '/' ? runtime : "/tmp";
    path += '/';
    path += name;
    path += ".lock";
    return path;
}

std::optional<NamedLock> NamedLock::TryAcquire(std::string_view name) {
    std::string path = PathOf(name);
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return std::nullopt;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        // The last holder removes the file before it lets go: a lock won on a file opened before
        // that excludes nobody, so it counts only while the path still names that file.
        if (StillAtPath(fd, path)) {
            return NamedLock(fd, std::move(path));
        }
        ::close(fd);
    }
}

NamedLock::~NamedLock() {
    if (fd_ >= 0) {
        // Removed while still held, so that no other process can hold it meanwhile.
        if (StillAtPath(fd_, path_)) {
            ::unlink(path_.c_str());
        }
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

} // namespace Host
