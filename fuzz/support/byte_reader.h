#pragma once
// Takes little values off the front of a fuzz input; past its end they read as zero bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace FuzzSupport {

struct ByteReader {
    const std::uint8_t* data;
    std::size_t size;
    template <typename T>
    T Take() {
        T value{};
        const std::size_t n = std::min(size, sizeof(T));
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};

} // namespace FuzzSupport
