#pragma once
// Mapping guest files into guest memory. The memory manager owns the guest area and the address;
// the open file decides how its contents reach memory, using the callbacks of the request.
#include <functional>
#include <memory>

#include "orbis/common/types.h"

namespace Core {

struct FileMapRequest {
    // (guest address, size, file offset, guest protection, host mapping handle)
    std::function<void(VAddr, u64, u64, u32, u64)> map_file_view;
    // (guest address, size): private read-write memory
    std::function<void(VAddr, u64)> map_private_memory;
    // (guest address, size, guest protection)
    std::function<void(VAddr, u64, u32)> change_protection;
    // The host file's descriptor for views, or 0 when the file has no host file.
    u64 host_mapping_handle = 0;
};

// An open guest file as the memory manager sees it (implemented by the file system).
class MappableFile {
public:
    virtual ~MappableFile() = default;
    // False when the file object has no host file behind it.
    virtual bool HasHostFile() const = 0;
    // The host descriptor through which views of the file are made, or -1 when the host file
    // cannot give one (its buffered writes could not be flushed).
    virtual s64 HostMappingHandle() = 0;
    // Whether the host file was opened for writing.
    virtual bool HostWritable() const = 0;
    // Fills [addr, addr + size) from the file at `offset`, through the request's callbacks.
    virtual void Map(VAddr addr, u64 size, u64 offset, u32 prot, const FileMapRequest& request) = 0;
};

enum class FileLookupStatus { Ok, Invalid, NotRegular };
// Finds the open file of a guest descriptor (under the handle table's own lock).
using FileLookup = std::function<FileLookupStatus(s32 fd, std::shared_ptr<MappableFile>& out)>;
// Installed by the file system when its handle table exists.
void SetFileLookup(FileLookup lookup);

} // namespace Core
