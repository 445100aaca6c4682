#pragma once
// Fuzz input for the WAD walker and what reads its results: records built from the input, each
// a kind (one of the kinds the walker dispatches on), a one-letter name and a payload, so that
// every record kind is reached.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace FuzzSupport {

inline std::vector<std::uint8_t> BuildWadRecords(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t kKinds[] = {0, 1, 2, 3, 0x00520001, 0x00560001, 0x00770001, 0x000D0001};
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    while (at + 4 <= size) {
        const std::uint32_t kind = kKinds[data[at] % std::size(kKinds)];
        const char name[2] = {static_cast<char>('a' + data[at + 1] % 4), 0};
        std::size_t length = data[at + 2] | std::size_t{data[at + 3]} << 8;
        at += 4;
        length = std::min(length, size - at);
        out.resize((out.size() + 15) & ~std::size_t{15}, 0);
        const std::size_t header = out.size();
        out.resize(header + 64 + length, 0);
        const auto declared = static_cast<std::uint32_t>(length);
        std::memcpy(out.data() + header, &kind, 4);
        std::memcpy(out.data() + header + 4, &declared, 4);
        std::memcpy(out.data() + header + 8, name, 2);
        if (length != 0) {
            std::memcpy(out.data() + header + 64, data + at, length);
        }
        at += length;
    }
    return out;
}

// The input's records (first byte odd) or its raw bytes behind the first.
inline std::vector<std::uint8_t> WadFuzzBytes(const std::uint8_t* data, std::size_t size) {
    if ((data[0] & 1) != 0) {
        return BuildWadRecords(data + 1, size - 1);
    }
    return std::vector<std::uint8_t>(data + 1, data + size);
}

} // namespace FuzzSupport
