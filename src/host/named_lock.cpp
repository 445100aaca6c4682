#include "host/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "host/process.h"

namespace Host {

std::string NamedLock::PathOf(std::string_view name) {
    const char* runtime = GetEnv("XDG_RUNTIME_DIR");
    std::string path = runtime != nullptr && *runtime == '/' ? runtime : "/tmp";
    path += '/';
    path += name;
    path += ".lock";
    return path;
}

std::optional<NamedLock> NamedLock::TryAcquire(std::string_view name) {
    const std::string path = PathOf(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return NamedLock(fd);
}

NamedLock::~NamedLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

} // namespace Host
