/*
 * Collects the first field of each length-prefixed entry of an in-memory npbind.dat as a string.
 * Be reads big-endian numbers without checking bounds, so the parser compares the bytes left with
 * the bytes it needs before each read.
 */
#include "app/startup/game_info_files.h"

#include <algorithm>

namespace Zeph {

namespace {

constexpr u8 kNpBindMagic[] = {0xD2, 0x94, 0xA0, 0x18};
constexpr std::size_t kNpBindHeaderSize = 128;
constexpr std::size_t kEntryTrailer = 152;

u64 Be(std::span<const u8> bytes, std::size_t offset, std::size_t width) {
    u64 value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = value << 8 | bytes[offset + i];
    }
    return value;
}

} // namespace

std::vector<std::string> ParseNpBind(std::span<const u8> file) {
    if (file.size() < kNpBindHeaderSize || !std::equal(std::begin(kNpBindMagic), std::end(kNpBindMagic), file.begin())) {
        return {};
    }
    const u64 count = Be(file, 24, 8);
    std::vector<std::string> ids;
    std::size_t pos = kNpBindHeaderSize;
    for (u64 entry = 0; entry < count; ++entry) {
        if (file.size() - pos < 16) {
            return {};
        }
        std::string first;
        for (int field = 0; field < 4; ++field) {
            if (file.size() - pos < 4) {
                return {};
            }
            // The first two bytes of a field header are passed over; the next two are the length,
            // so 00 10 means 16 bytes follow.
            const std::size_t length = static_cast<std::size_t>(Be(file, pos + 2, 2));
            pos += 4;
            if (file.size() - pos < length) {
                return {};
            }
            if (field == 0) {
                first.assign(reinterpret_cast<const char*>(file.data() + pos), length);
            }
            pos += length;
        }
        // A final entry may have a cut-off trailer. The position then stops at the end of the
        // file, and one more counted entry fails the 16-byte check and empties the result.
        pos = file.size() - pos < kEntryTrailer ? file.size() : pos + kEntryTrailer;
        if (!first.empty()) {
            ids.push_back(std::move(first));
        }
    }
    return ids;
}

} // namespace Zeph
