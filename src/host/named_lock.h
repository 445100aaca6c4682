#pragma once
// A lock shared by every process of the user that names it: flock on a lock file in
// $XDG_RUNTIME_DIR (or /tmp). The lock goes with the process, also when it is killed; the lock
// file goes with its lock when released, so none pile up.
#include <optional>
#include <string>
#include <string_view>

namespace Host {

class NamedLock {
public:
    // The lock when no other process holds it; nothing when it is held or cannot be made.
    static std::optional<NamedLock> TryAcquire(std::string_view name);

    NamedLock(NamedLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    NamedLock& operator=(NamedLock&&) = delete;
    NamedLock(const NamedLock&) = delete;
    ~NamedLock();

    // The lock file of a name.
    static std::string PathOf(std::string_view name);

private:
    NamedLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

} // namespace Host
