#include "orbis/core/loader/nid_name_table.h"

#include <compare>
#include <cstring>
#include <string>

#include "orbis/common/types.h"

namespace Core::Loader {

std::string_view NidNameRow::Name() const { return kNidNameBlob + name; }

} // namespace Core::Loader

namespace Core::Loader::NidNameTable {

namespace {

constexpr std::size_t kLength = sizeof(NidNameRow::nid) - 1;

// An 11-byte NID as two big-endian numbers, so comparing them is the bytes' order without a
// library call per step of the search.
struct NidOrder {
    u64 high;
    u32 low;
    auto operator<=>(const NidOrder&) const = default;
};

NidOrder OrderOf(const char* nid) {
    u64 high;
    std::memcpy(&high, nid, 8);
    const auto byte = [&](int i) { return static_cast<u32>(static_cast<u8>(nid[i])); };
    return {__builtin_bswap64(high), (byte(8) << 16) | (byte(9) << 8) | byte(10)};
}

} // namespace

const NidNameRow* FindRow(std::string_view nid) {
    // Every row's NID has the full length (the empty placeholder row is never searched), so a
    // key of another length, or with an embedded NUL, matches none; equal lengths compare as C
    // strings do.
    if (nid.size() != kLength || nid.find('\0') != std::string_view::npos || kNidNameRowCount == 0) {
        return nullptr;
    }
    const NidOrder key = OrderOf(nid.data());
    std::size_t lo = 0;
    std::size_t hi = kNidNameRowCount;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const NidOrder row = OrderOf(kNidNameRows[mid].nid);
        if (row == key) {
            return &kNidNameRows[mid];
        }
        if (row > key) {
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
