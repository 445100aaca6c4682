#pragma once
// Reader of module files: the platform's SELF container or a plain ELF64, segments stored plain.
#include <filesystem>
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
    std::vector<elf_program_header> phdrs_;
    std::vector<elf_section_header> shdrs_;
};

// A range of host memory an indirect pointer may be read from.
struct PointerBounds {
    u64 start;
    u64 end;
};

// Decodes one exception-header pointer at `cursor` and advances it. An indirect pointer is read
// only inside `bounds` when they are given; unsupported encodings are fatal.
u64 getEncodedP(const u8*& cursor, u8 encoding, u64 datarel_base, const PointerBounds* bounds = nullptr);

} // namespace Core::Loader
