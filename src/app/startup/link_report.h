#pragma once
// The link report of debug mode: what was mapped, how many symbols the registry holds and which
// imports stayed unresolved.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph {

// "libSceVideoOut" and "libSceGnmDriver" exactly.
bool IsGraphicsLibrary(std::string_view library);

struct PendingImportView {
    std::string_view name;    // the import's name text
    std::string_view bracket; // printed in brackets
    std::string_view library;
    std::string_view module;
};

std::size_t CountGraphicsImports(std::span<const PendingImportView> pending);

std::string MappedModuleLine(std::string_view name, u64 base, u64 entry_offset);
std::string LinkSummaryLine(std::size_t symbols, std::size_t graphics, std::size_t others, s64 tls_slot);
std::string PendingImportLine(const PendingImportView& import);

// The summary followed by one line per pending import, in list order.
std::vector<std::string> LinkReport(std::size_t symbols, std::span<const PendingImportView> pending, s64 tls_slot);

} // namespace Zeph
