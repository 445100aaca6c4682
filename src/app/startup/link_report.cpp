/*
 * Turns the outcome of linking into text lines. LinkReport counts the graphics imports among the
 * pending ones, puts a summary line first and then adds one line per import. IsGraphicsLibrary
 * alone decides the split, so the counts in the summary agree with the tags on the lines below it.
 * The functions keep no state and only return strings, leaving the writing to the caller.
 */
#include "app/startup/link_report.h"

#include <fmt/format.h>

#include "orbis/common/log.h"

namespace Zeph {

bool IsGraphicsLibrary(std::string_view library) {
    return library == "libSceVideoOut" || library == "libSceGnmDriver";
}

std::size_t CountGraphicsImports(std::span<const PendingImportView> pending) {
    std::size_t count = 0;
    for (const PendingImportView& import : pending) {
        count += IsGraphicsLibrary(import.library) ? 1 : 0;
    }
    return count;
}

// The entry is given relative to the base and printed as an absolute address: base 0x1000 with
// offset 0x40 prints entry=0x1040.
std::string MappedModuleLine(std::string_view name, u64 base, u64 entry_offset) {
    // Module and symbol names come from the game's files: escaped, they stay on one line.
    return fmt::format("Mapped {} base={:#x} entry={:#x}", Common::Log::Escaped(name), base, base + entry_offset);
}

std::string LinkSummaryLine(std::size_t symbols, std::size_t graphics, std::size_t others, s64 tls_slot) {
    return fmt::format("Registered Orbis symbols: {}; pending graphics imports: {}; upstream runtime fallbacks: {}; "
                       "Windows TCB slot: {}",
                       symbols, graphics, others, tls_slot);
}

std::string PendingImportLine(const PendingImportView& import) {
    return fmt::format("{} {} [{}] library={} module={}",
                       IsGraphicsLibrary(import.library) ? "PENDING_GRAPHICS" : "UPSTREAM_FALLBACK",
                       Common::Log::Escaped(import.name), Common::Log::Escaped(import.bracket),
                       Common::Log::Escaped(import.library), Common::Log::Escaped(import.module));
}

std::vector<std::string> LinkReport(std::size_t symbols, std::span<const PendingImportView> pending, s64 tls_slot) {
    // This count is at most pending.size(), so the unsigned subtraction below cannot wrap: 5
    // pending with 2 graphics leaves 3 others. With nothing pending, the report is the summary
    // alone, with two zero counts.
    const std::size_t graphics = CountGraphicsImports(pending);
    std::vector<std::string> lines{LinkSummaryLine(symbols, graphics, pending.size() - graphics, tls_slot)};
    for (const PendingImportView& import : pending) {
        lines.push_back(PendingImportLine(import));
    }
    return lines;
}

} // namespace Zeph
