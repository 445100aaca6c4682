/*
 * Reads ELF modules, either bare or wrapped in a SELF container, and decodes the pointers of
 * exception-frame headers. OpenFile comes first, because it fills the header tables and the file
 * size that the other lookups use. Callers of IsStored and LoadSegment pass offsets as the ELF
 * program headers give them; for a SELF these are translated through its segment table to where
 * the bytes really lie. IsStored answers from the tables alone, so a caller can ask it before
 * allocating or mapping, and LoadSegment then does the copy. getEncodedP stands apart and works on
 * bytes already in memory.
 */
#include "orbis/core/loader/elf.h"

#include <cstring>
#include <limits>

#include "orbis/common/log.h"
#include "orbis/core/file_sys/file.h"
#include "orbis/core/file_sys/host_backend.h"

namespace Core::Loader {

namespace {

constexpr u64 kMaxSeek = static_cast<u64>(std::numeric_limits<s64>::max());

// Seek takes a signed offset, so one above kMaxSeek would turn negative and is refused instead. A
// missing or closed file also gives false.
bool SeekTo(FileSys::IFile* file, u64 offset) {
    return file && file->IsOpen() && offset <= kMaxSeek && file->Seek(static_cast<s64>(offset), 0);
}

// Reads up to `size` bytes; returns the count that arrived (0 on a host error).
u64 ReadInto(FileSys::IFile* file, void* dest, u64 size) {
    const s64 n = file->ReadRaw(dest, size);
    return n > 0 ? static_cast<u64>(n) : 0;
}

} // namespace

std::string_view ProgramTypeName(u32 type) {
    switch (type) {
    case PT_NULL: return "Null";
    case PT_LOAD: return "Loadable";
    case PT_DYNAMIC: return "Dynamic";
    case PT_INTERP: return "Interpreter Path";
    case PT_NOTE: return "Note";
    case PT_SHLIB: return "Section Header Library";
    case PT_PHDR: return "Program Header";
    case PT_TLS: return "Thread-Local Storage";
    case PT_NUM: return "Defined Sections Number";
    case PT_SCE_RELA: return "SCE Relative";
    case PT_SCE_DYNLIBDATA: return "SCE Dynamic Library Data";
    case PT_SCE_PROCPARAM: return "SCE Processor Parameters";
    case PT_SCE_MODULE_PARAM: return "SCE Module Parameters";
    case PT_SCE_RELRO: return "SCE Read-Only After Relocation";
    case PT_GNU_EH_FRAME: return "GNU Entry Header Frame";
    case PT_GNU_STACK: return "GNU Stack (executability)";
    case PT_GNU_RELRO: return "GNU Read-Only After Relocation";
    case PT_SCE_COMMENT: return "SCE Comment";
    case PT_SCE_LIBVERSION: return "SCE Library Version";
    default: return "Unknown Section";
    }
}

Elf::Elf() = default;
Elf::~Elf() {
    self_segments_.clear();
    phdrs_.clear();
    shdrs_.clear();
    file_.reset();
}

void Elf::Open(const std::filesystem::path& path) {
    auto file = std::make_unique<FileSys::HostFile>(path, FileSys::OpenMode::Read);
    if (!file->IsOpen()) {
        file_.reset();
        return;
    }
    OpenFile(std::move(file));
}

// Has no result of its own: callers ask IsElfFile afterwards. The reads depend on the file
// position each one leaves behind, so their order matters.
void Elf::OpenFile(std::unique_ptr<FileSys::IFile> file) {
    file_ = std::move(file);
    if (!file_ || !file_->IsOpen()) {
        return;
    }
    file_size_ = file_->Size();
    if (ReadInto(file_.get(), &self_, sizeof(self_)) < sizeof(self_)) {
        self_ = {};
        LOG_ERROR(Loader, "Unable to read self header!");
        return;
    }
    is_self_ = IsSelf();
    if (is_self_) {
        // The segment table directly follows the SELF header and the ELF header directly follows
        // the table, so neither needs a seek.
        self_segments_.resize(self_.segment_count);
        if (self_.segment_count != 0) {
            ReadInto(file_.get(), self_segments_.data(), self_segments_.size() * sizeof(self_segment_header));
        }
    } else {
        // The bytes just read as a SELF header were the start of a bare ELF, so reading goes back
        // to 0.
        file_->Seek(0, 0);
    }
    const s64 at = file_->Tell();
    elf_start_ = at > 0 ? static_cast<u64>(at) : 0;
    ReadInto(file_.get(), &elf_, sizeof(elf_));
    if (!IsElfFile()) {
        return;
    }
    // e_phoff and e_shoff count from the ELF header, which in a SELF sits behind its tables.
    if (elf_.e_phnum != 0) {
        phdrs_.resize(elf_.e_phnum);
        const u64 offset = elf_start_ + elf_.e_phoff;
        // A sum smaller than elf_start_ means that the addition wrapped around.
        if (offset < elf_start_ || !SeekTo(file_.get(), offset)) {
            LOG_CRITICAL(Loader, "Failed to seek to header tables");
        } else {
            ReadInto(file_.get(), phdrs_.data(), phdrs_.size() * sizeof(elf_program_header));
        }
    }
    if (elf_.e_shnum != 0) {
        shdrs_.resize(elf_.e_shnum);
        const u64 offset = elf_start_ + elf_.e_shoff;
        if (offset < elf_start_ || !SeekTo(file_.get(), offset)) {
            LOG_CRITICAL(Loader, "Failed to seek to header tables");
        } else {
            ReadInto(file_.get(), shdrs_.data(), shdrs_.size() * sizeof(elf_section_header));
        }
    }
}

bool Elf::IsSelf() const {
    if (self_.magic != kSelfMagic) {
        LOG_INFO(Loader, "Not a SELF file. Magic mismatch current = {:#x} expected = {:#x}", self_.magic, kSelfMagic);
        return false;
    }
    // Compares four bytes, from `version` on, in one go. On a little-endian host 0x12010100 stands
    // for the bytes 00 01 01 12.
    u32 ident;
    std::memcpy(&ident, &self_.version, sizeof(ident));
    if (ident != 0x12010100 || self_.category != 1 || self_.program_type != 1) {
        LOG_INFO(Loader, "Unknown SELF file");
        return false;
    }
    return true;
}

// Accepts 64-bit little-endian x86-64 files with the FreeBSD ABI number and one of three module
// types. Mismatches are logged as information, since being some other kind of file is a normal
// answer here.
bool Elf::IsElfFile() const {
    const u8* id = elf_.e_ident;
    if (id[0] != 0x7F || id[1] != 'E' || id[2] != 'L' || id[3] != 'F') {
        LOG_INFO(Loader, "Not an ELF file magic is wrong!");
        return false;
    }
    if (id[4] != 2) {
        LOG_INFO(Loader, "e_ident[EI_CLASS] expected 0x02 is ({:#x})", id[4]);
        return false;
    }
    if (id[5] != 1) {
        LOG_INFO(Loader, "e_ident[EI_DATA] expected 0x01 is ({:#x})", id[5]);
        return false;
    }
    if (id[6] != 1) {
        LOG_INFO(Loader, "e_ident[EI_VERSION] expected 0x01 is ({:#x})", id[6]);
        return false;
    }
    if (id[7] != 9) {
        LOG_INFO(Loader, "e_ident[EI_OSABI] expected 0x09 is ({:#x})", id[7]);
        return false;
    }
    if (id[8] != 0) {
        LOG_INFO(Loader, "e_ident[EI_ABIVERSION] expected 0x00 is ({:#x})", id[8]);
        return false;
    }
    if (elf_.e_type != ET_SCE_EXEC && elf_.e_type != ET_SCE_DYNEXEC && elf_.e_type != ET_SCE_DYNAMIC) {
        LOG_INFO(Loader, "e_type expected 0xFE10 OR 0xFE18 OR 0xfe00 is ({:#x})", elf_.e_type);
        return false;
    }
    if (elf_.e_machine != 0x3E) {
        LOG_INFO(Loader, "e_machine expected 0x3E is ({:#x})", elf_.e_machine);
        return false;
    }
    if (elf_.e_version != 1) {
        LOG_INFO(Loader, "m_elf_header.e_version expected 0x01 is ({:#x})", elf_.e_version);
        return false;
    }
    // OpenFile reads the table as an array of this struct, so another entry size would misplace
    // each entry after the first. It therefore calls this check before reading the tables.
    if (elf_.e_phentsize != sizeof(elf_program_header)) {
        LOG_INFO(Loader, "e_phentsize ({}) != sizeof(elf_program_header)", elf_.e_phentsize);
        return false;
    }
    // 0 is accepted for files that carry no section headers.
    if (elf_.e_shentsize != 0 && elf_.e_shentsize != sizeof(elf_section_header)) {
        LOG_INFO(Loader, "e_shentsize ({}) != sizeof(elf_section_header)", elf_.e_shentsize);
        return false;
    }
    return true;
}

// Maps an ELF offset to a file position. If a program header covers 0x1000 bytes from 0x4000 and
// its SELF segment lies at 0x9000, offset 0x4010 gives 0x9010, while 0x5000 is just past the end
// and matches nothing there. For a bare ELF the two are the same.
std::optional<u64> Elf::FindSegmentSource(u64 segment_offset) const {
    if (!is_self_) {
        return segment_offset;
    }
    for (const self_segment_header& seg : self_segments_) {
        // The program header index comes from the file, so it is checked before phdrs_ is indexed
        // with it.
        if (!seg.IsBlocked() || seg.PhdrIndex() >= phdrs_.size()) {
            continue;
        }
        const elf_program_header& p = phdrs_[seg.PhdrIndex()];
        if (segment_offset >= p.p_offset && segment_offset - p.p_offset < p.p_filesz) {
            return seg.file_offset + (segment_offset - p.p_offset);
        }
    }
    return std::nullopt;
}

// The whole range must lie in one stored segment and inside the file. No bytes are read to find
// out.
bool Elf::IsStored(u64 segment_offset, u64 size) const {
    if (size == 0) {
        return true;
    }
    if (!is_self_) {
        return segment_offset <= file_size_ && size <= file_size_ - segment_offset;
    }
    for (const self_segment_header& seg : self_segments_) {
        if (!seg.IsBlocked() || seg.PhdrIndex() >= phdrs_.size()) {
            continue;
        }
        const elf_program_header& p = phdrs_[seg.PhdrIndex()];
        if (segment_offset < p.p_offset || segment_offset - p.p_offset >= p.p_filesz) {
            continue;
        }
        // The first SELF segment that holds the start is the one copying reads from.
        const u64 inside = segment_offset - p.p_offset;
        // Each test makes the next subtraction valid. In a file of 0x10000 bytes, a segment at
        // 0x9000 and a start 0x6000 into it leave 0x1000 bytes, so a larger size fails.
        return size <= p.p_filesz - inside && seg.file_offset <= file_size_ &&
               inside <= file_size_ - seg.file_offset && size <= file_size_ - seg.file_offset - inside;
    }
    return false;
}

// Copies to a raw address that must have room for `size` bytes. The count returned may be smaller
// than asked for, and 0 stands both for a failure and for a size of 0, so callers compare it with
// what they wanted.
u64 Elf::LoadSegment(u64 dest, u64 segment_offset, u64 size) {
    if (!is_self_) {
        if (!SeekTo(file_.get(), segment_offset)) {
            LOG_CRITICAL(Loader, "Failed to seek to ELF header");
            return 0;
        }
    } else {
        const auto source = FindSegmentSource(segment_offset);
        if (!source) {
            // A SELF segment table entry that stores none of these bytes.
            LOG_ERROR(Loader, "No SELF segment stores the bytes at {:#x}", segment_offset);
            return 0;
        }
        if (!SeekTo(file_.get(), *source)) {
            LOG_CRITICAL(Loader, "Failed to seek to segment");
            return 0;
        }
    }
    if (size == 0 || !file_ || !file_->IsOpen()) {
        return 0;
    }
    return ReadInto(file_.get(), reinterpret_cast<void*>(dest), size);
}

u32 Elf::CompiledSdkVersion() {
    const elf_program_header* param = nullptr;
    for (const elf_program_header& p : phdrs_) {
        if (p.p_type == PT_SCE_PROCPARAM) {
            // With several such headers the last one is used.
            param = &p;
        }
    }
    if (!param) {
        return 0;
    }
    // Zeroed so that a segment ending before byte 16 yields version 0 rather than stack contents.
    u8 bytes[96] = {};
    LoadSegment(reinterpret_cast<u64>(bytes), param->p_offset, std::min<u64>(param->p_filesz, sizeof(bytes)));
    u32 version;
    std::memcpy(&version, bytes + 16, sizeof(version));
    return version;
}

// Splits the encoding into three parts: the low four bits give the format, the next three the base
// to add, and the top bit asks for one more read through the result. With 0x1B, a signed 4-byte
// value of -0x10 stored at 0x1000 gives 0xFF0. The cursor moves only on success.
std::optional<u64> getEncodedP(const u8*& cursor, const u8* end, u8 encoding, u64 datarel_base,
                               const PointerReadable& readable) {
    const u64 field = reinterpret_cast<u64>(cursor);
    u64 width;
    switch (encoding & 0xF) {
    case 0x0: case 0x4: case 0xC: width = 8; break;
    case 0x2: case 0xA: width = 2; break;
    case 0x3: case 0xB: width = 4; break;
    // Among others, the variable-length LEB128 formats end here.
    default: return std::nullopt;
    }
    // The order matters: with the cursor past the end, the difference would turn into a huge
    // unsigned number.
    if (cursor > end || width > static_cast<u64>(end - cursor)) {
        return std::nullopt;
    }
    u64 value = 0;
    switch (encoding & 0xF) {
    case 0x2: {
        u16 v;
        std::memcpy(&v, cursor, 2);
        value = v;
        break;
    }
    case 0x3: {
        u32 v;
        std::memcpy(&v, cursor, 4);
        value = v;
        break;
    }
    case 0xA: {
        s16 v;
        std::memcpy(&v, cursor, 2);
        // Sign-extended to 64 bits, so that adding a base moves backwards for negative values:
        // 0xFFF0 becomes -16.
        value = static_cast<u64>(static_cast<s64>(v));
        break;
    }
    case 0xB: {
        s32 v;
        std::memcpy(&v, cursor, 4);
        value = static_cast<u64>(static_cast<s64>(v));
        break;
    }
    default:
        std::memcpy(&value, cursor, 8);
        break;
    }
    // Text-, function-relative and aligned pointers need context this reader does not have.
    switch ((encoding >> 4) & 0x7) {
    case 0:
        break;
    case 1:
        // Relative to the address of the field itself, not to the byte after it.
        value += field;
        break;
    case 3:
        // A base of 0 means that the caller has none to offer.
        if (datarel_base == 0) {
            return std::nullopt;
        }
        value += datarel_base;
        break;
    default:
        return std::nullopt;
    }
    if (encoding & 0x80) {
        // The address comes from the file: it is read only where the caller knows memory is.
        if (!readable || !readable(value, 8)) {
            return std::nullopt;
        }
        std::memcpy(&value, reinterpret_cast<const void*>(value), 8);
    }
    // Steps over the encoded field, whose width is unrelated to the 8 bytes an indirect read takes
    // elsewhere.
    cursor += width;
    return value;
}

} // namespace Core::Loader
