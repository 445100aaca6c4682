#pragma once
// Little-endian reads of game bytes that test every range as differences against the bytes a
// reader may see, so that no sum wraps; a read outside throws kOutsideRecord.
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

#include "gpu/aot/mapped_file.h"

namespace Gpu::Aot {

[[noreturn]] inline void Fail(const char* text) {
    throw std::runtime_error(text);
}

inline void Require(bool ok, const char* text = kOutsideRecord) {
    if (!ok) {
        Fail(text);
    }
}

// Whether `length` bytes at `offset` lie inside `size` bytes.
inline bool Fits(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
}

template <typename T>
T ReadLe(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (!Fits(bytes.size(), offset, sizeof(T))) {
        throw std::runtime_error(kOutsideRecord);
    }
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

inline constexpr const char* kRepeatedReferences = "Asset record references repeat too often";

// Offsets may name one structure many times over. Game data visits each of its structures once,
// far fewer times than it has bytes; more visits than bytes mean repeated references, which
// would multiply the work and the result without bound.
class VisitBudget {
public:
    explicit VisitBudget(std::uint64_t bytes) : left_(bytes) {}
    void Spend(std::uint64_t visits) {
        Require(visits <= left_, kRepeatedReferences);
        left_ -= visits;
    }

private:
    std::uint64_t left_;
};

} // namespace Gpu::Aot
