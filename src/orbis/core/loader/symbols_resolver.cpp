/*
 * Keeps symbols in a list in the order they were added, with a hash index of list positions beside
 * it. The index's functors read the key fields back from the list through their owner pointer, so
 * the list must be filled before the index is touched. Copies and moves therefore transfer the
 * entries alone and rebuild the index.
 */
#include "orbis/core/loader/symbols_resolver.h"

namespace Core::Loader {

namespace {

// FNV-1a over the three fields, each followed by its length, so no field's content can shift a
// boundary between two keys.
constexpr u64 kFnvOffset = 0xcbf29ce484222325ull;
constexpr u64 kFnvPrime = 0x100000001b3ull;

u64 Feed(u64 h, std::string_view bytes) {
    for (const char c : bytes) {
        h = (h ^ static_cast<u8>(c)) * kFnvPrime;
    }
    u64 size = bytes.size();
    // Just the low four bytes of the length are mixed in. A hash collision is harmless, as SameKey
    // compares the whole fields.
    for (int i = 0; i < 4; ++i, size >>= 8) {
        h = (h ^ (size & 0xFF)) * kFnvPrime;
    }
    return h;
}

std::size_t HashKey(const SymbolKey& key) {
    return static_cast<std::size_t>(Feed(Feed(Feed(kFnvOffset, key.nid), key.library), key.module));
}

bool SameKey(const SymbolKey& a, const SymbolKey& b) {
    return a.nid == b.nid && a.library == b.library && a.module == b.module;
}

} // namespace

// The views point into the entry's strings, so they must not outlive it or a reallocation of the
// list.
SymbolKey SymbolsResolver::KeyAt(std::size_t position) const {
    const SymbolEntry& e = entries_[position];
    return {e.nid, e.library, e.module};
}

std::size_t SymbolsResolver::IndexHash::operator()(std::size_t position) const {
    return HashKey(owner->KeyAt(position));
}
std::size_t SymbolsResolver::IndexHash::operator()(const SymbolKey& key) const { return HashKey(key); }

bool SymbolsResolver::IndexEqual::operator()(std::size_t a, std::size_t b) const {
    return SameKey(owner->KeyAt(a), owner->KeyAt(b));
}
bool SymbolsResolver::IndexEqual::operator()(const SymbolKey& a, std::size_t b) const {
    return SameKey(a, owner->KeyAt(b));
}

SymbolsResolver::SymbolsResolver() : index_(0, IndexHash{this}, IndexEqual{this}) {}

SymbolsResolver::SymbolsResolver(const SymbolsResolver& other)
    : entries_(other.entries_), index_(0, IndexHash{this}, IndexEqual{this}) {
    Reindex();
}

SymbolsResolver& SymbolsResolver::operator=(const SymbolsResolver& other) {
    if (this != &other) {
        entries_ = other.entries_;
        Reindex();
    }
    return *this;
}

SymbolsResolver::SymbolsResolver(SymbolsResolver&& other) noexcept
    : entries_(std::move(other.entries_)), index_(0, IndexHash{this}, IndexEqual{this}) {
    // The source's index still holds positions of entries that have moved away; rebuilding it
    // leaves the source empty but usable.
    other.Reindex();
    Reindex();
}

SymbolsResolver& SymbolsResolver::operator=(SymbolsResolver&& other) noexcept {
    if (this != &other) {
        entries_ = std::move(other.entries_);
        // A vector is left in an unspecified state by move assignment, so it is emptied before its
        // index is rebuilt.
        other.entries_.clear();
        other.Reindex();
        Reindex();
    }
    return *this;
}

// The index's functors name their owner, so a copied or moved list gets an index of its own.
void SymbolsResolver::Reindex() {
    index_ = Index(entries_.size(), IndexHash{this}, IndexEqual{this});
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        index_.insert(i); // an earlier entry of the same key stays
    }
}

void SymbolsResolver::AddSymbolRecord(const SymbolRecord& record, u64 address) {
    SymbolEntry entry;
    static_cast<SymbolRecord&>(entry) = record;
    entry.address = address;
    // The append comes before the index insert, which hashes the entry by its position.
    entries_.push_back(std::move(entry));
    // The first entry of a key stays the one lookups find.
    index_.insert(entries_.size() - 1);
}

// The returned pointer goes stale once a later AddSymbolRecord makes the list reallocate;
// FindSymbolForTest returns a copy instead.
const SymbolEntry* SymbolsResolver::Find(const SymbolKey& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[*it];
}

std::optional<SymbolEntry> SymbolsResolver::FindSymbolForTest(const SymbolRecord& key) const {
    if (const SymbolEntry* e = Find({key.nid, key.library, key.module})) {
        return *e;
    }
    return std::nullopt;
}

} // namespace Core::Loader
