#pragma once
// One host file behind the C library's stream functions. Failures are logged and reported to the
// caller (a closed stream, 0, false, or a short count with Error() set); none of them is fatal,
// so a bad sector under a game or save file becomes an I/O error for the guest, not a crash.
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>

#include "orbis/common/types.h"

namespace Common {

// Access modes; other values are invalid and fail to open.
enum : s32 {
    kFileRead = 1,       // an existing file, from its start
    kFileWrite = 2,      // an existing file, from its start, no truncation
    kFileReadWrite = 3,  // an existing file, from its start
    kFileAppend = 4,     // created when missing
    kFileReadAppend = 5, // created when missing
    kFileCreate = 8,     // created or truncated
};
// File type: bit 0 set for text, clear for binary.
enum : s32 { kFileBinary = 0, kFileText = 1 };
// Share flag: 0 none, 1 others may read, 2 others may write, 3 both. The host has no mandatory
// share modes, so the flag is kept for the caller's information only.
enum : s32 { kShareNone = 0, kShareRead = 1, kShareWrite = 2, kShareReadWrite = 3 };

enum class SeekOrigin : s32 { SetOrigin = 0, CurrentPosition = 1, End = 2 };

// The stream mode string of an access mode and file type; empty for an invalid mode.
std::string_view FileModeString(s32 access_mode, s32 file_type);

class IoFile {
public:
    IoFile() = default;
    IoFile(const std::filesystem::path& path, s32 access_mode, s32 file_type = kFileBinary,
           s32 share = kShareReadWrite);
    ~IoFile();
    IoFile(const IoFile&) = delete;
    IoFile& operator=(const IoFile&) = delete;
    IoFile(IoFile&& other) noexcept;
    IoFile& operator=(IoFile&& other) noexcept;

    // Closes first; returns 0 or the errno of the failed open.
    int Open(const std::filesystem::path& path, s32 access_mode, s32 file_type = kFileBinary,
             s32 share = kShareReadWrite);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }

    const std::filesystem::path& GetPath() const { return path_; }
    s32 GetAccessMode() const { return access_mode_; }
    // errno of the last failed operation on this file, 0 when the last one succeeded.
    int Error() const { return error_; }

    // Returns false and sets Error() when the size could not be changed or buffered writes could
    // not reach the file first.
    bool SetSize(u64 size);
    // The open file's size, whatever its name now names; 0 when closed or on failure (Error()
    // tells them apart).
    u64 GetSize();
    // The open file's last modification (seconds, nanoseconds), whatever its name now names;
    // false when closed or on failure (Error() tells which).
    bool GetModificationTime(s64& seconds, s64& nanoseconds);
    // False when closed, for an origin outside the three, or when the host refuses.
    bool Seek(s64 offset, SeekOrigin origin = SeekOrigin::SetOrigin);
    bool Seek(s64 offset, s32 origin);
    // The position, or -1 when closed or on failure.
    s64 Tell();
    bool Flush();
    // Flush, then bring the file's data to the disk (Host::FileOps::Sync): for files that must
    // survive a power cut once written. False with Error() set on failure.
    bool Sync();

    // A host descriptor of the open file, usable with mmap (read-write for access mode 3);
    // -1 when closed or when buffered writes could not reach the file. The descriptor belongs to
    // the stream: do not close it.
    int GetFileMapping();

    // One stream read or write of `count` elements of T; returns the number moved. A short count
    // with Error() != 0 is an I/O error; a short read with Error() == 0 is the end of the file.
    template <typename T = u8>
    std::size_t ReadRaw(void* data, std::size_t count) {
        return Read(data, sizeof(T), count);
    }
    template <typename T = u8>
    std::size_t WriteRaw(const void* data, std::size_t count) {
        return Write(data, sizeof(T), count);
    }
    template <typename T>
    std::size_t WriteSpan(std::span<const T> data) {
        return Write(data.data(), sizeof(T), data.size());
    }

private:
    std::size_t Read(void* data, std::size_t element, std::size_t count);
    std::size_t Write(const void* data, std::size_t element, std::size_t count);

    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
    s32 access_mode_ = 0;
    s32 file_type_ = 0;
    int error_ = 0;
};

// Sum of the sizes of the regular files below `folder`, recursively; symbolic links are not
// followed. 0 when the folder does not exist; other file-system errors throw
// std::filesystem::filesystem_error.
u64 DirectorySize(const std::filesystem::path& folder);

} // namespace Common
