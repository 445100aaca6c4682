// The module's dynamic table and its symbol tables. Every address, size, index and offset these
// tables give comes from the file and is checked against the copy it points into.
#include <cstring>
#include <unordered_map>

#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/nid_name_table.h"

namespace Core {

using namespace Loader;

namespace {

// Names an entry by list and index rather than by address, because a later push_back may move the
// list's elements.
struct PendingEntry {
    std::vector<ImportExportEntry>* list;
    std::size_t index;
};

} // namespace

// Counts whole entries only: 50 bytes of 24-byte symbols count as 2. Without a table the count is
// 0, so Symbol refuses any index.
u64 Module::SymbolCount() const {
    return dynamic_info.symbol_table ? dynamic_info.symbol_table_total_size / sizeof(ElfSymbol) : 0;
}

ElfSymbol Module::Symbol(u64 index) const {
    if (index >= SymbolCount()) {
        // The code after a Refuse call, here and below, relies on it not returning.
        Refuse(fmt::format("symbol index {} out of range ({} symbols)", index, SymbolCount()));
    }
    return ReadEntry<ElfSymbol>(dynamic_info.symbol_table, index);
}

const char* Module::String(u64 offset) const {
    // Bounded by the dynamic library data rather than the declared table size: homebrew
    // toolchains are known to write a string-table size shorter than the names they store.
    const char* table = dynamic_info.str_table;
    const char* data_end = reinterpret_cast<const char*>(m_dynamic_data.data() + m_dynamic_data.size());
    const u64 size = table ? static_cast<u64>(data_end - table) : 0;
    // The offset is tested before memchr runs, so size - offset cannot wrap. The search then
    // demands a terminator inside the data, which lets callers treat the result as a C string:
    // with size 16, offset 10 needs a zero among the last 6 bytes, and offset 16 is refused.
    if (!table || offset >= size || std::memchr(table + offset, 0, size - offset) == nullptr) {
        Refuse(fmt::format("string offset {:#x} past the string table", offset));
    }
    return dynamic_info.str_table + offset;
}

// Works in stages: collect the tags, place the tables, read the names, then build the symbol
// lists. Table offsets and string references are held back until the loop ends because a tag may
// come before the table it depends on. The lists in dynamic_info are appended to without being
// cleared, so they must be empty on entry.
void Module::LoadDynamicInfo() {
    DynamicModuleInfo& d = dynamic_info;
    const u8* data = m_dynamic_data.data();
    const u64 data_size = m_dynamic_data.size();
    u64 hash_off = 0, str_off = 0, sym_off = 0, jmp_off = 0, rela_off = 0;
    bool has_hash = false, has_str = false, has_sym = false, has_jmp = false, has_rela = false;
    std::vector<PendingEntry> pending;
    std::vector<u64> needed;
    std::optional<u64> file_name;
    auto append = [&](std::vector<ImportExportEntry>& list, u64 value) {
        // The top 16 bits of the value are the entry's id and the low 32 bits its name's string
        // offset: 0x0002000100000040 has id 2 and a name at 0x40. The name stays empty until the
        // string table has been placed.
        list.push_back({"", value, EncodeId(static_cast<u16>(value >> 48))});
        pending.push_back({&list, list.size() - 1});
    };
    // An entry is an 8-byte tag followed by an 8-byte value. A tail shorter than 16 bytes is
    // ignored, so 40 bytes give entries at 0 and 16; DT_NULL ends the table sooner.
    for (u64 at = 0; at + 16 <= m_dynamic.size(); at += 16) {
        s64 tag;
        u64 value;
        std::memcpy(&tag, m_dynamic.data() + at, 8);
        std::memcpy(&value, m_dynamic.data() + at + 8, 8);
        if (tag == DT_NULL) {
            break;
        }
        switch (tag) {
        case DT_NEEDED:
            if (has_str) {
                // Only the offset can be kept here, as the string table's place is known but not
                // yet checked.
                needed.push_back(value);
            } else {
                LOG_ERROR(Core_Linker, "DT_NEEDED str table is not loaded should check!");
            }
            break;
        case DT_INIT: d.init_virtual_addr = value; d.has_init = true; break;
        case DT_FINI: d.fini_virtual_addr = value; break;
        case DT_DEBUG: d.debug = value; break;
        case DT_TEXTREL: d.textrel = value; break;
        case DT_INIT_ARRAY: d.init_array_virtual_addr = value; break;
        case DT_FINI_ARRAY: d.fini_array_virtual_addr = value; break;
        case DT_INIT_ARRAYSZ: d.init_array_size = value; break;
        case DT_FINI_ARRAYSZ: d.fini_array_size = value; break;
        case DT_PREINIT_ARRAY: d.preinit_array_virtual_addr = value; break;
        case DT_PREINIT_ARRAYSZ: d.preinit_array_size = value; break;
        case DT_FLAGS:
            d.flags = value;
            if (value != kDfTextrel) {
                LOG_WARNING(Core_Linker, "DT_FLAGS is NOT 0x04 should check!");
            }
            break;
        case DT_SCE_FINGERPRINT:
            LOG_INFO(Core_Linker, "DT_SCE_FINGERPRINT value = {:#018x}", value);
            std::memcpy(info.fingerprint, &value, 8);
            break;
        case DT_SCE_FILENAME: file_name = value; break;
        case DT_SCE_MODULE_INFO: append(d.export_modules, value); break;
        case DT_SCE_NEEDED_MODULE: append(d.import_modules, value); break;
        case DT_SCE_MODULE_ATTR: LOG_INFO(Core_Linker, "unsupported DT_SCE_MODULE_ATTR value = ..........: {:#018x}", value); break;
        case DT_SCE_EXPORT_LIB: append(d.export_libs, value); break;
        case DT_SCE_IMPORT_LIB: append(d.import_libs, value); break;
        case DT_SCE_IMPORT_LIB_ATTR: LOG_INFO(Core_Linker, "unsupported DT_SCE_IMPORT_LIB_ATTR value = ......: {:#018x}", value); break;
        case DT_SCE_HASH: hash_off = value; has_hash = true; break;
        case DT_SCE_JMPREL: jmp_off = value; has_jmp = true; break;
        case DT_SCE_RELA: rela_off = value; has_rela = true; break;
        case DT_SCE_STRTAB: str_off = value; has_str = true; break;
        case DT_SCE_SYMTAB: sym_off = value; has_sym = true; break;
        case DT_SCE_PLTREL:
            d.jmp_relocation_type = value;
            if (value != kDtRela) {
                LOG_WARNING(Core_Linker, "DT_SCE_PLTREL is NOT DT_RELA should check!");
            }
            break;
        case DT_SCE_RELAENT:
            d.relocation_table_entries_size = value;
            if (value != kRelaEntrySize) {
                LOG_WARNING(Core_Linker, "DT_SCE_RELAENT is NOT 0x18 should check!");
            }
            break;
        case DT_SCE_SYMENT:
            d.symbol_table_entries_size = value;
            // A different entry size is logged and loading goes on; SymbolCount divides by
            // sizeof(ElfSymbol) whatever this tag says.
            if (value != kSymbolEntrySize) {
                LOG_WARNING(Core_Linker, "DT_SCE_SYMENT is NOT 0x18 should check!");
            }
            break;
        case DT_SCE_PLTGOT: d.pltgot_virtual_addr = value; break;
        case DT_SCE_PLTRELSZ: d.jmp_relocation_table_size = value; break;
        case DT_SCE_RELASZ: d.relocation_table_size = value; break;
        case DT_SCE_STRSZ: d.str_table_size = value; break;
        case DT_SCE_HASHSZ: d.hash_table_size = value; break;
        case DT_SCE_SYMTABSZ: d.symbol_table_total_size = value; break;
        default: LOG_INFO(Core_Linker, "unsupported dynamic tag ..........: {:#018x}", tag); break;
        }
    }
    // Each table must lie inside the dynamic library data it points into.
    auto locate = [&](bool present, u64 offset, u64 size, const char* what) -> const u8* {
        if (!present) {
            // A null pointer marks an absent table, and later steps test for it.
            return nullptr;
        }
        // Compared by subtraction because the sum could wrap: offset 0x10 with size
        // 0xFFFFFFFFFFFFFFF8 adds up to 8 and would seem to fit.
        if (offset > data_size || size > data_size - offset) {
            Refuse(fmt::format("{} at {:#x} of {:#x} bytes lies outside the dynamic library data", what, offset, size));
        }
        return data + offset;
    };
    d.hash_table = locate(has_hash, hash_off, d.hash_table_size, "hash table");
    d.str_table = reinterpret_cast<const char*>(locate(has_str, str_off, d.str_table_size, "string table"));
    d.symbol_table = locate(has_sym, sym_off, d.symbol_table_total_size, "symbol table");
    d.jmp_relocation_table = locate(has_jmp, jmp_off, d.jmp_relocation_table_size, "PLT relocation table");
    d.relocation_table = locate(has_rela, rela_off, d.relocation_table_size, "relocation table");
    // A file may give a size without a table; clearing it keeps that size from standing for
    // relocations that are not there.
    if (!d.jmp_relocation_table) {
        d.jmp_relocation_table_size = 0;
    }
    if (!d.relocation_table) {
        d.relocation_table_size = 0;
    }
    // String works from here on, since str_table has now been set.
    for (u64 offset : needed) {
        d.needed.push_back(String(offset));
    }
    for (const PendingEntry& e : pending) {
        ImportExportEntry& entry = (*e.list)[e.index];
        // The cast keeps the low 32 bits, the string offset, and drops the id stored above them.
        entry.name = String(static_cast<u32>(entry.value));
    }
    if (file_name) {
        d.filename = String(*file_name);
    }
    if (!d.export_modules.empty()) {
        // The last exported module gives the name. Cutting it at 250 characters leaves room for
        // the 5 of ".sprx" within the 255 that are copied.
        const std::string module_name = d.export_modules.back().name.substr(0, 250) + ".sprx";
        std::memset(info.name, 0, sizeof(info.name));
        std::memcpy(info.name, module_name.data(), std::min<std::size_t>(module_name.size(), 255));
    }
    // One bit for each relocation of both tables, rounded up to whole bytes: 9 relocations take 2
    // bytes. All bits start clear.
    relocation_bitmap.assign((RelaCount() + JmpRelCount() + 7) / 8, 0);
    // Has to follow the naming of the entries and precede LoadSymbols, which reads the parsed
    // names by index. The parsed names point into the import and export lists, so those lists must
    // not change afterwards.
    ParseSymbolNames();
    LoadSymbols(export_sym, true);
    LoadSymbols(import_sym, false);
}

namespace {

// Entries by id, the first list before the second and the first entry of an id winning, as
// every lookup of a symbol's library or module field searches them.
using EntryIndex = std::unordered_map<std::string_view, const ImportExportEntry*>;

EntryIndex IndexEntries(const std::vector<ImportExportEntry>& first, const std::vector<ImportExportEntry>& second) {
    EntryIndex index;
    for (const auto* list : {&first, &second}) {
        for (const ImportExportEntry& e : *list) {
            // emplace leaves an id that is already present alone, which makes the first entry win.
            // The key is a view of the entry's own id and the value its address, so an index is
            // valid only while both lists stay unchanged.
            index.emplace(e.enc_id, &e);
        }
    }
    return index;
}

// The entry of `id`; a missing field means the module's first export.
const ImportExportEntry* FindEntry(const EntryIndex& index, const std::vector<ImportExportEntry>& exports,
                                   std::string_view id) {
    if (const auto it = index.find(id); it != index.end()) {
        return it->second;
    }
    if (id.empty() && !exports.empty()) {
        return &exports.front();
    }
    return nullptr;
}

} // namespace

// Splits "nid#library#module" and looks up the two ids, imports before exports. "abc#B#C" looks
// for library B and module C. A plain "abc" has no ids, so both lookups fall back to the first
// export, if there is one. An id that is given but unknown leaves its pointer null.
SymbolName Module::SplitSymbolName(std::string_view text) const {
    const DynamicModuleInfo& d = dynamic_info;
    const auto fields = Common::SplitString(text, '#');
    SymbolName parsed;
    parsed.fields = static_cast<u32>(fields.size());
    parsed.nid = fields.empty() ? std::string() : fields[0];
    if (fields.size() == 2) {
        return parsed; // no lookup is defined for it
    }
    const std::string_view library_id = fields.size() >= 3 ? std::string_view{fields[1]} : std::string_view{};
    const std::string_view module_id = fields.size() >= 3 ? std::string_view{fields[2]} : std::string_view{};
    // Recorded separately because an empty id can still find the first export; ParseSymbolNames
    // refuses a three-field name that has one.
    parsed.empty_id = library_id.empty() || module_id.empty();
    // The indexes are built at the first lookup and kept for the following ones. They are set and
    // reset together, so testing one is enough.
    if (!library_index_) {
        library_index_ = std::make_shared<EntryIndex>(IndexEntries(d.import_libs, d.export_libs));
        module_index_ = std::make_shared<EntryIndex>(IndexEntries(d.import_modules, d.export_modules));
    }
    parsed.library = FindEntry(*library_index_, d.export_libs, library_id);
    parsed.module = FindEntry(*module_index_, d.export_modules, module_id);
    return parsed;
}

void Module::ParseSymbolNames() {
    symbol_names.clear();
    // Indexes from an earlier parse may point into lists that have since changed, so they are
    // dropped and built anew on demand.
    library_index_.reset();
    module_index_.reset();
    const DynamicModuleInfo& d = dynamic_info;
    if (!d.symbol_table || !d.str_table || d.symbol_table_total_size == 0) {
        return;
    }
    const u64 count = SymbolCount();
    symbol_names.reserve(count);
    for (u64 i = 0; i < count; ++i) {
        SymbolName parsed = SplitSymbolName(String(Symbol(i).name));
        // A full name must name a library and a module of this module's lists.
        if (parsed.fields == 3 && (parsed.empty_id || !parsed.library || !parsed.module)) {
            Refuse("Unable to find library and module");
        }
        // Names without three fields are stored too, which keeps a name's position equal to its
        // symbol's index.
        symbol_names.push_back(std::move(parsed));
    }
}

const SymbolName& Module::ParsedSymbolName(u64 index) const {
    if (index >= symbol_names.size()) {
        // Only a module without a symbol or string table has no parsed names; reading the name
        // refuses it as before.
        (void)String(Symbol(index).name);
        Refuse(fmt::format("symbol {} has no name", index));
    }
    return symbol_names[index];
}

// Makes one pass over the symbols for one direction; LoadDynamicInfo calls it once for exports and
// once for imports, each with its own table.
void Module::LoadSymbols(SymbolsResolver& table, bool exports) {
    const DynamicModuleInfo& d = dynamic_info;
    if (!d.symbol_table || !d.str_table || d.symbol_table_total_size == 0) {
        LOG_INFO(Core_Linker, "Symbol table not found!");
        return;
    }
    for (u64 i = 0; i < SymbolCount(); ++i) {
        const SymbolName& parsed = ParsedSymbolName(i);
        // Beyond this test library and module are known to be set, because ParseSymbolNames
        // refused the three-field names that lacked either. They are used below without a null
        // check.
        if (parsed.fields != 3) {
            continue;
        }
        const ElfSymbol sym = Symbol(i);
        // The info byte holds the binding in its upper four bits and the type in its lower four:
        // 0x12 is binding 1, global, and type 2, function.
        const u8 bind = sym.info >> 4;
        const u8 type = sym.info & 0xF;
        // A nonzero value means that this module defines the symbol, so it belongs to the exports;
        // zero makes it an import. Symbols of the other direction, local ones and those of other
        // types are skipped.
        if ((bind != STB_GLOBAL && bind != STB_WEAK) || (type != STT_OBJECT && type != STT_FUNC) ||
            ((sym.value != 0) != exports)) {
            continue;
        }
        SymbolRecord record;
        record.nid = parsed.nid;
        const auto readable = NidNameTable::Lookup(parsed.nid);
        // A nid without a known readable name is still recorded, under the placeholder "UNK"; its
        // nid field continues to identify it.
        record.name = readable ? std::string(*readable) : std::string("UNK");
        record.library = parsed.library->name;
        record.library_version = parsed.library->Version();
        record.module = parsed.module->name;
        record.type = type == STT_OBJECT ? SymbolType::Object : SymbolType::Function;
        // An export's value is relative to the module, so base_virtual_addr must be set before the
        // tables are loaded. Imports are entered with address 0.
        table.AddSymbolRecord(record, exports ? base_virtual_addr + sym.value : 0);
    }
}

} // namespace Core
