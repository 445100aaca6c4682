#pragma once
// The failure texts the build's callers match for a failed key lookup and a failed folder walk;
// the standard library's own texts differ between implementations, so these are thrown here.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Gpu::Aot {

[[noreturn]] inline void ThrowMissingKey() {
    throw std::out_of_range("invalid unordered_map<K, T> key");
}

[[noreturn]] inline void ThrowBadSubscript() {
    throw std::out_of_range("invalid vector subscript");
}

// `items[index]`, or ThrowBadSubscript when the index lies past the end.
template <typename Items>
const auto& CheckedAt(const Items& items, std::size_t index) {
    if (index >= items.size()) {
        ThrowBadSubscript();
    }
    return items[index];
}

// `operation` is the walk's step: "recursive_directory_iterator::recursive_directory_iterator",
// "recursive_directory_iterator::operator++" or "directory_entry::status".
[[noreturn]] inline void ThrowWalkError(const char* operation, const std::filesystem::path& path,
                                        const std::error_code& error) {
    throw std::runtime_error(std::string(operation) + ": " + error.message() + ": \"" + path.string() + "\"");
}

} // namespace Gpu::Aot
