#pragma once
// Symbol records keyed by NID, library and module, and the ordered lists that hold them with their
// addresses (the registry of re-implemented functions, a module's exports and imports).
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// (NID, library, module): the identity of a symbol for lookups.
struct SymbolKey {
    std::string_view nid;
    std::string_view library;
    std::string_view module;
};

class SymbolsResolver {
public:
    SymbolsResolver() = default;
    virtual ~SymbolsResolver() = default;

    // Appends without a duplicate check; lookups find the earliest entry.
    void AddSymbolRecord(const SymbolRecord& record, u64 address);
    // First entry whose NID, library and module equal the key's (name, version, type ignored).
    std::optional<SymbolEntry> FindSymbol(const SymbolRecord& key) const;
    // The same lookup without copies; null when there is none.
    const SymbolEntry* Find(const SymbolKey& key) const;

    const std::vector<SymbolEntry>& Entries() const { return entries_; }
    std::size_t Size() const { return entries_.size(); }

private:
    // The index owns its keys (the three fields with their lengths), so growing the entry list
    // moves nothing it points at; lookups hash the three views without building a key.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const SymbolKey& key) const;
        std::size_t operator()(const std::string& joined) const;
    };
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(const std::string& a, const std::string& b) const { return a == b; }
        bool operator()(const SymbolKey& a, const std::string& b) const;
        bool operator()(const std::string& a, const SymbolKey& b) const { return (*this)(b, a); }
    };

    std::vector<SymbolEntry> entries_;
    std::unordered_map<std::string, std::size_t, KeyHash, KeyEqual> index_;
};

} // namespace Core::Loader
