/*
 * Turns a folder's listing into the record bytes a guest reads from an open directory. Both
 * directory kinds fill `dirents_` through the mount table's ListDirectory, and `position_` is the
 * byte offset that read, getdents and lseek share. NormalDirectory stores records ready for the
 * guest, and its read and getdents start with RebuildDirents, which lists the folder again when
 * the position has changed. PfsDirectory builds package records once in its constructor: read
 * gives them raw, while getdents converts them to the normal layout on the way out.
 */
#include "orbis/core/file_sys/directories.h"

#include <algorithm>
#include <cstring>

#include "orbis/common/error_codes.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/fs.h"

namespace Core::Directories {

std::atomic<u32> DirentCounter{10};

namespace {

constexpr s64 kNormalBlock = 512;
constexpr s64 kPfsBlock = 65536;

template <typename T>
T Load(const std::vector<u8>& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

template <typename T>
void Store(u8* out, T value) {
    std::memcpy(out, &value, sizeof(T));
}

constexpr u64 AlignUp(u64 value, u64 alignment) { return (value + alignment - 1) / alignment * alignment; }

// The entry's name, or nothing (logged) when no record can hold it.
std::optional<std::string> RecordName(const std::filesystem::path& host_path) {
    std::string name = host_path.filename().string();
    // The length counts bytes and must fit the one-byte field of a normal record.
    if (name.size() > kMaxNameLength) {
        LOG_WARNING(Kernel_Fs, "Name too long for a directory record, left out: {}", host_path.string());
        return std::nullopt;
    }
    return name;
}

// fetch_add returns the value before the addition, hence the + 1. Every record built takes a fresh
// number, so a file listed again gets another one.
u32 NextFileNumber() { return DirentCounter.fetch_add(1) + 1; }

} // namespace

BaseDirectory::~BaseDirectory() = default;

s64 BaseDirectory::preadv(const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) {
    const s64 saved = position_;
    // `readv` works from `position_`, so the offset is lent to it there and the old value put
    // back, leaving the caller's position unmoved. Another call on this object meanwhile would see
    // the lent value.
    position_ = offset;
    const s64 result = readv(iov, iovcnt);
    position_ = saved;
    return result;
}

s64 BaseDirectory::lseek(s64 offset, s32 whence) {
    s64 target = 0;
    bool overflow = false;
    switch (whence) {
    case 0:
        target = offset;
        break;
    case 1:
        overflow = __builtin_add_overflow(position_, offset, &target);
        break;
    case 2:
        overflow = __builtin_add_overflow(size_, offset, &target);
        break;
    default:
        target = 0;
        break;
    }
    // The guest's offset may be anything: a sum beyond the range is no position either.
    if (overflow || target < 0) {
        return Libraries::Kernel::ORBIS_KERNEL_ERROR_EINVAL;
    }
    position_ = target;
    return position_;
}

NormalDirectory::NormalDirectory(FileSys::GuestPath guest_path) : guest_path_(std::move(guest_path)) {}

void NormalDirectory::RebuildDirents() {
    // The optional is empty before the first build, so that one is not skipped even at position 0.
    if (last_rebuild_position_ == position_) {
        return;
    }
    last_rebuild_position_ = position_;

    dirents_.clear();
    dirents_.reserve(kNormalBlock);
    s64 block_end = 0;
    s64 offset = 0;
    std::size_t last_length_field = 4;
    // Stretches the block's last record to the block's end.
    auto stretch = [&](s64 by) {
        // Before the first record the listing is empty and this test fails, so nothing is
        // stretched.
        if (last_length_field + sizeof(u16) <= dirents_.size()) {
            Store<u16>(dirents_.data() + last_length_field,
                       static_cast<u16>(Load<u16>(dirents_, last_length_field) + by));
        }
    };
    FileSys::GetMountTable().ListDirectory(guest_path_, [&](const std::filesystem::path& host, bool is_file) {
        const auto name = RecordName(host);
        if (!name) {
            return;
        }
        // An 8-byte header, the name and its closing zero, rounded up to 4: a 9-byte name needs 18
        // bytes and takes 20.
        const s64 reclen = static_cast<s64>(AlignUp(name->size() + 9, 4));
        // No record may cross a 512-byte boundary. With `offset` 500 and a record of 20, the
        // previous record grows by 12 and the new one starts at 512. The longest record is 264
        // bytes, so one added block is enough.
        if (block_end < offset + reclen) {
            stretch(block_end - offset);
            offset = block_end;
            block_end += kNormalBlock;
            dirents_.resize(static_cast<std::size_t>(block_end), 0);
        }
        last_length_field = static_cast<std::size_t>(offset) + 4;
        // Taken only after the resize, which may move the bytes.
        u8* record = dirents_.data() + offset;
        Store<u32>(record, NextFileNumber());
        Store<u16>(record + 4, static_cast<u16>(reclen));
        record[6] = is_file ? 8 : 4;
        record[7] = static_cast<u8>(name->size());
        std::memcpy(record + 8, name->data(), name->size());
        record[8 + name->size()] = 0;
        offset += reclen;
    });
    // The last record fills its block too, so the record lengths add up to exactly `size_`.
    stretch(block_end - offset);
    size_ = block_end;
}

s64 NormalDirectory::read(void* buf, s64 nbytes) {
    RebuildDirents();
    const s64 n = std::min<s64>(nbytes, static_cast<s64>(dirents_.size()) - position_);
    if (n <= 0) {
        return 0;
    }
    std::memcpy(buf, dirents_.data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    return n;
}

s64 NormalDirectory::readv(const OrbisKernelIovec* iov, s32 iovcnt) {
    s64 total = 0;
    for (s32 i = 0; i < iovcnt; ++i) {
        const s64 got = read(iov[i].iov_base, static_cast<s64>(iov[i].iov_len));
        if (got < 0) {
            return got;
        }
        total += got;
    }
    return total;
}

s64 NormalDirectory::fstat(OrbisFileStat* sb) {
    sb->st_mode = 0x41FF; // directory, 0777
    sb->st_size = size_;
    sb->st_blksize = 32768;
    sb->st_blocks = 8;
    return 0;
}

s64 NormalDirectory::getdents(void* buf, u64 nbytes, s64* basep) {
    RebuildDirents();
    if (basep) {
        *basep = position_;
    }
    if (position_ >= size_) {
        return 0;
    }
    // Whole blocks only: 1000 bytes of room count as 512, and less than 512 returns 0.
    const u64 limit = nbytes / kNormalBlock * kNormalBlock;
    auto* out = static_cast<u8*>(buf);
    u64 skip = static_cast<u64>(position_);
    u64 written = 0;
    std::size_t offset = 0;
    while (offset + 8 <= dirents_.size()) {
        const u8 namlen = dirents_[offset + 7];
        const u16 reclen = Load<u16>(dirents_, offset + 4);
        if (namlen == 0 || reclen == 0 || offset + reclen > dirents_.size()) {
            break;
        }
        // `skip` is the part of the position not yet walked over. When it ends inside a record,
        // the rest of that record is copied, and later ones are copied whole.
        if (skip < reclen) {
            if (written + reclen > limit) {
                break;
            }
            std::memcpy(out + written, dirents_.data() + offset + skip, reclen - skip);
            written += reclen - skip;
            skip = 0;
        } else {
            skip -= reclen;
        }
        offset += reclen;
    }
    position_ += static_cast<s64>(written);
    return static_cast<s64>(written);
}

PfsDirectory::PfsDirectory(const FileSys::GuestPath& guest_path) {
    dirents_.reserve(512);
    FileSys::GetMountTable().ListDirectory(guest_path, [&](const std::filesystem::path& host, bool is_file) {
        const auto name = RecordName(host);
        if (!name) {
            return;
        }
        // A 16-byte header, the name and at least one zero, rounded up to 8: a 9-byte name needs
        // 26 bytes and takes 32. The resize fills with zeros, so the closing zero needs no store.
        const std::size_t reclen = AlignUp(name->size() + 17, 8);
        const std::size_t at = dirents_.size();
        dirents_.resize(at + reclen, 0);
        u8* record = dirents_.data() + at;
        Store<u32>(record, NextFileNumber());
        Store<u32>(record + 4, is_file ? 2u : 4u);
        Store<u32>(record + 8, static_cast<u32>(name->size()));
        Store<u32>(record + 12, static_cast<u32>(reclen));
        std::memcpy(record + 16, name->data(), name->size());
    });
    // Only `size_` is rounded up to 64 KiB; `dirents_` keeps just the records. 100 bytes of
    // records give a size of 65536, an empty folder 0.
    size_ = static_cast<s64>(AlignUp(dirents_.size(), kPfsBlock));
}

s64 PfsDirectory::read(void* buf, s64 nbytes) {
    // Measured against the records, not `size_`. With 100 bytes of records, a first read of 4096
    // returns them and 3996 zeros; the next returns 0, though `position_` is still below `size_`.
    const s64 remaining = static_cast<s64>(dirents_.size()) - position_;
    if (remaining <= 0 || nbytes <= 0) {
        return 0;
    }
    const s64 n = std::min(nbytes, size_ - position_);
    const s64 copied = std::min(nbytes, remaining);
    auto* out = static_cast<u8*>(buf);
    std::memcpy(out, dirents_.data() + position_, static_cast<std::size_t>(copied));
    if (n > copied) {
        std::memset(out + copied, 0, static_cast<std::size_t>(n - copied));
    }
    position_ += n;
    return n;
}

s64 PfsDirectory::readv(const OrbisKernelIovec* iov, s32 iovcnt) {
    s64 total = 0;
    for (s32 i = 0; i < iovcnt; ++i) {
        if (position_ >= static_cast<s64>(dirents_.size())) {
            continue;
        }
        total += read(iov[i].iov_base, static_cast<s64>(iov[i].iov_len));
    }
    return total;
}

s64 PfsDirectory::fstat(OrbisFileStat* sb) {
    sb->st_mode = 0x41FF;
    sb->st_size = size_;
    sb->st_blksize = 65536;
    sb->st_blocks = 128;
    return 0;
}

s64 PfsDirectory::getdents(void* buf, u64 nbytes, s64* basep) {
    if (basep) {
        *basep = position_;
    }
    if (position_ >= size_) {
        return 0;
    }
    if (dirents_.empty()) {
        position_ = size_;
        return 0;
    }
    auto* out = static_cast<u8*>(buf);
    u64 skipped = 0;
    u64 written = 0;
    std::size_t offset = 0;
    bool reached_end = false;
    while (offset + 16 <= dirents_.size()) {
        const u32 namlen = Load<u32>(dirents_, offset + 8);
        const u32 reclen = Load<u32>(dirents_, offset + 12);
        if (namlen == 0 || reclen == 0 || offset + reclen > dirents_.size()) {
            break;
        }
        if (skipped < static_cast<u64>(position_)) {
            skipped += reclen; // a position inside a record skips all of it
        } else {
            if (written + reclen > nbytes) {
                break;
            }
            u8* record = out + written;
            std::memset(record, 0, reclen);
            Store<u32>(record, Load<u32>(dirents_, offset));
            // The record keeps its package length although the normal header is 8 bytes shorter,
            // so `written` counts in the same units as `position_` and `dirents_`.
            Store<u16>(record + 4, static_cast<u16>(reclen));
            // Type 2, a file in package records, becomes 8; a directory is 4 in both layouts.
            record[6] = Load<u32>(dirents_, offset + 4) == 2 ? 8 : 4;
            record[7] = static_cast<u8>(namlen);
            std::memcpy(record + 8, dirents_.data() + offset + 16, namlen);
            written += reclen;
        }
        offset += reclen;
        if (skipped + written >= dirents_.size()) {
            reached_end = true;
            break;
        }
    }
    if (reached_end) {
        // Jumps over the padding behind the records, so the next call finds the position at
        // `size_` and returns 0, which ends the listing.
        position_ = size_;
    } else {
        position_ += static_cast<s64>(written);
    }
    return static_cast<s64>(written);
}

} // namespace Core::Directories
