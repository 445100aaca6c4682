#pragma once
// The guest's file descriptors: small numbers indexing one process-wide table. Descriptors are
// shared objects, so a call that looked one up keeps it alive while another thread closes it.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orbis/core/file_sys/file.h"
#include "orbis/core/file_sys/file_types.h"
#include "orbis/core/file_sys/guest_path.h"

namespace Core::Devices {
class BaseDevice;
}
namespace Core::Directories {
class BaseDirectory;
}

namespace Core::FileSys {

struct FileDescriptor {
    std::atomic<bool> is_opened{false};
    std::atomic<FileType> type{FileType::Regular};
    std::filesystem::path host_path;
    GuestPath guest_path;
    std::unique_ptr<IFile> file;
    std::mutex lock; // serialises the data calls on this descriptor
    std::shared_ptr<Directories::BaseDirectory> directory;
    std::shared_ptr<Devices::BaseDevice> device;
    // A kernel object whose life ends with the descriptor's (an event queue's closer): closing
    // the descriptor by any call releases it.
    std::shared_ptr<void> owned;
};

class HandleTable {
public:
    virtual ~HandleTable();

    // A fresh descriptor in the lowest free number.
    s32 CreateHandle();
    // Frees the number; the descriptor's objects go when its last user lets go of it.
    void DeleteHandle(s32 fd);
    // Null for negative, out-of-range and free numbers.
    std::shared_ptr<FileDescriptor> GetFile(s32 fd) const;
    // The lowest-numbered descriptor opened on `host_path`. Takes each descriptor's lock in turn,
    // so the caller must hold none.
    std::shared_ptr<FileDescriptor> GetFileByHostPath(const std::filesystem::path& host_path) const;
    // An opened device descriptor under the lowest free number, which it answers.
    s32 CreateStdHandle(const char* guest_name, std::unique_ptr<Devices::BaseDevice> device);

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FileDescriptor>> files_;
};

// The process-wide table; GetHandleTable creates it on first use, CreateHandleTableForTest replaces it.
void CreateHandleTableForTest();
HandleTable& GetHandleTable();

} // namespace Core::FileSys
