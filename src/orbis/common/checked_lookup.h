#pragma once
// Bounds-checked element access whose failure text is the same on every standard library: callers
// and logs match it, and each library words its own range error differently.
#include <cstddef>
#include <stdexcept>

namespace Common {

[[noreturn]] inline void ThrowBadSubscript() {
    throw std::out_of_range("invalid vector subscript");
}

// `items[index]`, or ThrowBadSubscript when the index lies past the end.
template <typename Items>
auto& CheckedAt(Items& items, std::size_t index) {
    if (index >= items.size()) {
        ThrowBadSubscript();
    }
    return items[index];
}

} // namespace Common
