/*
 * Places one guest module in memory and brings it to the point where it can be linked and started.
 * LoadModuleToMemory does most of the work: it sizes the image from the program headers, reserves
 * that range plus a trampoline area, maps and fills the segments, patches the code if asked to,
 * and walks the dynamic tables last. Contradictory headers leave through Refuse, which throws,
 * while a file that is not an accepted ELF just returns with `loaded` still false. Segments stay
 * writable until SealSegments runs, so it has to come after the linker's writes. Start then calls
 * the initialiser that the dynamic tables named.
 */
#include "orbis/core/linker/module.h"

#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/core/cpu_patches/static_patch.h"
#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/file_sys/file.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/nid_name_table.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/core/memory/memory_observer.h"

namespace Core {

using namespace Loader;
using Common::RoundUp;

namespace {

// Guards g_config. Both accessors copy the whole struct under the lock, so a reader cannot see a
// half-written path.
std::mutex g_config_mutex;
LinkerConfig g_config;

// Reserved in one piece with the image and mapped directly behind it.
constexpr u64 kTrampolineSize = 0x800000;
// No module image of the platform comes near this; larger sizes come from damaged headers.
constexpr u64 kMaxImageSize = 0x100000000;
// Guest mappings start on host pages.
constexpr u64 kHostPage = 0x1000;

// Renders segment flags for the log: 5 (read and execute) becomes "(R_X)".
std::string ModeText(u32 flags) {
    std::string mode = "(";
    mode += (flags & 4) ? 'R' : '_';
    mode += (flags & 2) ? 'W' : '_';
    mode += (flags & 1) ? 'X' : '_';
    return mode + ")";
}

// Translates ELF segment flags bit by bit, because their order (4 read, 2 write, 1 execute) is
// that of the file format and not of MemoryProt. Flags of 5 give CpuRead | CpuExec, and flags of 0
// give no access.
MemoryProt SegmentProt(u32 flags) {
    u32 prot = 0;
    if (flags & 4) {
        prot |= u32(MemoryProt::CpuRead);
    }
    if (flags & 2) {
        prot |= u32(MemoryProt::CpuWrite);
    }
    if (flags & 1) {
        prot |= u32(MemoryProt::CpuExec);
    }
    return MemoryProt(prot);
}

// The executable kinds (fixed-address and dynamic), which start at their entry point.
bool IsExecutableType(u16 type) { return (type & 0xFFEF) == 0xFE00; }

// Both `entry` and the segment addresses are linked addresses, so no base is added. The offset is
// compared rather than an end address, which keeps a huge p_vaddr + p_memsz from wrapping. For a
// segment at 0x1000 of 0x200 bytes, 0x11FF is inside and 0x1200 is not.
bool EntryInCode(std::span<const elf_program_header> phdrs, u64 entry) {
    for (const auto& p : phdrs) {
        if (p.p_type == PT_LOAD && (p.p_flags & 1) != 0 && entry >= p.p_vaddr && entry - p.p_vaddr < p.p_memsz) {
            return true;
        }
    }
    return false;
}

} // namespace

// Records its arguments and touches no guest memory. `name` is the bare file name, used to label
// mappings, log lines and refusals.
Module::Module(MemoryManager* memory_, const std::filesystem::path& file_, u32 module_index_)
    : memory(memory_), file(file_), name(file_.filename().string()), module_index(module_index_) {}

Module::~Module() = default;

void Module::Refuse(std::string_view why) const {
    throw ModuleRefused(fmt::format("Module {} refused: {}", name, why));
}

// Fills the same two members that the PT_DYNAMIC and PT_SCE_DYNLIBDATA cases of loading fill, then
// takes the same path through LoadDynamicInfo.
void Module::LoadDynamicTablesForTest(std::vector<u8> dynamic, std::vector<u8> dynamic_data) {
    m_dynamic = std::move(dynamic);
    m_dynamic_data = std::move(dynamic_data);
    LoadDynamicInfo();
}

void SetLinkerConfig(const LinkerConfig& config) {
    std::scoped_lock lock{g_config_mutex};
    g_config = config;
}

LinkerConfig GetLinkerConfig() {
    std::scoped_lock lock{g_config_mutex};
    return g_config;
}

// Both paths are normalised as text, so "sys/./a" and "sys/a" compare equal, but symbolic links
// are not followed.
bool Module::IsSystemLib() const {
    const std::filesystem::path folder = GetLinkerConfig().sys_modules_folder;
    // An empty folder names no system library; whole path components are compared.
    if (folder.empty()) {
        return false;
    }
    return Common::PathStartsWith(file.lexically_normal(), folder.lexically_normal());
}

// The guest-visible list has room for four entries. A fifth is logged and left out of the list,
// and loading goes on, so this list can be shorter than mapped_segments.
void Module::AddGuestSegment(u64 address, u32 size, u32 prot) {
    if (info.segment_count >= 4) {
        LOG_ERROR(Core_Linker, "Attempting to add too many segments!");
        return;
    }
    info.segments[info.segment_count++] = {address, size, prot};
}

// Works with the offset from the image start instead of adding address and size, so a size near
// the top of 64 bits cannot wrap into range. With an image of 0x1000 bytes, offset 0xF00 leaves
// 0x100: a size of 0x100 fits and 0x101 does not. An empty range exactly at the end counts as
// inside.
bool Module::ContainsRange(u64 address, u64 size) const {
    const u64 start = base_virtual_addr + image_low;
    const u64 length = aligned_base_size - image_low;
    return address >= start && address - start <= length && size <= length - (address - start);
}

// The range has to fit in a single segment: one that runs from a segment into its direct neighbour
// gives false. The answer depends on what has been mapped so far, so asking before the mapping
// loop has finished can give false for a good address.
bool Module::IsMapped(u64 address, u64 size) const {
    for (const auto& [start, length] : mapped_segments) {
        if (address >= start && address - start <= length && size <= length - (address - start)) {
            return true;
        }
    }
    return false;
}

// Goes over the program headers twice: once to size the image, since one range must be reserved
// for all segments, and once to map them. Whatever needs the segments in memory waits until after
// the second pass. `loaded` is set on the last line, so a refusal midway leaves it false.
void Module::LoadModuleToMemory(std::unique_ptr<FileSys::IFile> open_file, u32& tls_counter) {
    elf.OpenFile(std::move(open_file));
    if (!elf.IsElfFile()) {
        return;
    }
    const auto& ehdr = elf.GetElfHeader();
    const auto& phdrs = elf.GetProgramHeaders();

    // Ends up as the highest segment end. Segments at 0 of 0x2345 bytes and at 0x4000 of 0x1800
    // bytes, both aligned to 0x4000, end at 0x4000 and 0x8000, so base_size is 0x8000.
    u64 base_size = 0;
    for (const auto& p : phdrs) {
        if ((p.p_type == PT_LOAD || p.p_type == PT_SCE_RELRO) && p.p_memsz != 0) {
            u64 mem = 0, end = 0;
            // The order of the tests matters: address and rounded size are each limited to
            // kMaxImageSize before they are added, so the sum cannot wrap, and `end` is assigned
            // in the last test, which is reached whenever the segment is accepted.
            if (!RoundUp(p.p_memsz, p.p_align, mem) || p.p_vaddr > kMaxImageSize || mem > kMaxImageSize ||
                (end = p.p_vaddr + mem) > kMaxImageSize) {
                Refuse(fmt::format("segment at {:#x} of {:#x} bytes lies outside any image", p.p_vaddr, p.p_memsz));
            }
            // Each segment is later mapped with Fixed at exactly its own address, which therefore
            // has to be a page start.
            if (p.p_vaddr % kHostPage != 0) {
                Refuse(fmt::format("segment address {:#x} is not page-aligned", p.p_vaddr));
            }
            base_size = std::max(base_size, end);
        }
    }
    // The result needs no check: base_size is at most kMaxImageSize here, so rounding it to a page
    // cannot overflow.
    RoundUp(base_size, 0x1000, aligned_base_size);

    // A fixed-address executable runs at the addresses it was linked for: its absolute addresses
    // are not relocated, so its image is its segments' own range and nothing is added to them.
    const bool fixed_address = ehdr.e_type == ET_SCE_EXEC;
    // Stays 0 for modules that can be placed freely, which makes base_virtual_addr the mapped base
    // itself. An executable linked and mapped at 0x400000 gets 0x400000 here, and so a
    // base_virtual_addr of 0x400000 - 0x400000 = 0.
    image_low = 0;
    if (fixed_address) {
        // Starting from the top lets std::min find the lowest segment. An executable without
        // segments has 0 here and is refused by the check below.
        image_low = aligned_base_size;
        for (const auto& p : phdrs) {
            if ((p.p_type == PT_LOAD || p.p_type == PT_SCE_RELRO) && p.p_memsz != 0) {
                image_low = std::min(image_low, p.p_vaddr);
            }
        }
        if (image_low < kExecutableBase) {
            Refuse(fmt::format("fixed-address executable linked at {:#x}, below the executable area at {:#x}",
                               image_low, kExecutableBase));
        }
    }
    u64 hint;
    if (fixed_address) {
        hint = image_low;
    } else if (IsExecutableType(ehdr.e_type)) {
        hint = kExecutableBase;
    } else {
        hint = IsSystemLib() ? kSystemModuleBase : kModuleBase;
    }
    VAddr base = 0;
    const u64 image_size = aligned_base_size - image_low;
    // Image and trampolines are reserved together, so the Fixed mappings that follow land in a
    // range already held for this module. Gaps between segments keep NoAccess.
    const s32 reserve = memory->MapMemory(&base, hint, image_size + kTrampolineSize, MemoryProt::NoAccess,
                                          fixed_address ? MemoryMapFlags::Fixed : MemoryMapFlags::NoFlags,
                                          VMAType::Reserved, name);
    if (reserve != 0) {
        Refuse(fmt::format("no guest address range for an image of {:#x} bytes at {:#x} (error {:#x})", image_size,
                           hint, static_cast<u32>(reserve)));
    }
    // What every linked address is placed by: the image's start less its lowest linked address.
    base_virtual_addr = base - image_low;
    LOG_INFO(Core_Linker, "Loading module {} to {}", name, reinterpret_cast<const void*>(base));
    VAddr trampoline = 0;
    // This address equals base + image_size, the first byte behind the image, because
    // base_virtual_addr already has image_low taken off.
    const s32 tramp = memory->MapMemory(&trampoline, base_virtual_addr + aligned_base_size, kTrampolineSize,
                                        MemoryProt::CpuRead | MemoryProt::CpuWrite | MemoryProt::CpuExec,
                                        MemoryMapFlags::Fixed, VMAType::Code, name);
    if (tramp != 0) {
        Refuse(fmt::format("trampoline area could not be mapped (error {:#x})", static_cast<u32>(tramp)));
    }

    // Done before any segment is mapped or patched. The registered range is the image alone,
    // without the trampoline area.
    RegisterPatchHandlers();
    RegisterModulePatchState(base, image_size);
    LOG_INFO(Core_Linker, "======== Load Module to Memory ========");
    LOG_INFO(Core_Linker, "base_virtual_addr ......: {:#018x}", base_virtual_addr);
    LOG_INFO(Core_Linker, "base_size ..............: {:#018x}", base_size);
    LOG_INFO(Core_Linker, "aligned_base_size ......: {:#018x}", aligned_base_size);
    // Read once, so that collecting code ranges, reading function starts and patching all follow
    // the same mode during one load.
    const bool patch_mode = RedZonePatchMode.load() == 1;
    // Code ranges wait here until the exception-frame header, which may come later in the table,
    // has supplied the function starts.
    std::vector<std::pair<u64, u64>> exec_ranges;
    const bool system = IsSystemLib();
    // Read once every segment is mapped: its pointers may lead into any of them.
    std::optional<elf_program_header> eh_frame_header;

    for (std::size_t i = 0; i < phdrs.size(); ++i) {
        const auto& p = phdrs[i];
        switch (p.p_type) {
        case PT_LOAD:
        case PT_SCE_RELRO: {
            // The sizing pass skipped empty segments as well, so no room was counted for them.
            if (p.p_memsz == 0) {
                LOG_ERROR(Core_Linker, "p_memsz==0 in type {}", ProgramTypeName(p.p_type));
                break;
            }
            const u64 segment_addr = base_virtual_addr + p.p_vaddr;
            u64 segment_size = p.p_memsz;
            RoundUp(p.p_memsz, p.p_align, segment_size); // checked while sizing the image
            // A file part larger than the segment would be copied past its end.
            if (p.p_filesz > segment_size) {
                Refuse(fmt::format("segment at {:#x} stores {:#x} bytes but is only {:#x} long", p.p_vaddr,
                                   p.p_filesz, segment_size));
            }
            // Asked before mapping, so a truncated file is refused without taking memory for this
            // segment.
            if (!elf.IsStored(p.p_offset, p.p_filesz)) {
                Refuse(fmt::format("segment truncated: fewer than {:#x} bytes at {:#x}", p.p_filesz, p.p_offset));
            }
            LOG_INFO(Core_Linker, "program header = [{}] type = {}", i, ProgramTypeName(p.p_type));
            LOG_INFO(Core_Linker, "segment_addr ..........: {:#018x}", segment_addr);
            LOG_INFO(Core_Linker, "segment_file_size .....: {:#018x}", p.p_filesz);
            LOG_INFO(Core_Linker, "segment_memory_size ...: {:#018x}", segment_size);
            LOG_INFO(Core_Linker, "segment_mode ..........: {}", ModeText(p.p_flags));
            // The loader copies the file bytes, the patcher rewrites code in place and the linker
            // and the start-up patches write into the image: writable until SealSegments.
            // The host maps whole 4 KiB pages; the image size is rounded the same way.
            u64 map_size = segment_size;
            RoundUp(segment_size, 0x1000, map_size);
            VAddr out = 0;
            const s32 r = memory->MapMemory(&out, segment_addr, map_size, SegmentProt(p.p_flags) | MemoryProt::CpuWrite,
                                            MemoryMapFlags::Fixed, system ? VMAType::Code : VMAType::Flexible, name);
            if (r != 0) {
                // Over the flexible memory budget, or overlapping another segment.
                Refuse(fmt::format("segment at {:#x} of {:#x} bytes could not be mapped (error {:#x})", p.p_vaddr,
                                   map_size, static_cast<u32>(r)));
            }
            // Both vectors grow together and share their index, which SealSegments relies on. The
            // entry is also what makes IsMapped accept addresses in this segment.
            mapped_segments.push_back({segment_addr, map_size});
            mapped_flags.push_back(p.p_flags);
            // A segment without file bytes skips the copy. Otherwise the count is compared even
            // though IsStored agreed, since a host read can still fail or come up short.
            if (p.p_filesz != 0 && elf.LoadSegment(segment_addr, p.p_offset, p.p_filesz) != p.p_filesz) {
                Refuse(fmt::format("segment truncated: fewer than {:#x} bytes at {:#x}", p.p_filesz, p.p_offset));
            }
            // The guest's writes through the kernel see the segment's own protection from here.
            if ((p.p_flags & 2) == 0) {
                Core::SetGuestWritesRefused(segment_addr, map_size, true);
            }
            AddGuestSegment(segment_addr, static_cast<u32>(segment_size), p.p_flags);
            // The range covers the bytes that came from the file, not the rest of the segment's
            // memory size.
            if ((p.p_flags & 1) && patch_mode) {
                exec_ranges.push_back({segment_addr, p.p_filesz});
            }
            break;
        }
        // Gets a place in the guest's segment list and a host copy for the table walk, but no
        // mapping of its own.
        case PT_DYNAMIC: {
            u64 size;
            // The rounded size is used for the guest's list alone, so a failed rounding falls back
            // to the plain size instead of refusing the module.
            if (!RoundUp(p.p_memsz, p.p_align, size)) {
                size = p.p_memsz;
            }
            AddGuestSegment(base_virtual_addr + p.p_vaddr, static_cast<u32>(size), p.p_flags);
            if (p.p_filesz == 0) {
                LOG_ERROR(Core_Linker, "p_filesz==0 in type {}", ProgramTypeName(p.p_type));
                break;
            }
            if (p.p_filesz > kMaxImageSize) {
                Refuse("dynamic segment too large");
            }
            // The size comes from the file: nothing is allocated for bytes the file does not hold.
            if (!elf.IsStored(p.p_offset, p.p_filesz)) {
                Refuse(fmt::format("segment truncated: fewer than {:#x} bytes at {:#x}", p.p_filesz, p.p_offset));
            }
            m_dynamic.resize(p.p_filesz);
            // LoadSegment takes its destination as a number, so the same call fills host buffers
            // here and guest memory above.
            if (elf.LoadSegment(reinterpret_cast<u64>(m_dynamic.data()), p.p_offset, p.p_filesz) != p.p_filesz) {
                Refuse(fmt::format("segment truncated: fewer than {:#x} bytes at {:#x}", p.p_filesz, p.p_offset));
            }
            break;
        }
        // Handled like PT_DYNAMIC, except that it adds nothing to the guest's segment list.
        case PT_SCE_DYNLIBDATA:
            if (p.p_filesz == 0) {
                LOG_ERROR(Core_Linker, "p_filesz==0 in type {}", ProgramTypeName(p.p_type));
                break;
            }
            if (p.p_filesz > kMaxImageSize) {
                Refuse("dynamic library data too large");
            }
            if (!elf.IsStored(p.p_offset, p.p_filesz)) {
                Refuse(fmt::format("segment truncated: fewer than {:#x} bytes at {:#x}", p.p_filesz, p.p_offset));
            }
            m_dynamic_data.resize(p.p_filesz);
            if (elf.LoadSegment(reinterpret_cast<u64>(m_dynamic_data.data()), p.p_offset, p.p_filesz) !=
                p.p_filesz) {
                Refuse(fmt::format("segment truncated: fewer than {:#x} bytes at {:#x}", p.p_filesz, p.p_offset));
            }
            break;
        case PT_SCE_PROCPARAM:
            proc_param_virtual_addr = base_virtual_addr + p.p_vaddr;
            break;
        case PT_TLS:
            // Headers are handled in file order, so the segment holding the TLS image may not be
            // mapped yet. ReadTls can therefore check against the image range only, and the
            // stricter IsMapped test waits until after the loop.
            ReadTls(p, tls_counter);
            break;
        case PT_GNU_EH_FRAME:
            eh_frame_header = p;
            break;
        default:
            LOG_ERROR(Core_Linker, "Unimplemented type {}", ProgramTypeName(p.p_type));
            break;
        }
    }
    // Has to come before static patching, which takes its function boundaries from the
    // function_starts filled here.
    if (eh_frame_header) {
        ReadExceptionFrameHeader(*eh_frame_header, patch_mode);
    }
    LOG_INFO(Core_Linker, "program entry addr ..........: {:#018x}", base_virtual_addr + ehdr.e_entry);
    // An executable is entered at its entry point: one outside its code would run data or
    // unmapped memory the moment the game starts.
    if (IsExecutableType(ehdr.e_type) && !EntryInCode(phdrs, ehdr.e_entry)) {
        Refuse(fmt::format("entry point {:#x} lies in no executable segment", ehdr.e_entry));
    }
    // Every thread's block is copied from the TLS image, so it must be backed by a segment.
    if (tls_init_size != 0 && !IsMapped(tls_image_virtual_addr, tls_init_size)) {
        Refuse("TLS image outside the module");
    }

    if (patch_mode) {
        // Each pass starts its counters from zero, so every segment gets its own and they are summed.
        StaticPatchCounters counters;
        for (const auto& [start, size] : exec_ranges) {
            StaticPatchCounters segment;
            PatchSegmentStatically(segment, start, size, function_starts.data(), function_starts.size(), true);
            counters += segment;
        }
        // No functions were counted over all ranges. That is worth a warning only if there was
        // code to patch.
        if (counters[StaticPatchCounters::Functions] == 0) {
            if (!exec_ranges.empty()) {
                LOG_WARNING(Core_Linker, "Static patching could not find function boundaries for {}; it was not applied",
                            name);
            }
        } else {
            LogStaticPatchSummary(name, counters);
        }
    }
    // Runs after the loop because it works from both host copies, whose headers can come in either
    // order.
    LoadDynamicInfo();
    loaded = true;
}

void Module::SealSegments() {
    // A module built without a memory manager has no protections to change.
    if (sealed || memory == nullptr) {
        return;
    }
    // Set before the work, so a segment whose protection could not be changed is not tried again
    // by a later call.
    sealed = true;
    for (std::size_t i = 0; i < mapped_segments.size(); ++i) {
        const u32 flags = mapped_flags[i];
        // Writable segments were mapped with their own protection already.
        if ((flags & 2) != 0) {
            continue;
        }
        const auto [address, size] = mapped_segments[i];
        // One failure does not stop the others from being sealed. The observer hears only of
        // segments whose protection did change.
        if (const s32 r = memory->ProtectImage(address, size, SegmentProt(flags)); r != 0) {
            LOG_ERROR(Core_Linker, "Segment at {:#x} of {} keeps its loading protection (error {:#x})", address, name,
                      static_cast<u32>(r));
            continue;
        }
        if (Zeph::MemoryObserver* observer = memory->Observer()) {
            observer->OnChanged(address, size, false);
        }
    }
}

// Keeps the stored size and the rounded memory size apart: 0x100 stored bytes in a 0x123-byte
// segment aligned to 0x10 give a tls_init_size of 0x100 and a tls_size of 0x130.
void Module::ReadTls(const elf_program_header& p, u32& tls_counter) {
    // Sizes are taken in 64 bits: a memory size near 4 GiB must not wrap to a small block.
    constexpr u64 kMaxTls = std::numeric_limits<u32>::max();
    u64 size = 0;
    if (p.p_filesz > p.p_memsz || p.p_align > kMaxTls || !RoundUp(p.p_memsz, p.p_align, size) || size > kMaxTls) {
        Refuse(fmt::format("TLS segment of {:#x} bytes ({:#x} stored, aligned to {:#x}) does not fit", p.p_memsz,
                           p.p_filesz, p.p_align));
    }
    tls_init_size = static_cast<u32>(p.p_filesz);
    tls_align = static_cast<u32>(p.p_align);
    tls_size = static_cast<u32>(size);
    tls_image_virtual_addr = base_virtual_addr + p.p_vaddr;
    // The image is copied into every thread's block, so it must lie inside this module.
    if (!ContainsRange(tls_image_virtual_addr, tls_init_size)) {
        Refuse("TLS image outside the module");
    }
    // Taken after the checks, so a refused TLS segment uses up no index. The increment comes
    // first, which leaves 0 for modules without TLS.
    tls_module_index = ++tls_counter;
    LOG_INFO(Core_Linker, "TLS virtual address = {:#x}", tls_image_virtual_addr);
    LOG_INFO(Core_Linker, "TLS image size      = {}", tls_size);
}

// Reads the version, three encoding bytes, the frame pointer and the entry count in that order,
// moving one cursor along. The search table behind them is read in patch mode only. An unsupported
// header is logged and loading continues without function starts, while an address or pointer that
// cannot be read refuses the module.
void Module::ReadExceptionFrameHeader(const elf_program_header& p, bool patch_mode) {
    eh_frame_hdr_addr = p.p_vaddr;
    eh_frame_hdr_size = static_cast<u32>(p.p_memsz);
    if (p.p_memsz < 4) {
        if (p.p_memsz != 0) {
            LOG_ERROR(Core_Linker, "Unsupported .eh_frame_hdr at {:#x} need at least 4 bytes of data but only got {:#x}",
                      p.p_vaddr, p.p_memsz);
        }
        return;
    }
    // Read from guest memory: the header and every indirect pointer in it must lie in a mapped
    // segment (the rest of the image is only reserved, and other addresses are the host's).
    const u64 header = base_virtual_addr + p.p_vaddr;
    // The first test also catches a p_vaddr so large that the sum above wrapped around.
    if (p.p_vaddr > aligned_base_size || !IsMapped(header, p.p_memsz)) {
        Refuse(fmt::format("exception-frame header at {:#x} of {:#x} bytes outside the mapped segments", p.p_vaddr,
                           p.p_memsz));
    }
    const u8* bytes = reinterpret_cast<const u8*>(header);
    if (bytes[0] != 1) {
        LOG_CRITICAL(Core_Linker, "Unsupported .eh_frame_hdr version: {:#x} at {:#x}", bytes[0], header);
        return;
    }
    const u8 ptr_enc = bytes[1];
    const u8 count_enc = bytes[2];
    const u8 table_enc = bytes[3];
    const u8* cursor = bytes + 4;
    const u8* const end = bytes + p.p_memsz;
    const PointerReadable readable = [this](u64 address, u64 size) { return IsMapped(address, size); };
    // Each call reads one field and moves `cursor` past it, so the calls must follow the order of
    // the fields. Relative pointers of the data-relative kind count from the header's start.
    auto decode = [&](u8 encoding, const char* what) {
        const auto value = getEncodedP(cursor, end, encoding, header, readable);
        if (!value) {
            Refuse(fmt::format("exception-frame header {} with encoding {:#x} cannot be read", what, encoding));
        }
        return *value;
    };
    u64 frame_table = 0;
    // 0xFF marks a field as omitted: it takes up no bytes, so the cursor must stay where it is.
    if (ptr_enc != 0xFF) {
        frame_table = decode(ptr_enc, "frame pointer");
    }
    u64 count = 0;
    if (count_enc != 0xFF) {
        count = decode(count_enc, "entry count");
    }
    if (patch_mode) {
        function_starts.clear();
        if (count != 0 && table_enc != 0xFF) {
            // Width of one table field, from the low four bits of the encoding: 0x3B has 0xB
            // there, so 4 bytes. Formats that decode cannot read fall under 8 and are refused at
            // the first entry.
            const u64 entry = (table_enc & 0xF) == 0x2 || (table_enc & 0xF) == 0xA   ? 2
                              : (table_enc & 0xF) == 0x3 || (table_enc & 0xF) == 0xB ? 4
                                                                                     : 8;
            // A row is two fields, so 100 rows of 4-byte fields need 800 bytes. Dividing the
            // remaining bytes avoids an overflow of count times size, and it limits the reserve
            // below to what the header can hold.
            if (count <= static_cast<u64>(end - cursor) / (2 * entry)) {
                function_starts.reserve(count);
                for (u64 i = 0; i < count; ++i) {
                    function_starts.push_back(decode(table_enc, "table entry"));
                    // The row's second field is not kept. It is decoded to bring the cursor to the
                    // next row.
                    decode(table_enc, "table entry");
                }
            } else {
                LOG_ERROR(Core_Linker, "Failed to decode EH frame search table for {}", name);
            }
        }
    }
    // Turns the guest address back into a linked one, so it can be compared with
    // eh_frame_hdr_addr. With a base of 0x80000000, a table at 0x80005000 gives 0x5000, and a
    // header at 0x6000 then makes the size 0x1000.
    const u64 table_offset = frame_table - base_virtual_addr;
    eh_frame_addr = table_offset;
    if (table_offset < eh_frame_hdr_addr) {
        eh_frame_size = static_cast<u32>(eh_frame_hdr_addr - table_offset);
    } else {
        eh_frame_size = static_cast<u32>(aligned_base_size - eh_frame_hdr_addr);
    }
}

// Runs the initialiser at most once and hands its result to later callers. Other threads wait on
// the mutex until it has returned.
s32 Module::Start(u64 args, const void* argp, u64 param) {
    std::lock_guard lock(mutex);
    if (started) {
        return start_result;
    }
    LOG_INFO(Core_Linker, "Module started : {}", name);
    // Set before the call: the mutex is recursive, so an initialiser that gets back here on its
    // own thread returns at once with the initial result of 0 instead of running again.
    started = true;
    // A module without an initialiser has nothing to run.
    if (!dynamic_info.has_init) {
        return start_result;
    }
    using InitFn = s32 (*)(u64, const void*, u64);
    // The table holds a linked address, so the base is added to get the place where the code is
    // mapped.
    const auto init = reinterpret_cast<InitFn>(base_virtual_addr + dynamic_info.init_virtual_addr);
    start_result = init(args, argp, param);
    return start_result;
}

// Exports are stored under their NID, so the plain name is hashed first and the entries are
// searched in order. The first match wins, and 0 means that there is none.
u64 Module::FindExportByName(std::string_view symbol) const {
    const std::string nid = ComputeNid(symbol);
    for (const SymbolEntry& e : export_sym.Entries()) {
        if (e.nid.size() == kNidLength && e.nid == nid) {
            return e.address;
        }
    }
    return 0;
}

} // namespace Core
