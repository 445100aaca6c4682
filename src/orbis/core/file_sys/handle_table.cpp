/*
 * Hands out guest descriptor numbers as indexes into a vector of shared descriptors, and keeps the
 * one process-wide table. The table's mutex guards the vector alone; a descriptor's contents have
 * their own lock or atomics. CreateHandle reserves a slot with a closed descriptor, which is
 * filled in and then marked opened, as CreateStdHandle does.
 */
#include "orbis/core/file_sys/handle_table.h"

#include "orbis/core/file_sys/devices.h"
#include "orbis/core/file_sys/directories.h"

namespace Core::FileSys {

namespace {
std::mutex g_table_mutex;
std::unique_ptr<HandleTable> g_table;
// Lets GetHandleTable skip the mutex once the table exists; g_table keeps the ownership.
std::atomic<HandleTable*> g_table_ptr{nullptr};
} // namespace

HandleTable::~HandleTable() = default;

s32 HandleTable::CreateHandle() {
    std::scoped_lock lock{mutex_};
    auto descriptor = std::make_shared<FileDescriptor>();
    // With 0, 1 and 3 in use this returns 2. A freed slot stays in the vector as null, so higher
    // numbers keep their meaning.
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!files_[i]) {
            files_[i] = std::move(descriptor);
            return static_cast<s32>(i);
        }
    }
    files_.push_back(std::move(descriptor));
    return static_cast<s32>(files_.size() - 1);
}

void HandleTable::DeleteHandle(s32 fd) {
    // Declared outside the locked block so that, if this is the last reference, the descriptor is
    // destroyed after the table's mutex is released.
    std::shared_ptr<FileDescriptor> gone;
    {
        std::scoped_lock lock{mutex_};
        if (fd < 0 || static_cast<std::size_t>(fd) >= files_.size()) {
            return;
        }
        gone = std::move(files_[static_cast<std::size_t>(fd)]);
    }
    if (gone) {
        // A call still inside the descriptor keeps its objects; they go with its reference.
        gone->is_opened.exchange(false);
    }
}

std::shared_ptr<FileDescriptor> HandleTable::GetFile(s32 fd) const {
    std::scoped_lock lock{mutex_};
    if (fd < 0 || static_cast<std::size_t>(fd) >= files_.size()) {
        return nullptr;
    }
    return files_[static_cast<std::size_t>(fd)];
}

std::shared_ptr<FileDescriptor> HandleTable::GetFileByHostPath(const std::filesystem::path& host_path) const {
    std::vector<std::shared_ptr<FileDescriptor>> files;
    {
        std::scoped_lock lock{mutex_};
        files = files_;
    }
    // A descriptor's paths change under its own lock (open, rename), which is never taken while
    // the table's is held.
    for (const auto& file : files) {
        if (!file) {
            continue;
        }
        std::scoped_lock lock{file->lock};
        if (file->host_path == host_path) {
            return file;
        }
    }
    return nullptr;
}

s32 HandleTable::CreateStdHandle(const char* guest_name, std::unique_ptr<Devices::BaseDevice> device) {
    const s32 fd = CreateHandle();
    auto file = GetFile(fd);
    file->guest_path = GuestPath(guest_name);
    file->device = std::shared_ptr<Devices::BaseDevice>(std::move(device));
    file->type.exchange(FileType::Device);
    // Set last, so a thread that sees the flag also sees the path and device stored above.
    file->is_opened.exchange(true);
    return fd;
}

void CreateHandleTableForTest() {
    std::scoped_lock lock{g_table_mutex};
    g_table = std::make_unique<HandleTable>();
    g_table_ptr.store(g_table.get());
}

HandleTable& GetHandleTable() {
    if (HandleTable* table = g_table_ptr.load()) {
        return *table;
    }
    std::scoped_lock lock{g_table_mutex};
    // Tested again under the mutex, since another thread may have created the table after the load
    // above.
    if (!g_table) {
        g_table = std::make_unique<HandleTable>();
        g_table_ptr.store(g_table.get());
    }
    return *g_table;
}

} // namespace Core::FileSys
