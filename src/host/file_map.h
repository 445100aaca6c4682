#pragma once
// Files that are read in place and grown at their end: a read-only mapping of a whole regular
// file, and a file written at explicit offsets. Both open without following links.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>

namespace Host {

// How a mapping is opened. The defaults suit the runtime's own files: links are refused so that
// a planted link cannot redirect a write-then-read; game files may be links and follow them.
struct MapOptions {
    enum class Access { Normal, Random, Sequential }; // the madvise hint for the whole view
    bool follow_links = false;
    Access access = Access::Normal;
};

// The step of Map that failed.
enum class MapStage { None, Open, Size, Map };

// A read-only, shared mapping of a whole regular file as it was when mapped. Appends made later
// do not reach it; map again to see them.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps an existing regular file; 0 or the errno of the failed step (ENODATA for an empty
    // file, which cannot be mapped). On failure the object is empty.
    int Map(const std::filesystem::path& path);
    // The same with options; `failed` receives the step that failed (a file that is not regular
    // fails at Map, one whose size cannot be read or is 0 at Size).
    int Map(const std::filesystem::path& path, const MapOptions& options, MapStage* failed = nullptr);
    void Reset();

    const std::uint8_t* data() const { return data_; }
    std::uint64_t size() const { return size_; }
    bool mapped() const { return data_ != nullptr; }

private:
    int fd_ = -1;
    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
};

// Shortens (or extends with zeros) the file at `path` to `size` bytes; 0 or the errno.
int TruncateFile(const std::filesystem::path& path, std::uint64_t size);

struct ConstBuffer {
    const void* data;
    std::size_t size;
};

// A file written at offsets the caller keeps, for append-only logs whose readers index records
// by their offsets.
class WriteFile {
public:
    WriteFile() = default;
    ~WriteFile();
    WriteFile(const WriteFile&) = delete;
    WriteFile& operator=(const WriteFile&) = delete;

    // Opens for writing, creating a missing file; `truncate` empties an existing one. 0 or errno.
    int Open(const std::filesystem::path& path, bool truncate);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // Writes the buffers one after another from `offset`, all of them or an error: 0 or errno.
    // A failure may leave part of the bytes in the file.
    int WriteAt(std::uint64_t offset, std::initializer_list<ConstBuffer> buffers);
    int Truncate(std::uint64_t size);
    // Brings written data to the disk (fdatasync).
    int Sync();

private:
    int fd_ = -1;
};

} // namespace Host
