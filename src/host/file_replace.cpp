#include "host/file_replace.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "host/file_ops.h"

namespace Host {

namespace {

// Writes everything to a fresh temporary file and, with `sync`, syncs it; None or the step that failed.
ReplaceResult WriteTemp(const std::filesystem::path& temp, const void* data, std::size_t size, bool sync) {
    // Not blocking: a FIFO left at the name would otherwise wait for a reader for ever.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        return {errno, ReplaceStage::Write};
    }
    int error = FileOps::WriteAll(fd, data, size) ? 0 : errno;
    ReplaceStage stage = error != 0 ? ReplaceStage::Write : ReplaceStage::None;
    if (sync && error == 0 && !FileOps::Sync(fd)) {
        error = errno;
        stage = ReplaceStage::Commit;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
        stage = ReplaceStage::Commit;
    }
    return {error, stage};
}

// The rename reaches the disk only once the folder entry does.
int SyncFolder(const std::filesystem::path& folder) {
    return FileOps::SyncFolder(folder.empty() ? std::filesystem::path(".") : folder) ? 0 : errno;
}

} // namespace

std::filesystem::path& TempPath(std::filesystem::path& path) {
    path += ".tmp";
    return path;
}

ReplaceResult ReplaceFileContents(const std::filesystem::path& target, const void* data, std::size_t size,
                                  const std::filesystem::path& temp_path, bool sync) {
    std::filesystem::path temp = temp_path;
    if (temp.empty()) {
        temp = target;
        TempPath(temp);
    }
    if (const ReplaceResult written = WriteTemp(temp, data, size, sync); written.error != 0) {
        ::unlink(temp.c_str());
        return written;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return {error, ReplaceStage::Replace};
    }
    if (!sync) {
        return {};
    }
    if (const int error = SyncFolder(target.parent_path()); error != 0) {
        return {error, ReplaceStage::Sync};
    }
    return {};
}

} // namespace Host
