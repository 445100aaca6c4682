#pragma once
// One record of a WAD archive as the record readers see it, and the bounded reads they share:
// a record's bytes end at its payload's end, and a self-relative offset must land inside the
// payload.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "gpu/aot/bounded_read.h"

namespace Gpu::Aot {

inline constexpr std::uint64_t kWadHeaderBytes = 64;
inline constexpr const char* kOutsideRelative = "Asset relative reference outside record";

// The packed vertex format words of the game executable, looked up by the program set reader.
using VertexFormatWords = std::array<std::uint32_t, 24>;

struct WadRecord {
    std::uint64_t header = 0;      // file offset of the 64-byte record header
    std::uint64_t payloadSize = 0;
    std::string name;

    std::uint64_t payload() const { return header + kWadHeaderBytes; }
    std::uint64_t end() const { return header + kWadHeaderBytes + payloadSize; }
};

// The file's bytes up to the record's end; throws kOutsideRecord unless the record lies inside
// the file and its payload holds at least `minimum` bytes.
inline std::span<const std::uint8_t> RecordBytes(std::span<const std::uint8_t> file, const WadRecord& record,
                                                 std::uint64_t minimum = 0) {
    Require(Fits(file.size(), record.header, kWadHeaderBytes) &&
            record.payloadSize <= file.size() - record.header - kWadHeaderBytes && record.payloadSize >= minimum);
    return file.first(static_cast<std::size_t>(record.end()));
}

// The position a signed 32-bit offset at `field` names, counted from the field itself; it must
// lie in [payload start, record end), the record end being the end of `bytes`.
inline std::uint64_t RelativeTarget(std::span<const std::uint8_t> bytes, std::uint64_t field, std::uint64_t payload) {
    const std::int64_t delta = ReadLe<std::int32_t>(bytes, field);
    const std::uint64_t end = bytes.size();
    if (delta < 0) {
        const auto back = static_cast<std::uint64_t>(-delta);
        Require(back <= field && field - back >= payload, kOutsideRelative);
        return field - back;
    }
    Require(static_cast<std::uint64_t>(delta) < end - field, kOutsideRelative);
    return field + static_cast<std::uint64_t>(delta);
}

} // namespace Gpu::Aot
