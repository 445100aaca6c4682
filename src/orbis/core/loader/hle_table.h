#pragma once
// The table of re-implemented library functions: which platform symbol is registered under which
// library and module, in registration order. Libraries bind their bodies to rows by symbol name.
#include <cstddef>
#include <span>
#include <string_view>

namespace Core {

struct HleTableRow {
    const char* library;
    const char* module;
    const char* name; // platform symbol name (mangled where the platform mangles it)
    const char* nid;
};

extern const HleTableRow kHleTableRows[];
extern const std::size_t kHleTableRowCount;

inline std::span<const HleTableRow> HleTable() { return {kHleTableRows, kHleTableRowCount}; }
// The row of a library's symbol, or null.
const HleTableRow* FindHleRow(std::string_view library, std::string_view name);
// The rows of one library, in table order.
std::span<const HleTableRow* const> HleRowsOf(std::string_view library);

} // namespace Core
