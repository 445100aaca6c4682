#include "orbis/core/loader/nid_name_table.h"

#include <cstring>
#include <string>

namespace Core::Loader {

std::string_view NidNameRow::Name() const { return kNidNameBlob + name; }

} // namespace Core::Loader

namespace Core::Loader::NidNameTable {

const NidNameRow* FindRow(std::string_view nid) {
    // Keys with an embedded NUL never match a C-string row.
    if (nid.find('\0') != std::string_view::npos || kNidNameRowCount == 0) {
        return nullptr;
    }
    std::size_t lo = 0;
    std::size_t hi = kNidNameRowCount;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::string_view row{kNidNameRows[mid].nid};
        const int c = row.compare(nid);
        if (c == 0) {
            return &kNidNameRows[mid];
        }
        if (c > 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return nullptr;
}

std::optional<std::string_view> Lookup(std::string_view nid) {
    if (const NidNameRow* row = FindRow(nid)) {
        return row->Name();
    }
    return std::nullopt;
}

std::size_t Size() { return kNidNameRowCount; }

} // namespace Core::Loader::NidNameTable
