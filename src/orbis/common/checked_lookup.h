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

[[noreturn]] inline void ThrowMissingMapKey() {
    throw std::out_of_range("invalid map<K, T> key");
}

// The value under `key` of an ordered map, or ThrowMissingMapKey when there is none.
template <typename Map, typename Key>
auto& CheckedKey(Map& map, const Key& key) {
    const auto it = map.find(key);
    if (it == map.end()) {
        ThrowMissingMapKey();
    }
    return it->second;
}

} // namespace Common
