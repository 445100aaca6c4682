#pragma once
// The failure texts callers match for a failed key lookup or subscript; the standard library's own
// texts differ between implementations, so these are thrown here.
#include <cstddef>
#include <stdexcept>

namespace Common {

[[noreturn]] inline void ThrowMissingKey() {
    throw std::out_of_range("invalid unordered_map<K, T> key");
}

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
