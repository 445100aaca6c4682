#pragma once
// Reader of module files: the platform's SELF container or a plain ELF64, segments stored plain.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Core::FileSys {
class IFile;
}

namespace Core::Loader {

constexpr u32 kSelfMagic = 0x1D3D154F;
constexpr u16 ET_SCE_EXEC = 0xFE00;
constexpr u16 ET_SCE_STUBLIB = 0xFE0C;
constexpr u16 ET_SCE_DYNEXEC = 0xFE10;
constexpr u16 ET_SCE_DYNAMIC = 0xFE18;

enum ProgramType : u32 {
    PT_NULL = 0,
    PT_LOAD = 1,
    PT_DYNAMIC = 2,
    PT_INTERP = 3,
    PT_NOTE = 4,
    PT_SHLIB = 5,
    PT_PHDR = 6,
    PT_TLS = 7,
    PT_NUM = 8,
    PT_SCE_RELA = 0x60000000,
    PT_SCE_DYNLIBDATA = 0x61000000,
    PT_SCE_PROCPARAM = 0x61000001,
    PT_SCE_MODULE_PARAM = 0x61000002,
    PT_SCE_RELRO = 0x61000010,
    PT_GNU_EH_FRAME = 0x6474E550,
    PT_GNU_STACK = 0x6474E551,
    PT_GNU_RELRO = 0x6474E552,
    PT_SCE_COMMENT = 0x6FFFFF00,
    PT_SCE_LIBVERSION = 0x6FFFFF01,
};

// Dynamic table tags the loader reads: the standard ones and the platform's own.
enum DynamicTag : s64 {
    DT_NULL = 0,
    DT_NEEDED = 1,
    DT_INIT = 12,
    DT_FINI = 13,
    DT_DEBUG = 21,
    DT_TEXTREL = 22,
    DT_INIT_ARRAY = 25,
    DT_FINI_ARRAY = 26,
    DT_INIT_ARRAYSZ = 27,
    DT_FINI_ARRAYSZ = 28,
    DT_FLAGS = 30,
    DT_PREINIT_ARRAY = 32,
    DT_PREINIT_ARRAYSZ = 33,
    DT_SCE_FINGERPRINT = 0x61000007,
    DT_SCE_FILENAME = 0x61000009,
    DT_SCE_MODULE_INFO = 0x6100000D,
    DT_SCE_NEEDED_MODULE = 0x6100000F,
    DT_SCE_MODULE_ATTR = 0x61000011,
    DT_SCE_EXPORT_LIB = 0x61000013,
    DT_SCE_IMPORT_LIB = 0x61000015,
    DT_SCE_IMPORT_LIB_ATTR = 0x61000019,
    DT_SCE_HASH = 0x61000025,
    DT_SCE_PLTGOT = 0x61000027,
    DT_SCE_JMPREL = 0x61000029,
    DT_SCE_PLTREL = 0x6100002B,
    DT_SCE_PLTRELSZ = 0x6100002D,
    DT_SCE_RELA = 0x6100002F,
    DT_SCE_RELASZ = 0x61000031,
    DT_SCE_RELAENT = 0x61000033,
    DT_SCE_STRTAB = 0x61000035,
    DT_SCE_STRSZ = 0x61000037,
    DT_SCE_SYMTAB = 0x61000039,
    DT_SCE_SYMENT = 0x6100003B,
    DT_SCE_HASHSZ = 0x6100003D,
    DT_SCE_SYMTABSZ = 0x6100003F,
};

// The value DT_SCE_PLTREL holds for RELA-style PLT relocations, and the entry sizes the tables use.
constexpr u64 kDtRela = 7;
constexpr u64 kRelaEntrySize = 24;
constexpr u64 kSymbolEntrySize = 24;
constexpr u64 kDfTextrel = 0x4; // the DT_FLAGS value every platform module carries

// x86-64 relocation types the linker applies.
enum RelocationType : u32 {
    R_X86_64_NONE = 0,
    R_X86_64_64 = 1,
    R_X86_64_GLOB_DAT = 6,
    R_X86_64_JUMP_SLOT = 7,
    R_X86_64_RELATIVE = 8,
    R_X86_64_DTPMOD64 = 16,
};

// Symbol types (low nibble of st_info) and bindings (high nibble).
enum SymbolTypeCode : u8 {
    STT_NOTYPE = 0,
    STT_OBJECT = 1,
    STT_FUNC = 2,
};
enum SymbolBinding : u8 {
    STB_LOCAL = 0,
    STB_GLOBAL = 1,
    STB_WEAK = 2,
};

// The name log lines print for a program header type.
std::string_view ProgramTypeName(u32 type);

struct self_header {
    u32 magic;
    u8 version;
    u8 mode;
    u8 endian;
    u8 attributes;
    u8 category;
    u8 program_type;
    u16 padding1;
    u16 header_size;
    u16 meta_size;
    u32 file_size;
    u32 padding2;
    u16 segment_count;
    u16 unknown1A;
    u32 padding3;
};
static_assert(sizeof(self_header) == 32);

struct self_segment_header {
    u64 flags;
    u64 file_offset;
    u64 file_size;
    u64 memory_size;

    bool IsBlocked() const { return (flags & 0x800) != 0; }
    u32 PhdrIndex() const { return static_cast<u32>(flags) >> 20; }
};
static_assert(sizeof(self_segment_header) == 32);

struct elf_header {
    u8 e_ident[16];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u64 e_entry;
    u64 e_phoff;
    u64 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(elf_header) == 64);

struct elf_program_header {
    u32 p_type;
    u32 p_flags;
    u64 p_offset;
    u64 p_vaddr;
    u64 p_paddr;
    u64 p_filesz;
    u64 p_memsz;
    u64 p_align;
};
static_assert(sizeof(elf_program_header) == 56);

struct elf_section_header {
    u32 sh_name;
    u32 sh_type;
    u64 sh_flags;
    u64 sh_addr;
    u64 sh_offset;
    u64 sh_size;
    u32 sh_link;
    u32 sh_info;
    u64 sh_addralign;
    u64 sh_entsize;
};
static_assert(sizeof(elf_section_header) == 64);

class Elf {
public:
    Elf();
    ~Elf();
    Elf(const Elf&) = delete;
    Elf& operator=(const Elf&) = delete;

    // Opens the host file for reading; a file that does not open leaves the reader without one.
    void Open(const std::filesystem::path& path);
    // Takes the file over and reads every header.
    void OpenFile(std::unique_ptr<FileSys::IFile> file);

    bool IsSelf() const;
    bool IsElfFile() const;

    // Where the bytes at ELF file offset `segment_offset` are stored in the file; nothing when no
    // SELF segment holds them.
    std::optional<u64> FindSegmentSource(u64 segment_offset) const;
    // Copies `size` bytes of the segment at ELF file offset `segment_offset` to `dest`. Returns the
    // count copied: short when the file ends first, 0 after a logged seek failure.
    u64 LoadSegment(u64 dest, u64 segment_offset, u64 size);
    // Whether all `size` bytes at ELF file offset `segment_offset` are stored in the file, so
    // that a buffer for them may be sized before reading.
    bool IsStored(u64 segment_offset, u64 size) const;

    bool IsSelfFile() const { return is_self_; }
    const self_header& GetSelfHeader() const { return self_; }
    const std::vector<self_segment_header>& GetSegmentHeaders() const { return self_segments_; }
    const elf_header& GetElfHeader() const { return elf_; }
    const std::vector<elf_program_header>& GetProgramHeaders() const { return phdrs_; }
    const std::vector<elf_section_header>& GetSectionHeaders() const { return shdrs_; }
    FileSys::IFile* File() const { return file_.get(); }

    // The 32-bit field at offset 16 of the last process-parameter segment (at most its first 96
    // bytes are read); 0 without one.
    u32 CompiledSdkVersion();

private:
    std::unique_ptr<FileSys::IFile> file_;
    bool is_self_ = false;
    self_header self_{};
    std::vector<self_segment_header> self_segments_;
    elf_header elf_{};
    u64 elf_start_ = 0;
    u64 file_size_ = 0;
    std::vector<elf_program_header> phdrs_;
    std::vector<elf_section_header> shdrs_;
};

// Whether `size` bytes at a host address may be read; an indirect pointer is read only then.
using PointerReadable = std::function<bool(u64 address, u64 size)>;

// Decodes one exception-header pointer in [cursor, end) and advances past it. Nothing (and the
// cursor unmoved) when the field runs past `end`, the encoding is unsupported, or an indirect
// pointer lands where `readable` (empty: nowhere) does not allow.
std::optional<u64> getEncodedP(const u8*& cursor, const u8* end, u8 encoding, u64 datarel_base,
                               const PointerReadable& readable = {});

} // namespace Core::Loader
