#pragma once
// Opening files of another runner's folders: never through a link and never blocking, so a file
// swapped for a link or a FIFO after its check is refused, not read.
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "app/save_import/save_import.h"

namespace Zeph::SaveImport {

// The entries of a slot (by path inside it) that the import neither copies nor enters.
bool SkippedEntry(const std::filesystem::path& rel, SlotMetadata kind);
// CheckSlot, also giving SlotBytes of an accepted slot.
std::optional<s64> CheckSlot(Source source, const std::filesystem::path& slot, u64& bytes);

// A regular file opened for reading, with its status; fd -1 with errno set otherwise.
struct SourceFile {
    int fd = -1;
    struct stat st {};
    SourceFile() = default;
    explicit SourceFile(const std::filesystem::path& path);
    ~SourceFile();
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    explicit operator bool() const { return fd >= 0; }
};

// Whether anything is at the path, a link counting as itself.
bool Present(const std::filesystem::path& path);
// Reads exactly `size` bytes from the current offset; false on a short read or an error.
bool ReadExactly(int fd, void* data, std::size_t size);
// Up to `size` bytes; the count, 0 at the end, -1 on an error.
long ReadSome(int fd, void* data, std::size_t size);

} // namespace Zeph::SaveImport
