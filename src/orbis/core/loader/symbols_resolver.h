#pragma once
// Symbol records keyed by NID, library and module, and the ordered lists that hold them with their
// addresses (the registry of re-implemented functions, a module's exports and imports).
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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
    SymbolsResolver();
    virtual ~SymbolsResolver() = default;
    SymbolsResolver(const SymbolsResolver& other);
    SymbolsResolver& operator=(const SymbolsResolver& other);
    SymbolsResolver(SymbolsResolver&& other) noexcept;
    SymbolsResolver& operator=(SymbolsResolver&& other) noexcept;

    // Appends without a duplicate check; lookups find the earliest entry.
    void AddSymbolRecord(const SymbolRecord& record, u64 address);
    // First entry whose NID, library and module equal the key's (name, version, type ignored).
    std::optional<SymbolEntry> FindSymbolForTest(const SymbolRecord& key) const;
    // The same lookup without copies; null when there is none.
    const SymbolEntry* Find(const SymbolKey& key) const;

    const std::vector<SymbolEntry>& Entries() const { return entries_; }
    std::size_t Size() const { return entries_.size(); }

private:
    // The index holds positions in the entry list and hashes the entries' own fields, so a
    // key costs no copy of its strings; lookups hash the key's three views.
    struct IndexHash {
        using is_transparent = void;
        const SymbolsResolver* owner;
        std::size_t operator()(std::size_t position) const;
        std::size_t operator()(const SymbolKey& key) const;
    };
    struct IndexEqual {
        using is_transparent = void;
        const SymbolsResolver* owner;
        bool operator()(std::size_t a, std::size_t b) const;
        bool operator()(const SymbolKey& a, std::size_t b) const;
        bool operator()(std::size_t a, const SymbolKey& b) const { return (*this)(b, a); }
    };
    using Index = std::unordered_set<std::size_t, IndexHash, IndexEqual>;

    SymbolKey KeyAt(std::size_t position) const;
    void Reindex();

    std::vector<SymbolEntry> entries_;
    Index index_;
};

} // namespace Core::Loader
