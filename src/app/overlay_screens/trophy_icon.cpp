/*
 * Looks up a file by name in the game's trophy package and returns its bytes, with an empty result
 * standing for every failure. ReadTrophyIcon takes the name from the trophy table and opens the
 * package; ReadPackageEntry checks the header, walks the entry table and reads the matching
 * content.
 */
#include <cstring>

#include "app/overlay_screens/trophy_table.h"
#include "orbis/core/file_sys/file.h"
#include "orbis/core/file_sys/fs.h"

namespace Zeph::TrophiesUi {

namespace {

constexpr u8 kMagic[4] = {0xDC, 0xA2, 0x4D, 0x00};
constexpr u64 kHeaderSize = 96;
constexpr u64 kEntryRead = 64;
constexpr u64 kMaxEntryData = 0x7FFFFFFF;

// The first byte is the most significant: 01 02 gives 0x0102. Up to 8 bytes fit the result.
u64 BigEndian(const u8* p, int bytes) {
    u64 v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// A short read counts as a failure, so callers never use a partly filled buffer.
bool ReadExactly(Core::FileSys::IFile& file, void* out, u64 count) {
    return file.ReadRaw(out, count) == static_cast<s64>(count);
}

} // namespace

std::vector<u8> ReadPackageEntry(Core::FileSys::IFile& file, std::string_view name) {
    u8 header[24];
    if (!ReadExactly(file, header, sizeof(header)) || std::memcmp(header, kMagic, 4) != 0) {
        return {};
    }
    const u64 size = file.Size();
    const u64 count = BigEndian(header + 16, 4);
    const u64 entry_size = BigEndian(header + 20, 4);
    // The order matters: the first two tests rule out a division by zero and a subtraction that
    // wraps. Dividing instead of multiplying avoids overflow: 960 bytes after the header hold at
    // most 15 entries of 64.
    if (entry_size < kEntryRead || size < kHeaderSize || BigEndian(header + 8, 8) != size ||
        (size - kHeaderSize) / entry_size < count) {
        return {};
    }
    // count * entry_size fits in 64 bits and, checked above, within the file.
    const u64 table_end = kHeaderSize + count * entry_size;
    for (u64 i = 0; i < count; ++i) {
        u8 entry[kEntryRead];
        if (!file.Seek(static_cast<s64>(kHeaderSize + i * entry_size), 0) || !ReadExactly(file, entry, kEntryRead)) {
            return {};
        }
        if (BigEndian(entry + 48, 4) != 0) {
            continue;
        }
        const void* nul = std::memchr(entry, 0, 32);
        // A name that fills all 32 bytes has no terminator, so the length is capped there.
        const size_t length = nul ? static_cast<size_t>(static_cast<const u8*>(nul) - entry) : 32;
        if (std::string_view(reinterpret_cast<const char*>(entry), length) != name) {
            continue;
        }
        const u64 offset = BigEndian(entry + 32, 8);
        const u64 data_size = BigEndian(entry + 40, 8);
        // Testing offset against size first keeps size - offset from wrapping.
        if (offset < table_end || offset > size || data_size > size - offset || data_size > kMaxEntryData) {
            return {};
        }
        std::vector<u8> bytes(static_cast<size_t>(data_size));
        if (!file.Seek(static_cast<s64>(offset), 0) || !ReadExactly(file, bytes.data(), data_size)) {
            return {};
        }
        return bytes;
    }
    return {};
}

std::vector<u8> ReadTrophyIcon(u32 row) {
    if (row >= kTrophyCount) {
        return {};
    }
    try {
        auto file = Core::FileSys::GetMountTable().OpenFile(
            Core::FileSys::GuestPath("/app0/sce_sys/trophy/trophy00.trp"), Core::FileSys::OpenMode::Read);
        if (!file) {
            return {};
        }
        return ReadPackageEntry(*file, TrophyTable()[row].iconFile);
    } catch (const std::exception&) {
        // A host error on the way to the package is a missing icon like any other.
        return {};
    }
}

} // namespace Zeph::TrophiesUi
