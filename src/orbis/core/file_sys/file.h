#pragma once
// The three interfaces behind every guest file that lives on the host disk: an open file, an
// enumeration of a folder, and a folder that serves relative paths.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Common {
class IoFile;
}

namespace Core::FileSys {

// Times are seconds and nanoseconds since 1970-01-01 UTC.
struct HostFileStatus {
    u64 size;
    s64 mtime_sec;
    s64 mtime_nsec;
    s64 atime_sec;
    s64 atime_nsec;
    s64 ctime_sec;
    s64 ctime_nsec;
    u8 reserved;
};

// Host access modes of an open (the host file wrapper's numbering).
namespace OpenMode {
constexpr s32 Read = 1;          // existing file, read only
constexpr s32 Write = 2;         // existing file, write without truncation
constexpr s32 ReadWrite = 3;     // existing file, read and write
constexpr s32 Append = 4;        // append, creating the file
constexpr s32 ReadAppend = 5;    // read and append, creating the file
constexpr s32 CreateTruncate = 8; // create or truncate for writing
} // namespace OpenMode

class IFile {
public:
    virtual ~IFile() = default;
    // Bytes read (short at the end of the file), or -1 when not open or on a host error.
    virtual s64 ReadRaw(void* buffer, u64 count) = 0;
    // Bytes written, or -1 when not open, read-only or on a host error. Reaches the host before
    // returning.
    virtual s64 WriteRaw(const void* buffer, u64 count) = 0;
    // Origin 0 from the start, 1 from the current position, 2 from the end.
    virtual bool Seek(s64 offset, s32 origin) = 0;
    virtual s64 Tell() = 0;
    virtual u64 Size() = 0;
    virtual bool Flush() = 0;
    virtual bool IsOpen() const = 0;
    virtual std::optional<std::filesystem::path> HostPath() const = 0;
    virtual void Stat(HostFileStatus& status) = 0;
    // The host file wrapper behind the file.
    virtual Common::IoFile* HostIoFile() = 0;
    virtual bool IsReadOnly() const = 0;
    virtual bool IsWriteOnly() const = 0;
};

struct DirectoryEntry {
    std::string name;
    bool is_directory = false;
    u64 size = 0;
};

class IDirectory {
public:
    virtual ~IDirectory() = default;
    // False when the enumeration is exhausted.
    virtual bool Next(DirectoryEntry& entry) = 0;
    virtual void Rewind() = 0;
};

enum class EntryKind : u8 { Missing, File, Directory };

// Where a relative path lies in one backend, and what is there.
struct BackendEntry {
    std::filesystem::path host_path;
    EntryKind kind = EntryKind::Missing;
    // Taken from remembered folder listings: the answer holds until FolderChanges moves.
    bool remembered = false;
};

class IBackend {
public:
    virtual ~IBackend() = default;
    // Nothing when `relative` would leave the backend's root. Host errors other than "no such
    // entry" throw std::filesystem::filesystem_error.
    virtual std::optional<BackendEntry> Locate(std::string_view relative) const = 0;
    // Opens what Locate answered: an existing file, or for CreateTruncate the place it named.
    virtual std::unique_ptr<IFile> OpenLocated(const BackendEntry& entry, s32 mode) const = 0;
    virtual bool Exists(std::string_view relative) const = 0;
    virtual bool IsDirectory(std::string_view relative) const = 0;
    virtual std::unique_ptr<IFile> OpenFile(std::string_view relative, s32 mode) const = 0;
    virtual std::unique_ptr<IDirectory> OpenDirectory(std::string_view relative) const = 0;
    virtual bool IsReadOnly() const = 0;
    virtual std::optional<std::filesystem::path> HostPath() const = 0;
    virtual std::filesystem::path Root() const = 0;
    virtual std::optional<std::vector<u8>> ReadFile(std::string_view relative) const = 0;
};

} // namespace Core::FileSys
