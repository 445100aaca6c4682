#pragma once
// One loaded guest module: its image in guest memory, host copies of its dynamic segments, the
// tables its dynamic section names, and its export and import symbols.
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orbis/common/types.h"
#include "orbis/core/loader/elf.h"
#include "orbis/core/loader/symbols_resolver.h"

namespace Core {

class MemoryManager;

struct ImportExportEntry {
    std::string name;
    u64 value = 0;
    std::string enc_id;

    u16 Version() const { return static_cast<u16>(value >> 32); }
    u16 Id() const { return static_cast<u16>(value >> 48); }
};

// A symbol's "NID#library#module" name, split once when the module's symbols are loaded.
struct SymbolName {
    std::string nid; // the first field; empty for an empty name
    u32 fields = 0;  // '#'-separated fields (a trailing empty one is not counted)
    bool empty_id = false;
    // Found by id among the imports, then the exports; a missing field (a one-field name) means
    // the module's first export. Null when nothing has the id or the name has two fields.
    const ImportExportEntry* library = nullptr;
    const ImportExportEntry* module = nullptr;
};

struct DynamicModuleInfo {
    const u8* hash_table = nullptr;
    u64 hash_table_size = 0;
    const char* str_table = nullptr;
    u64 str_table_size = 0;
    const u8* symbol_table = nullptr;
    u64 symbol_table_total_size = 0;
    u64 symbol_table_entries_size = 0;
    u64 init_virtual_addr = 0;
    u64 fini_virtual_addr = 0;
    u64 pltgot_virtual_addr = 0;
    u64 init_array_virtual_addr = 0;
    u64 fini_array_virtual_addr = 0;
    u64 preinit_array_virtual_addr = 0;
    u64 init_array_size = 0;
    u64 fini_array_size = 0;
    u64 preinit_array_size = 0;
    const u8* jmp_relocation_table = nullptr;
    u64 jmp_relocation_table_size = 0;
    u64 jmp_relocation_type = 0;
    const u8* relocation_table = nullptr;
    u64 relocation_table_size = 0;
    u64 relocation_table_entries_size = 0;
    u64 debug = 0;
    u64 textrel = 0;
    u64 flags = 0;
    std::vector<const char*> needed;
    std::vector<ImportExportEntry> import_modules;
    std::vector<ImportExportEntry> export_modules;
    std::vector<ImportExportEntry> import_libs;
    std::vector<ImportExportEntry> export_libs;
    std::string filename;
    bool has_init = false;
};

struct GuestModuleSegment {
    u64 address;
    u32 size;
    u32 prot;
};

struct GuestModuleInfo {
    u64 size = sizeof(GuestModuleInfo);
    char name[256] = {};
    GuestModuleSegment segments[4] = {};
    u32 segment_count = 0;
    u8 fingerprint[20] = {};
};
static_assert(sizeof(GuestModuleInfo) == 352);

struct Relocation {
    u64 offset;
    u64 info;
    s64 addend;
};
static_assert(sizeof(Relocation) == 24);

struct ElfSymbol {
    u32 name;
    u8 info;
    u8 other;
    u16 shndx;
    u64 value;
    u64 size;
};
static_assert(sizeof(ElfSymbol) == 24);

// Base address hints by module kind.
constexpr u64 kExecutableBase = 0x400000;
constexpr u64 kSystemModuleBase = 0x800000000;
constexpr u64 kModuleBase = 0x80000000;

// What the linker needs from start-up's settings.
struct LinkerConfig {
    // Modules loaded from inside this folder are system libraries; empty names none.
    std::filesystem::path sys_modules_folder;
};
void SetLinkerConfig(const LinkerConfig& config);
LinkerConfig GetLinkerConfig();

// Thrown when a module's headers or tables contradict themselves or point outside what was
// mapped: the load fails with the message and its caller reports it.
struct ModuleRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Module {
public:
    Module(MemoryManager* memory, const std::filesystem::path& file, u32 module_index);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Reads, maps, patches and indexes the module. A file that is no acceptable module leaves
    // `loaded` false; a module whose headers or tables are damaged throws ModuleRefused.
    void LoadModuleToMemory(std::unique_ptr<FileSys::IFile> file, u32& tls_counter);
    bool IsSystemLib() const;
    s32 Start(u64 args, const void* argp, u64 param);
    u64 FindExportByName(std::string_view name) const;
    // Walks host copies of a dynamic segment and its dynamic library data as loading does (for
    // checks of the tables without guest memory).
    void LoadDynamicTablesForTest(std::vector<u8> dynamic, std::vector<u8> dynamic_data);
    // Fills a symbol table from the module's symbols: exports (value not 0) or imports.
    void LoadSymbols(Loader::SymbolsResolver& table, bool exports);
    // The split name of symbol `index`; refuses the module when it has no symbol names.
    const SymbolName& ParsedSymbolName(u64 index) const;
    // Splits a name against this module's library and module lists.
    SymbolName SplitSymbolName(std::string_view text) const;

    // The symbol with this index (checked against the table). Tables in the file need not be
    // aligned, so entries are read as copies.
    ElfSymbol Symbol(u64 index) const;
    u64 SymbolCount() const;
    // The zero-terminated string at `offset` of the string table (checked).
    const char* String(u64 offset) const;
    // Whether [address, address + size) lies inside the image.
    bool ContainsRange(u64 address, u64 size) const;
    // Whether [address, address + size) lies inside one mapped segment of the image (the rest of
    // the image is only reserved and faults on access).
    bool IsMapped(u64 address, u64 size) const;

    u64 RelaCount() const { return dynamic_info.relocation_table_size / sizeof(Relocation); }
    u64 JmpRelCount() const { return dynamic_info.jmp_relocation_table_size / sizeof(Relocation); }
    // Entry `index` (below RelaCount() or JmpRelCount()) of the relocation or PLT relocation table.
    Relocation RelaAt(u64 index) const { return ReadEntry<Relocation>(dynamic_info.relocation_table, index); }
    Relocation JmpRelAt(u64 index) const { return ReadEntry<Relocation>(dynamic_info.jmp_relocation_table, index); }
    bool IsRelocationApplied(u64 bit) const { return (relocation_bitmap[bit / 8] >> (bit % 8)) & 1; }
    void MarkRelocationApplied(u64 bit) { relocation_bitmap[bit / 8] |= static_cast<u8>(1u << (bit % 8)); }

    MemoryManager* memory;
    std::filesystem::path file;
    std::string name;
    Loader::Elf elf;
    u32 module_index;
    bool started = false;
    s32 start_result = 0;
    std::recursive_mutex mutex;
    bool loaded = false;
    // The image is [base_virtual_addr + image_low, base_virtual_addr + aligned_base_size): every
    // linked address is placed at base_virtual_addr plus itself. Only a fixed-address executable
    // has an image_low (its lowest linked address) and a base_virtual_addr of 0.
    u64 aligned_base_size = 0;
    u64 base_virtual_addr = 0;
    u64 image_low = 0;
    u64 proc_param_virtual_addr = 0;
    // Offsets into the image (linked addresses), like the program header gives them.
    u64 eh_frame_hdr_addr = 0;
    u64 eh_frame_addr = 0;
    u32 eh_frame_hdr_size = 0;
    u32 eh_frame_size = 0;
    DynamicModuleInfo dynamic_info;
    std::vector<u8> m_dynamic;
    std::vector<u8> m_dynamic_data;
    Loader::SymbolsResolver export_sym;
    Loader::SymbolsResolver import_sym;
    u32 tls_align = 0;
    u32 tls_size = 0; // the memory size rounded to tls_align
    u32 tls_offset = 0;
    u32 tls_module_index = 0;
    u64 tls_image_virtual_addr = 0;
    u32 tls_init_size = 0;
    GuestModuleInfo info;
    std::vector<u8> relocation_bitmap;
    std::vector<u64> function_starts;
    std::vector<std::pair<u64, u64>> mapped_segments; // {address, size} of every mapped segment
    std::vector<SymbolName> symbol_names;             // by symbol index
    // The segments' p_flags, in mapped_segments' order.
    std::vector<u32> mapped_flags;
    // Set once the segments have their own protections (SealSegments).
    bool sealed = false;

    // Gives each segment its own protection, taken back from the loader and the start-up
    // patches: code and read-only data stop taking stores (the guest's fault), and the runtime's
    // later writers open the pages they write. Called once the module is linked; later calls do
    // nothing.
    void SealSegments();

private:
    template <typename T>
    static T ReadEntry(const u8* table, u64 index) {
        T entry;
        std::memcpy(&entry, table + index * sizeof(T), sizeof(T));
        return entry;
    }
    void AddGuestSegment(u64 address, u32 size, u32 prot);
    void ReadExceptionFrameHeader(const Loader::elf_program_header& p, bool patch_mode);
    void ReadTls(const Loader::elf_program_header& p, u32& tls_counter);
    void LoadDynamicInfo();
    void ParseSymbolNames();
    // Library and module entries by id, built on the first split.
    using EntryIndex = std::unordered_map<std::string_view, const ImportExportEntry*>;
    mutable std::shared_ptr<EntryIndex> library_index_;
    mutable std::shared_ptr<EntryIndex> module_index_;
public:
    // Throws ModuleRefused naming the module and the fault.
    [[noreturn]] void Refuse(std::string_view why) const;
};

} // namespace Core
