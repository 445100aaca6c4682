#pragma once
// Builds platform module files for tests: a plain ELF64 or the same wrapped in a SELF container,
// with loadable segments, the dynamic table and the dynamic library data (string, symbol, hash
// and relocation tables), imports and exports named "NID#library#module", TLS and process
// parameters. Everything not given is left out, so hostile variants are one field away.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

struct ModuleSegment {
    std::uint32_t type = 1;  // PT_LOAD
    std::uint32_t flags = 5; // p_flags: execute 1, write 2, read 4
    std::uint64_t vaddr = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t memsz = 0; // 0: the size of `bytes`
    std::uint64_t align = 0x4000;
};

struct ModuleImport {
    std::string nid;
    std::string library = "libkernel";
    std::string module = "libkernel";
    std::uint8_t type = 2;     // STT_FUNC (1 object, 0 notype)
    std::uint64_t slot = 0;    // guest offset the relocation writes
    bool plt = true;           // JUMP_SLOT in the PLT relocations, else GLOB_DAT in RELA
    std::int64_t addend = 0;
    std::uint16_t library_version = 1;
};

struct ModuleExport {
    std::string nid;
    std::string library; // empty: the module's own library
    std::uint8_t type = 2;
    std::uint8_t bind = 1; // STB_GLOBAL
    std::uint64_t value = 0;
};

struct ModuleRelocation {
    std::uint64_t offset = 0;
    std::uint32_t type = 8; // R_X86_64_RELATIVE
    std::uint32_t symbol = 0;
    std::int64_t addend = 0;
    bool plt = false;
};

// A raw symbol-table entry, for names and bindings the helpers above do not make.
struct ModuleRawSymbol {
    std::string name;
    std::uint8_t info = 0x12;
    std::uint64_t value = 0;
};

struct ModuleTls {
    std::vector<std::uint8_t> image; // initialised part
    std::uint64_t memsz = 0;         // 0: the image's size
    std::uint64_t align = 8;
};

struct ModuleSpec {
    std::uint16_t e_type = 0xFE10; // ET_SCE_DYNEXEC
    std::uint64_t entry = 0;
    std::string module_name = "test";
    std::string library_name = "test";
    std::vector<ModuleSegment> segments;
    std::vector<ModuleImport> imports;
    std::vector<ModuleExport> exports;
    std::vector<ModuleRelocation> relocations;
    std::vector<ModuleRawSymbol> raw_symbols;
    std::optional<ModuleTls> tls;                            // in its own read-only segment
    std::optional<std::vector<std::uint8_t>> process_params; // likewise
    std::optional<std::uint64_t> init;
    std::optional<std::uint64_t> fini;
    std::optional<std::uint64_t> fingerprint;
    std::vector<std::string> needed;
    std::vector<std::pair<std::int64_t, std::uint64_t>> extra_dynamic; // before DT_NULL
    bool with_dynamic = true;
    // Applied to the finished plain ELF before a SELF wraps it.
    std::function<void(std::vector<std::uint8_t>&)> patch;
};

struct BuiltModule {
    std::vector<std::uint8_t> bytes;
    std::uint64_t elf_offset = 0;       // where the ELF header starts in `bytes`
    std::uint64_t dynlib_offset = 0;    // file offset of the dynamic library data (ELF view)
    std::uint64_t strtab_offset = 0;    // offsets inside the dynamic library data
    std::uint64_t symtab_offset = 0;
    std::uint64_t rela_offset = 0;
    std::uint64_t jmprel_offset = 0;
    std::uint64_t dynamic_offset = 0;   // file offset of the dynamic table (ELF view)
    std::uint32_t first_import_symbol = 1; // symbol index of imports[0]; exports follow imports
    std::uint64_t next_free_vaddr = 0;  // first page behind the image
};

BuiltModule BuildElf(const ModuleSpec& spec);
// The same ELF inside a SELF: blocked SELF segments for the loadable and dynamic library data
// segments, plus one unblocked segment to be ignored.
BuiltModule BuildSelf(const ModuleSpec& spec);

// Module and library ids as symbol names write them.
std::string EncodeModuleId(std::uint16_t id);

} // namespace TestSupport
