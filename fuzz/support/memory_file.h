/*
 * Serves reads from a byte vector it owns through one cursor, pos_: ReadRaw copies from the cursor
 * and moves it on, Seek places it and Tell reports it. Writes fail with -1.
 */
#pragma once
// An in-memory read-only file, so fuzz targets feed their bytes through the file interface the
// loader reads from.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "orbis/core/file_sys/file.h"

namespace FuzzSupport {

class MemoryFile : public Core::FileSys::IFile {
public:
    MemoryFile(const u8* data, std::size_t size) : bytes_(data, data + size) {}
    explicit MemoryFile(std::vector<u8> bytes) : bytes_(std::move(bytes)) {}
    s64 ReadRaw(void* buffer, u64 count) override {
        if (pos_ >= bytes_.size()) {
            return 0;
        }
        // Cuts the read to what is left: with 10 bytes and the cursor at 6, a request for 8 copies
        // 4.
        const u64 n = std::min<u64>(count, bytes_.size() - pos_);
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return static_cast<s64>(n);
    }
    s64 WriteRaw(const void*, u64) override { return -1; }
    bool Seek(s64 offset, s32 origin) override {
        const s64 base = origin == 0 ? 0 : origin == 1 ? static_cast<s64>(pos_) : static_cast<s64>(bytes_.size());
        // A target before the start is refused and the cursor stays put. A target past the end is
        // accepted, and ReadRaw then returns 0. With 10 bytes, -4 from the end gives 6.
        if (offset < 0 && -offset > base) {
            return false;
        }
        pos_ = static_cast<u64>(base + offset);
        return true;
    }
    s64 Tell() override { return static_cast<s64>(pos_); }
    u64 Size() override { return bytes_.size(); }
    bool Flush() override { return true; }
    bool IsOpen() const override { return true; }
    std::optional<std::filesystem::path> HostPath() const override { return std::nullopt; }
    void Stat(Core::FileSys::HostFileStatus& status) override { status = {}; }
    Common::IoFile* HostIoFile() override { return nullptr; }
    bool IsReadOnly() const override { return true; }
    bool IsWriteOnly() const override { return false; }

private:
    std::vector<u8> bytes_;
    u64 pos_ = 0;
};

} // namespace FuzzSupport
