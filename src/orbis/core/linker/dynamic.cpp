// The module's dynamic table and its symbol tables. Every address, size, index and offset these
// tables give comes from the file and is checked against the copy it points into.
#include <cstring>

#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/nid_name_table.h"

namespace Core {

using namespace Loader;

namespace {

struct PendingEntry {
    std::vector<ImportExportEntry>* list;
    std::size_t index;
};

} // namespace

u64 Module::SymbolCount() const {
    return dynamic_info.symbol_table ? dynamic_info.symbol_table_total_size / sizeof(ElfSymbol) : 0;
}

ElfSymbol Module::Symbol(u64 index) const {
    if (index >= SymbolCount()) {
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
    if (!table || offset >= size || std::memchr(table + offset, 0, size - offset) == nullptr) {
        Refuse(fmt::format("string offset {:#x} past the string table", offset));
    }
    return dynamic_info.str_table + offset;
}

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
        list.push_back({"", value, EncodeId(static_cast<u16>(value >> 48))});
        pending.push_back({&list, list.size() - 1});
    };
    for (u64 at = 0; at + 16 <= m_dynamic.size(); at += 16) {
        s64 tag;
        u64 value;
        std::memcpy(&tag, m_dynamic.data() + at, 8);
        std::memcpy(&value, m_dynamic.data() + at + 8, 8);
        if (tag == 0) {
            break;
        }
        switch (tag) {
        case 1:
            if (has_str) {
                needed.push_back(value);
            } else {
                LOG_ERROR(Core_Linker, "DT_NEEDED str table is not loaded should check!");
            }
            break;
        case 12: d.init_virtual_addr = value; d.has_init = true; break;
        case 13: d.fini_virtual_addr = value; break;
        case 21: d.debug = value; break;
        case 22: d.textrel = value; break;
        case 25: d.init_array_virtual_addr = value; break;
        case 26: d.fini_array_virtual_addr = value; break;
        case 27: d.init_array_size = value; break;
        case 28: d.fini_array_size = value; break;
        case 32: d.preinit_array_virtual_addr = value; break;
        case 33: d.preinit_array_size = value; break;
        case 30:
            d.flags = value;
            if (value != 4) {
                LOG_WARNING(Core_Linker, "DT_FLAGS is NOT 0x04 should check!");
            }
            break;
        case 0x61000007:
            LOG_INFO(Core_Linker, "DT_SCE_FINGERPRINT value = {:#018x}", value);
            std::memcpy(info.fingerprint, &value, 8);
            break;
        case 0x61000009: file_name = value; break;
        case 0x6100000D: append(d.export_modules, value); break;
        case 0x6100000F: append(d.import_modules, value); break;
        case 0x61000011: LOG_INFO(Core_Linker, "unsupported DT_SCE_MODULE_ATTR value = ..........: {:#018x}", value); break;
        case 0x61000013: append(d.export_libs, value); break;
        case 0x61000015: append(d.import_libs, value); break;
        case 0x61000019: LOG_INFO(Core_Linker, "unsupported DT_SCE_IMPORT_LIB_ATTR value = ......: {:#018x}", value); break;
        case 0x61000025: hash_off = value; has_hash = true; break;
        case 0x61000029: jmp_off = value; has_jmp = true; break;
        case 0x6100002F: rela_off = value; has_rela = true; break;
        case 0x61000035: str_off = value; has_str = true; break;
        case 0x61000039: sym_off = value; has_sym = true; break;
        case 0x6100002B:
            d.jmp_relocation_type = value;
            if (value != 7) {
                LOG_WARNING(Core_Linker, "DT_SCE_PLTREL is NOT DT_RELA should check!");
            }
            break;
        case 0x61000033:
            d.relocation_table_entries_size = value;
            if (value != 24) {
                LOG_WARNING(Core_Linker, "DT_SCE_RELAENT is NOT 0x18 should check!");
            }
            break;
        case 0x6100003B:
            d.symbol_table_entries_size = value;
            if (value != 24) {
                LOG_WARNING(Core_Linker, "DT_SCE_SYMENT is NOT 0x18 should check!");
            }
            break;
        case 0x61000027: d.pltgot_virtual_addr = value; break;
        case 0x6100002D: d.jmp_relocation_table_size = value; break;
        case 0x61000031: d.relocation_table_size = value; break;
        case 0x61000037: d.str_table_size = value; break;
        case 0x6100003D: d.hash_table_size = value; break;
        case 0x6100003F: d.symbol_table_total_size = value; break;
        default: LOG_INFO(Core_Linker, "unsupported dynamic tag ..........: {:#018x}", tag); break;
        }
    }
    // Each table must lie inside the dynamic library data it points into.
    auto locate = [&](bool present, u64 offset, u64 size, const char* what) -> const u8* {
        if (!present) {
            return nullptr;
        }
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
    if (!d.jmp_relocation_table) {
        d.jmp_relocation_table_size = 0;
    }
    if (!d.relocation_table) {
        d.relocation_table_size = 0;
    }
    for (u64 offset : needed) {
        d.needed.push_back(String(offset));
    }
    for (const PendingEntry& e : pending) {
        ImportExportEntry& entry = (*e.list)[e.index];
        entry.name = String(static_cast<u32>(entry.value));
    }
    if (file_name) {
        d.filename = String(*file_name);
    }
    if (!d.export_modules.empty()) {
        const std::string module_name = d.export_modules.back().name.substr(0, 250) + ".sprx";
        std::memset(info.name, 0, sizeof(info.name));
        std::memcpy(info.name, module_name.data(), std::min<std::size_t>(module_name.size(), 255));
    }
    relocation_bitmap.assign((d.relocation_table_size / 24 + d.jmp_relocation_table_size / 24 + 7) / 8, 0);
    LoadSymbols(export_sym, true);
    LoadSymbols(import_sym, false);
}

void Module::LoadSymbols(SymbolsResolver& table, bool exports) {
    const DynamicModuleInfo& d = dynamic_info;
    if (!d.symbol_table || !d.str_table || d.symbol_table_total_size == 0) {
        LOG_INFO(Core_Linker, "Symbol table not found!");
        return;
    }
    auto find = [](const std::vector<ImportExportEntry>& first, const std::vector<ImportExportEntry>& second,
                   const std::string& id) -> const ImportExportEntry* {
        for (const auto& e : first) {
            if (e.enc_id == id) {
                return &e;
            }
        }
        for (const auto& e : second) {
            if (e.enc_id == id) {
                return &e;
            }
        }
        return nullptr;
    };
    for (u64 i = 0; i < SymbolCount(); ++i) {
        const ElfSymbol sym = Symbol(i);
        const auto parts = Common::SplitString(String(sym.name), '#');
        if (parts.size() != 3) {
            continue;
        }
        const ImportExportEntry* library = find(d.import_libs, d.export_libs, parts[1]);
        const ImportExportEntry* module = find(d.import_modules, d.export_modules, parts[2]);
        if (!library || !module) {
            Refuse("Unable to find library and module");
        }
        const u8 bind = sym.info >> 4;
        const u8 type = sym.info & 0xF;
        if ((bind != 1 && bind != 2) || (type != 1 && type != 2) || ((sym.value != 0) != exports)) {
            continue;
        }
        SymbolRecord record;
        record.nid = parts[0];
        const auto readable = NidNameTable::Lookup(parts[0]);
        record.name = readable ? std::string(*readable) : std::string("UNK");
        record.library = library->name;
        record.library_version = library->Version();
        record.module = module->name;
        record.type = type == 1 ? SymbolType::Object : SymbolType::Function;
        table.AddSymbolRecord(record, exports ? base_virtual_addr + sym.value : 0);
    }
}

} // namespace Core
