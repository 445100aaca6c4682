#pragma once
// The built-in table that names NIDs, sorted by NID text (C-string byte order).
#include <cstddef>
#include <optional>
#include <string_view>

namespace Core::Loader {

struct NidNameRow {
    const char* nid;
    const char* name;
};

extern const NidNameRow kNidNameRows[];
extern const std::size_t kNidNameRowCount;

namespace NidNameTable {
// The row with exactly this NID, or null. Binary search; no allocation.
const NidNameRow* FindRow(std::string_view nid);
// The symbol name of that row.
std::optional<std::string_view> Lookup(std::string_view nid);
std::size_t Size();
} // namespace NidNameTable

} // namespace Core::Loader
