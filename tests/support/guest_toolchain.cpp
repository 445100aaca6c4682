/*
 * Turns guest source into a ModuleSpec by running the host compiler through the shell and taking
 * the resulting ELF apart. CompileGuest reads the program headers for segments, TLS and the unwind
 * header, then the sections for relocations and symbols. Exports, imports and the start function
 * are looked up by name in those symbols, so the section pass must come before them. A failed
 * build or lookup ends in an empty optional, with the reason passed through Fail. The smaller
 * functions prepare imports for it or set the byte a waiting guest polls.
 */
#include "support/guest_toolchain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "orbis/core/loader/nid.h"
#include "support/temp_dir.h"

namespace TestSupport {

namespace {

// A file that cannot be opened gives an empty vector, which CompileGuest then reports as missing
// ELF output.
std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
bool ReadAt(const std::vector<std::uint8_t>& bytes, std::uint64_t at, T& out) {
    // Comparing the offset with the size first keeps the subtraction from wrapping, so a huge
    // offset from a damaged header is refused too.
    if (at > bytes.size() || sizeof(T) > bytes.size() - at) {
        return false;
    }
    std::memcpy(&out, bytes.data() + at, sizeof(T));
    return true;
}

bool Fail(std::string* error, std::string why) {
    if (error) {
        *error = std::move(why);
    }
    return false;
}

} // namespace

// The slot is left for CompileGuest to fill, once the variable's address is known.
ModuleImport GuestImport(std::string_view name, std::string_view library, std::string_view module) {
    ModuleImport import;
    import.nid = Core::Loader::NidOfSymbolName(name);
    import.library = std::string(library);
    import.module = std::string(module.empty() ? library : module);
    import.plt = false;
    return import;
}

std::optional<GuestProgram> CompileGuest(const GuestSource& source, std::string* error) {
    TempDir dir;
    const auto src = dir.Write(source.language == "c" ? "guest.c" : "guest.S", source.code);
    const auto out = dir.path() / "guest.elf";
    const auto log = dir.path() / "cc.log";
    // The program is linked without host libraries, so relative relocations are the only kind the
    // loop below accepts. extra_flags is inserted unquoted after a space, so it may hold several
    // options.
    std::string command = "cc -x " + source.language +
                          " -O2 -fPIE -fno-plt -fno-stack-protector -mno-tls-direct-seg-refs -ftls-model=local-exec"
                          " -mno-red-zone -nostdlib -static-pie -Wl,--eh-frame-hdr -Wl,-z,norelro"
                          " -Wl,--no-dynamic-linker -Wl,-e,0 -Wl,-z,max-page-size=0x4000 -Wl,-z,common-page-size=0x4000 " +
                          source.extra_flags +
                          (source.image_base != 0 ? " -Wl,-Ttext-segment=" + std::to_string(source.image_base) : std::string()) +
                          " -o '" + out.string() + "' '" + src.string() + "' > '" +
                          log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    GuestProgram program;
    // Read before the status check, so the compiler's messages reach the error text and the
    // warnings of a successful build stay in the program.
    program.log = TempDir::Read(log);
    if (status != 0) {
        Fail(error, "compiler failed: " + program.log);
        return std::nullopt;
    }
    const auto elf = ReadAll(out);
    Elf64_Ehdr eh;
    if (!ReadAt(elf, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
        Fail(error, "no ELF output");
        return std::nullopt;
    }
    ModuleSpec& spec = program.spec;
    spec.e_type = 0xFE10;
    std::vector<ModuleSegment> eh_frame;
    for (std::uint16_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr p;
        if (!ReadAt(elf, eh.e_phoff + i * sizeof(p), p) || p.p_offset > elf.size() ||
            p.p_filesz > elf.size() - p.p_offset) {
            Fail(error, "bad program header");
            return std::nullopt;
        }
        std::vector<std::uint8_t> bytes(elf.begin() + static_cast<std::ptrdiff_t>(p.p_offset),
                                        elf.begin() + static_cast<std::ptrdiff_t>(p.p_offset + p.p_filesz));
        if (p.p_type == PT_LOAD) {
            // Platform segments start on a 16 KiB page; the host linker only keeps the file offset
            // congruent, so the page's leading bytes are filled in.
            const std::uint64_t lead = p.p_vaddr % 0x4000;
            // For p_vaddr 0x5e10, lead is 0x1e10: the segment start moves down to 0x4000, 0x1e10
            // zero bytes go in front and the memory size grows by the same amount, so the original
            // bytes keep their addresses.
            bytes.insert(bytes.begin(), lead, 0);
            spec.segments.push_back({1, p.p_flags, p.p_vaddr - lead, std::move(bytes), p.p_memsz + lead, 0x4000});
        } else if (p.p_type == PT_TLS) {
            spec.tls = ModuleTls{std::move(bytes), p.p_memsz, p.p_align};
        } else if (p.p_type == PT_GNU_EH_FRAME) {
            eh_frame.push_back({PT_GNU_EH_FRAME, 4, p.p_vaddr, std::move(bytes), p.p_memsz, p.p_align});
        }
    }
    spec.segments.insert(spec.segments.begin(), source.low_segments.begin(), source.low_segments.end());
    // The header is read from the image, so it follows the loadable segments.
    spec.segments.insert(spec.segments.end(), eh_frame.begin(), eh_frame.end());

    for (std::uint16_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        // Unlike a bad program header, an unreadable section header is skipped; symbols lost that
        // way surface below as a missing name if exports, imports or init ask for them.
        if (!ReadAt(elf, eh.e_shoff + i * sizeof(sh), sh)) {
            continue;
        }
        if (sh.sh_type == SHT_RELA) {
            for (std::uint64_t at = sh.sh_offset; at + sizeof(Elf64_Rela) <= sh.sh_offset + sh.sh_size; at += sizeof(Elf64_Rela)) {
                Elf64_Rela r;
                if (!ReadAt(elf, at, r)) {
                    break;
                }
                // A relative relocation is resolved as load base plus addend, without a symbol: an
                // addend of 0x4010 becomes base + 0x4010.
                if (ELF64_R_TYPE(r.r_info) != R_X86_64_RELATIVE) {
                    Fail(error, "unsupported relocation type " + std::to_string(ELF64_R_TYPE(r.r_info)));
                    return std::nullopt;
                }
                spec.relocations.push_back({r.r_offset, R_X86_64_RELATIVE, 0, r.r_addend, false});
            }
        } else if (sh.sh_type == SHT_SYMTAB) {
            Elf64_Shdr strtab;
            if (!ReadAt(elf, eh.e_shoff + sh.sh_link * sizeof(strtab), strtab)) {
                continue;
            }
            for (std::uint64_t at = sh.sh_offset; at + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size; at += sizeof(Elf64_Sym)) {
                Elf64_Sym s;
                if (!ReadAt(elf, at, s) || s.st_shndx == SHN_UNDEF || s.st_name >= strtab.sh_size) {
                    continue;
                }
                const char* name = reinterpret_cast<const char*>(elf.data() + strtab.sh_offset + s.st_name);
                if (*name) {
                    // Local symbols are recorded too, and of several with the same name the last
                    // one read wins.
                    program.symbols[name] = s.st_value;
                }
            }
        }
    }
    for (const auto& [name, nid] : source.exports) {
        const auto it = program.symbols.find(name);
        if (it == program.symbols.end()) {
            Fail(error, "no symbol " + name);
            return std::nullopt;
        }
        spec.exports.push_back({nid, "", 2, 1, it->second});
    }
    for (const auto& [name, import] : source.imports) {
        const auto it = program.symbols.find(name);
        if (it == program.symbols.end()) {
            Fail(error, "no slot " + name);
            return std::nullopt;
        }
        // The source is const and its import has no slot yet, so a copy takes the variable's
        // address.
        ModuleImport i = import;
        i.slot = it->second;
        spec.imports.push_back(i);
    }
    if (!source.init.empty()) {
        const auto it = program.symbols.find(source.init);
        if (it == program.symbols.end()) {
            Fail(error, "no init " + source.init);
            return std::nullopt;
        }
        spec.init = it->second;
        spec.entry = it->second;
    } else {
        // An executable is entered in its code; the loader refuses any other entry point.
        for (const ModuleSegment& segment : spec.segments) {
            // Type 1 is PT_LOAD and flag 1 is PF_X, so the entry becomes the start of the first
            // executable segment.
            if (segment.type == 1 && (segment.flags & 1) != 0) {
                spec.entry = segment.vaddr;
                break;
            }
        }
    }
    return program;
}

std::map<std::string, ModuleImport> GuestFileImports() {
    return {{"k_open", GuestImport("sceKernelOpen")},
            {"k_read", GuestImport("sceKernelRead")},
            {"k_close", GuestImport("sceKernelClose")}};
}

bool LetGuestGo(const std::filesystem::path& game, bool go) {
    // Truncating keeps the file one byte long; a guest that reads it while it is still empty gets
    // no byte, and told_to_go() answers 0. A failed open or write leaves the stream in error,
    // which the return value reports.
    std::ofstream file(game / "go.bin", std::ios::binary | std::ios::trunc);
    file.put(go ? 1 : 0);
    return static_cast<bool>(file.flush());
}

std::optional<GuestProgram> CompileGuestWithImports(std::string code, std::span<const GuestImportSlot> slots,
                                                    std::string* error) {
    GuestSource source;
    source.code = std::move(code);
    for (const GuestImportSlot& slot : slots) {
        // A variable listed twice keeps its last entry.
        source.imports[slot.slot] = GuestImport(slot.name, slot.library);
    }
    return CompileGuest(source, error);
}

} // namespace TestSupport
