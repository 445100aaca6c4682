#include "app/settings/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "host/error.h"

namespace Zeph {

namespace {

[[noreturn]] void Fail(AtomicWriteError::Stage stage, int error, const std::string& operation) {
    throw AtomicWriteError(stage, error, Host::FailureText(operation, error));
}

// Writes everything to a fresh temporary file and syncs it; returns 0 or the errno of the step
// that failed.
int WriteTemp(const std::filesystem::path& temp, std::string_view bytes) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

// The rename reaches the disk only once the folder entry does.
int SyncFolder(const std::filesystem::path& folder) {
    const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    // Some file systems cannot sync a folder; the rename itself has happened there.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        error = errno;
    }
    ::close(fd);
    return error;
}

} // namespace

void WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         const std::filesystem::path& temp) {
    if (const int error = WriteTemp(temp, bytes); error != 0) {
        ::unlink(temp.c_str());
        Fail(AtomicWriteError::Stage::Write, error, "Write " + temp.string());
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        Fail(AtomicWriteError::Stage::Replace, error, "Replace " + path.string());
    }
    if (const int error = SyncFolder(path.parent_path()); error != 0) {
        Fail(AtomicWriteError::Stage::Replace, error, "Sync folder of " + path.string());
    }
}

void WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    WriteFileAtomically(path, bytes, temp);
}

void WriteFileAtomically(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
    WriteFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace Zeph
