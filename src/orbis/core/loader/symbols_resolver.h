#pragma once
// Symbol records keyed by NID, library and module, and the ordered lists that hold them with their
// addresses (the registry of re-implemented functions, a module's exports and imports).
#include <optional>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Core::Loader {

enum class SymbolType : u32 {
    Unknown = 0,
    Function = 1,
    Object = 2,
    Tls = 3,
    NoType = 4,
};

struct SymbolRecord {
    std::string nid;
    std::string name;
    std::string library;
    u16 library_version = 0;
    std::string module;
    SymbolType type = SymbolType::Unknown;
};

struct SymbolEntry : SymbolRecord {
    u64 address = 0;
};

class SymbolsResolver {
public:
    SymbolsResolver() = default;
    virtual ~SymbolsResolver() = default;

    // Appends without a duplicate check; lookups find the earliest entry.
    void AddSymbolRecord(const SymbolRecord& record, u64 address);
    // First entry whose NID, library and module equal the key's (name, version, type ignored).
    std::optional<SymbolEntry> FindSymbol(const SymbolRecord& key) const;

    const std::vector<SymbolEntry>& Entries() const { return entries_; }
    std::size_t Size() const { return entries_.size(); }

private:
    std::vector<SymbolEntry> entries_;
};

} // namespace Core::Loader
