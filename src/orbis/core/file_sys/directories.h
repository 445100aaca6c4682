#pragma once
// Directory descriptors: a folder's listing laid out as the platform keeps it, read raw or as
// FreeBSD-style directory entries.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/core/file_sys/file_types.h"
#include "orbis/core/file_sys/guest_path.h"

namespace Core::Directories {

using Libraries::Kernel::OrbisFileStat;
using Libraries::Kernel::OrbisKernelIovec;

// File numbers of listing records; the first record built in a run gets 11.
extern std::atomic<u32> DirentCounter;

// Names longer than this cannot be stored in a record and are left out of listings.
constexpr std::size_t kMaxNameLength = 255;

class BaseDirectory {
public:
    virtual ~BaseDirectory();
    virtual s64 read(void* buf, s64 nbytes) = 0;
    virtual s64 readv(const OrbisKernelIovec* iov, s32 iovcnt) = 0;
    s64 preadv(const OrbisKernelIovec* iov, s32 iovcnt, s64 offset);
    s64 lseek(s64 offset, s32 whence);
    virtual s64 fstat(OrbisFileStat* sb) = 0;
    virtual s64 getdents(void* buf, u64 nbytes, s64* basep) = 0;

    s64 Position() const { return position_; }
    s64 Size() const { return size_; }
    const std::vector<u8>& Listing() const { return dirents_; }

protected:
    s64 position_ = 0;
    s64 size_ = 0;
    std::vector<u8> dirents_;
};

// Any folder outside the game's package: normal records in 512-byte blocks, rebuilt from the host
// whenever the position has moved since the last build.
class NormalDirectory final : public BaseDirectory {
public:
    explicit NormalDirectory(FileSys::GuestPath guest_path);
    s64 read(void* buf, s64 nbytes) override;
    s64 readv(const OrbisKernelIovec* iov, s32 iovcnt) override;
    s64 fstat(OrbisFileStat* sb) override;
    s64 getdents(void* buf, u64 nbytes, s64* basep) override;

private:
    void RebuildDirents();

    FileSys::GuestPath guest_path_;
    std::optional<s64> last_rebuild_position_;
};

// A folder of the game's package ("/app0..."): package records, listed once when opened.
class PfsDirectory final : public BaseDirectory {
public:
    explicit PfsDirectory(const FileSys::GuestPath& guest_path);
    s64 read(void* buf, s64 nbytes) override;
    s64 readv(const OrbisKernelIovec* iov, s32 iovcnt) override;
    s64 fstat(OrbisFileStat* sb) override;
    s64 getdents(void* buf, u64 nbytes, s64* basep) override;
};

} // namespace Core::Directories
