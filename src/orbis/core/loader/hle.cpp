/*
 * Joins the table of library symbols to the bodies that implement them and enters the matches into
 * a symbol resolver. Rows() indexes the table once, and HleBodyIndex does the same for a set of
 * bodies. Registration can start from either side: RegisterHleTableLibrary walks a library's rows
 * looking for bodies, while RegisterHleBodies walks bodies looking for rows. Both end in
 * RegisterRow. The indexes hold views and pointers rather than copies, so the table and the body
 * lists must outlive them.
 */
#include "orbis/core/loader/hle.h"

#include <unordered_set>

#include "orbis/core/loader/hle_table.h"

namespace Core {

namespace {

struct ViewPairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
        const std::size_t a = std::hash<std::string_view>{}(p.first);
        // The second hash is mixed with shifted copies of the first, so order counts; a plain XOR
        // would give 0 for every pair of equal strings.
        return a ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
    }
};

// The table's rows by library (in table order) and by (library, name), built on first use.
struct RowIndex {
    std::unordered_map<std::string_view, std::vector<const HleTableRow*>> by_library;
    std::unordered_map<std::pair<std::string_view, std::string_view>, const HleTableRow*, ViewPairHash> by_name;

    RowIndex() {
        for (const HleTableRow& row : HleTable()) {
            by_library[row.library].push_back(&row);
            // For a repeated (library, name) the first row stays here, while `by_library` keeps
            // both.
            by_name.try_emplace({row.library, row.name}, &row);
        }
    }
};

const RowIndex& Rows() {
    static const RowIndex index;
    return index;
}

// Enters one body under its row, and gives a function's entry the row's name for the fault path.
void RegisterRow(Loader::SymbolsResolver* resolver, const HleTableRow& row, const HleBody& body) {
    RegisterHleFunction(resolver, row.nid, row.library, row.module, body.address, body.type);
    // An object's address is data, not an entry that can be called, so only functions are named.
    if (body.type == Loader::SymbolType::Function) {
        Signals::NameLibraryEntry(body.address, row.name);
    }
}

} // namespace

const HleTableRow* FindHleRow(std::string_view library, std::string_view name) {
    const auto& by_name = Rows().by_name;
    const auto it = by_name.find({library, name});
    return it == by_name.end() ? nullptr : it->second;
}

std::span<const HleTableRow* const> HleRowsOf(std::string_view library) {
    const auto& by_library = Rows().by_library;
    const auto it = by_library.find(library);
    if (it == by_library.end()) {
        return {};
    }
    // The span views a vector inside the static index, which is never changed after construction,
    // so it stays valid for callers.
    return it->second;
}

std::size_t HleBodyIndex::PairHash::operator()(const std::pair<std::string_view, std::string_view>& p) const {
    return ViewPairHash{}(p);
}

HleBodyIndex::HleBodyIndex(std::span<const std::span<const HleBody>> lists) {
    for (const auto& list : lists) {
        for (const HleBody& body : list) {
            // Earlier lists take precedence over later ones, since try_emplace leaves an existing
            // pair alone.
            bodies_.try_emplace({body.library, body.name}, &body);
        }
    }
}

const HleBody* HleBodyIndex::Find(std::string_view library, std::string_view name) const {
    const auto it = bodies_.find({library, name});
    return it == bodies_.end() ? nullptr : it->second;
}

void RegisterHleTableLibrary(Loader::SymbolsResolver* resolver, const char* library, const HleBodyIndex& bodies) {
    for (const HleTableRow* row : HleRowsOf(library)) {
        if (const HleBody* body = bodies.Find(row->library, row->name)) {
            RegisterRow(resolver, *row, *body);
        }
    }
}

void RegisterHleTableLibrary(Loader::SymbolsResolver* resolver, const char* library,
                             const std::vector<std::span<const HleBody>>& lists) {
    // The temporary index lives until the call returns, which is long enough because RegisterRow
    // is handed the body's values during it.
    RegisterHleTableLibrary(resolver, library, HleBodyIndex(lists));
}

void RegisterHleBodies(Loader::SymbolsResolver* resolver, std::span<const HleBody> bodies) {
    std::unordered_set<const HleTableRow*> registered;
    for (const HleBody& body : bodies) {
        const HleTableRow* row = FindHleRow(body.library, body.name);
        // FindHleRow gives the same pointer for the same pair, so comparing row pointers is enough
        // to drop repeats; the first body wins.
        if (row != nullptr && registered.insert(row).second) {
            RegisterRow(resolver, *row, body);
        }
    }
}

} // namespace Core

void RegisterHleFunction(Core::Loader::SymbolsResolver* resolver, const char* nid, const char* library,
                         const char* module, u64 address, Core::Loader::SymbolType type) {
    Core::Loader::SymbolRecord record;
    record.nid = nid;
    record.library = library;
    record.library_version = 1;
    record.module = module;
    record.type = type;
    resolver->AddSymbolRecord(record, address);
}

void RegisterHleLibraries(Core::Loader::SymbolsResolver* resolver, std::span<const Core::HleRegistrar> registrars) {
    for (const Core::HleRegistrar& registrar : registrars) {
        // Steps share one resolver and run one after another, so a later step can rely on what an
        // earlier one entered. An empty std::function here would throw.
        registrar(resolver);
    }
}
