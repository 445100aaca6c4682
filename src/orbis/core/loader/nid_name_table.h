#pragma once
// The built-in table that names NIDs, sorted by NID text (C-string byte order). Rows hold the
// NID inline and the name as an offset into one blob, so the table is read-only data that the
// dynamic loader has nothing to relocate in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Core::Loader {

struct NidNameRow {
    char nid[12];          // 11 characters and a terminating zero
    std::uint32_t name;    // offset of the zero-terminated name in kNidNameBlob

    std::string_view Name() const;
};

extern const NidNameRow kNidNameRows[];
extern const std::size_t kNidNameRowCount;
extern const char kNidNameBlob[];

namespace NidNameTable {
// The row with exactly this NID, or null. Binary search; no allocation.
const NidNameRow* FindRow(std::string_view nid);
// The symbol name of that row.
std::optional<std::string_view> Lookup(std::string_view nid);
std::size_t Size();
} // namespace NidNameTable

} // namespace Core::Loader
