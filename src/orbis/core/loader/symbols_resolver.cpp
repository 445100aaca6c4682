#include "orbis/core/loader/symbols_resolver.h"

namespace Core::Loader {

void SymbolsResolver::AddSymbolRecord(const SymbolRecord& record, u64 address) {
    SymbolEntry entry;
    static_cast<SymbolRecord&>(entry) = record;
    entry.address = address;
    entries_.push_back(std::move(entry));
}

std::optional<SymbolEntry> SymbolsResolver::FindSymbol(const SymbolRecord& key) const {
    for (const SymbolEntry& e : entries_) {
        if (e.nid == key.nid && e.library == key.library && e.module == key.module) {
            return e;
        }
    }
    return std::nullopt;
}

} // namespace Core::Loader
