#include "orbis/core/loader/symbols_resolver.h"

#include <array>
#include <cstring>

namespace Core::Loader {

namespace {

// A stored key is the NID's and the library's lengths (4 bytes each) followed by the three
// fields, so no field content can shift a boundary. Hash: FNV-1a over those bytes.
constexpr u64 kFnvOffset = 0xcbf29ce484222325ull;
constexpr u64 kFnvPrime = 0x100000001b3ull;

u64 Feed(u64 h, std::string_view bytes) {
    for (const char c : bytes) {
        h = (h ^ static_cast<u8>(c)) * kFnvPrime;
    }
    return h;
}

std::array<char, 8> Prefix(const SymbolKey& key) {
    std::array<char, 8> prefix;
    const u32 n = static_cast<u32>(key.nid.size());
    const u32 l = static_cast<u32>(key.library.size());
    std::memcpy(prefix.data(), &n, 4);
    std::memcpy(prefix.data() + 4, &l, 4);
    return prefix;
}

std::string Join(const SymbolKey& key) {
    const auto prefix = Prefix(key);
    std::string joined(prefix.data(), prefix.size());
    joined.append(key.nid).append(key.library).append(key.module);
    return joined;
}

} // namespace

std::size_t SymbolsResolver::KeyHash::operator()(const SymbolKey& key) const {
    const auto prefix = Prefix(key);
    u64 h = Feed(kFnvOffset, {prefix.data(), prefix.size()});
    h = Feed(h, key.nid);
    h = Feed(h, key.library);
    return static_cast<std::size_t>(Feed(h, key.module));
}

std::size_t SymbolsResolver::KeyHash::operator()(const std::string& joined) const {
    return static_cast<std::size_t>(Feed(kFnvOffset, joined));
}

bool SymbolsResolver::KeyEqual::operator()(const SymbolKey& a, const std::string& b) const {
    const std::size_t n = a.nid.size();
    const std::size_t l = a.library.size();
    if (b.size() != 8 + n + l + a.module.size()) {
        return false;
    }
    const auto prefix = Prefix(a);
    const std::string_view j{b};
    return j.substr(0, 8) == std::string_view{prefix.data(), 8} && j.substr(8, n) == a.nid &&
           j.substr(8 + n, l) == a.library && j.substr(8 + n + l) == a.module;
}

void SymbolsResolver::AddSymbolRecord(const SymbolRecord& record, u64 address) {
    SymbolEntry entry;
    static_cast<SymbolRecord&>(entry) = record;
    entry.address = address;
    // The first entry of a key stays the one lookups find.
    index_.try_emplace(Join({record.nid, record.library, record.module}), entries_.size());
    entries_.push_back(std::move(entry));
}

const SymbolEntry* SymbolsResolver::Find(const SymbolKey& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

std::optional<SymbolEntry> SymbolsResolver::FindSymbol(const SymbolRecord& key) const {
    if (const SymbolEntry* e = Find({key.nid, key.library, key.module})) {
        return *e;
    }
    return std::nullopt;
}

} // namespace Core::Loader
