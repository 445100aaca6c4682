/*
 * Wraps basic file operations so that chosen calls can be made to fail on purpose. A wrapper first
 * asks InjectedFailure about its operation name; when a failure is due, it reports it with errno
 * set, as a failing system call would, and leaves the real call out. The armed failures are one
 * list for the whole process, shared by all threads under a mutex, so calls from different threads
 * count towards the same failure.
 */
#include "host/file_ops.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace Host::FileOps {

namespace {

struct Armed {
    std::string operation;
    unsigned left; // calls until the failing one, that one included
    int error;
    bool every;    // stays armed after it fired
};

std::mutex g_mutex;
std::vector<Armed> g_armed;       // under g_mutex
// Read without the lock, so that calls with nothing armed skip the mutex. The list itself is read
// only under g_mutex, so relaxed order is enough.
std::atomic<bool> g_any{false};   // g_armed is not empty

void Arm(std::string_view operation, unsigned nth, int error, bool every) {
    std::lock_guard lock(g_mutex);
    // One entry per operation: arming again replaces the earlier count, and an nth of 0 just
    // disarms.
    std::erase_if(g_armed, [&](const Armed& a) { return a.operation == operation; });
    if (nth > 0) {
        g_armed.push_back({std::string(operation), nth, error, every});
    }
    g_any.store(!g_armed.empty(), std::memory_order_relaxed);
}

} // namespace

void FailNthCall(std::string_view operation, unsigned nth, int error) { Arm(operation, nth, error, false); }

void FailEveryCallFrom(std::string_view operation, unsigned nth, int error) { Arm(operation, nth, error, true); }

void ResetFailuresForTest() {
    std::lock_guard lock(g_mutex);
    g_armed.clear();
    g_any.store(false, std::memory_order_relaxed);
}

bool InjectedFailure(std::string_view operation) {
    if (!g_any.load(std::memory_order_relaxed)) {
        return false;
    }
    std::lock_guard lock(g_mutex);
    for (auto it = g_armed.begin(); it != g_armed.end(); ++it) {
        // Only a matching entry counts down, because the name is tested first. Armed with nth 3,
        // left goes 2, 1, 0 and the third call fails.
        if (it->operation == operation && --it->left == 0) {
            const int error = it->error;
            if (it->every) {
                // The next matching call brings 1 down to 0 again, so each one from here on fails.
                it->left = 1;
                errno = error;
                return true;
            }
            g_armed.erase(it);
            g_any.store(!g_armed.empty(), std::memory_order_relaxed);
            errno = error;
            return true;
        }
    }
    return false;
}

int CreateNew(const std::filesystem::path& path, mode_t mode) {
    if (InjectedFailure("create")) {
        return -1;
    }
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    // Counts once per WriteAll, however many writes the loop needs.
    if (InjectedFailure("write")) {
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// SyncFolder comes through here too, so its calls also count towards an armed "sync".
bool Sync(int fd) {
    if (InjectedFailure("sync")) {
        return false;
    }
    return ::fsync(fd) == 0;
}

bool SyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Some file systems cannot sync a folder; whatever changed its entries has happened there.
    const bool ok = Sync(fd) || errno == EINVAL;
    // The close may change errno, which tells the caller why the sync failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

bool MakeFolder(const std::filesystem::path& path) {
    if (InjectedFailure("mkdir")) {
        return false;
    }
    return ::mkdir(path.c_str(), 0755) == 0;
}

bool Link(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (InjectedFailure("link")) {
        return false;
    }
    return ::link(from.c_str(), to.c_str()) == 0;
}

bool Rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
    if (InjectedFailure("rename")) {
        return false;
    }
    if (replace) {
        return ::rename(from.c_str(), to.c_str()) == 0;
    }
    // An armed "noreplace" skips the system call and leaves its error in errno: EINVAL or ENOSYS
    // leads into the fallback below, another error makes Rename fail.
    if (!InjectedFailure("noreplace") &&
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // The file system has no no-replace move. A plain rename would replace a file, or an empty
    // folder, of that name: it goes ahead only while the name is free.
    struct stat st {};
    // lstat does not follow links, so a dangling link also counts as a taken name.
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    // With another error it is unknown whether the name is free, so nothing is moved.
    if (errno != ENOENT) {
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool Remove(const std::filesystem::path& path) {
    if (InjectedFailure("remove")) {
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

} // namespace Host::FileOps
