/*
 * Builds small module files for tests from a `ModuleSpec`: a plain 64-bit ELF, or the same ELF
 * wrapped in a container with its own segment table. `BuildElf` first fixes the segment addresses,
 * then collects names, symbols and relocations into one block of dynamic data, and writes headers
 * last, when offsets are known. `BuildSelf` calls it and works from the finished bytes, not from
 * the spec. Both return offsets with the bytes so that tests can find the tables.
 */
#include "support/module_writer.h"

#include <cstring>
#include <map>
#include <stdexcept>

namespace TestSupport {

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The position is the digit's value: A is 0, a is 26, 0 is 52, + is 62 and - is 63.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

// Writes `value` at `at` in the host's byte order, growing the buffer with zeros if it is too
// short. Callers name T explicitly, since it decides how many bytes are written.
template <typename T>
void Put(std::vector<u8>& out, u64 at, T value) {
    if (out.size() < at + sizeof(T)) {
        out.resize(at + sizeof(T));
    }
    std::memcpy(out.data() + at, &value, sizeof(T));
}

template <typename T>
void Append(std::vector<u8>& out, T value) {
    Put(out, out.size(), value);
}

// The division also works for alignments that are not powers of two; 0 means no alignment. 0x4001
// aligned to 0x4000 gives 0x8000.
u64 AlignUp(u64 v, u64 a) { return a == 0 ? v : (v + a - 1) / a * a; }

struct Phdr {
    u32 type, flags;
    u64 offset, vaddr, filesz, memsz, align;
};

void PutPhdr(std::vector<u8>& out, u64 at, const Phdr& p) {
    Put<u32>(out, at, p.type);
    Put<u32>(out, at + 4, p.flags);
    Put<u64>(out, at + 8, p.offset);
    Put<u64>(out, at + 16, p.vaddr);
    // The physical address field repeats the virtual address.
    Put<u64>(out, at + 24, p.vaddr);
    Put<u64>(out, at + 32, p.filesz);
    Put<u64>(out, at + 40, p.memsz);
    Put<u64>(out, at + 48, p.align);
}

// A string table that stores each distinct string once, ended by a zero byte. The leading zero
// byte keeps offset 0 for the empty name: the first Add("ab") returns 1 and the next new string
// gets 4.
class Strings {
public:
    Strings() { data_.push_back(0); }
    u32 Add(const std::string& s) {
        const auto it = offsets_.find(s);
        if (it != offsets_.end()) {
            return it->second;
        }
        const u32 at = static_cast<u32>(data_.size());
        data_.insert(data_.end(), s.begin(), s.end());
        data_.push_back(0);
        offsets_[s] = at;
        return at;
    }
    const std::vector<u8>& Data() const { return data_; }

private:
    std::vector<u8> data_;
    std::map<std::string, u32> offsets_;
};

// Ids in first-seen order, continuing from `next`.
struct IdMap {
    // With `next` starting at 0, a name's position here equals its id; the loops that write module
    // and library entries rely on that.
    std::vector<std::string> names;
    std::map<std::string, u16> ids;
    u16 Get(const std::string& name, u16& next) {
        const auto it = ids.find(name);
        if (it != ids.end()) {
            return it->second;
        }
        names.push_back(name);
        return ids[name] = next++;
    }
};

} // namespace

// Writes the id in base 64, highest digit first and without leading zero digits: 0 is "A", 63 is
// "-", 64 is "BA", 4096 is "BAA". The top digit needs no modulo, because a 16-bit id divided by
// 4096 is at most 15.
std::string EncodeModuleId(u16 id) {
    std::string out;
    if (id >= 4096) {
        out += kAlphabet[id / 4096];
    }
    if (id >= 64) {
        out += kAlphabet[(id / 64) % 64];
    }
    out += kAlphabet[id % 64];
    return out;
}

BuiltModule BuildElf(const ModuleSpec& spec) {
    BuiltModule built;
    // Loadable segments: the caller's, then the TLS image and the process parameters.
    std::vector<ModuleSegment> segments = spec.segments;
    u64 image_end = 0;
    for (const ModuleSegment& s : segments) {
        // Memory beyond the stored bytes counts too, so the segments added below do not overlap a
        // zero-filled tail.
        image_end = std::max(image_end, s.vaddr + std::max<u64>(s.memsz, s.bytes.size()));
    }
    image_end = AlignUp(image_end, 0x4000);
    std::optional<std::size_t> tls_segment, param_segment;
    if (spec.tls) {
        tls_segment = segments.size();
        segments.push_back({1, 4, image_end, spec.tls->image, 0, 0x4000});
        // An empty image still gets 16 bytes of memory, matching the minimum by which `image_end`
        // advances. If the caller's segments end at 0x100, this one lies at 0x4000 and the next
        // free address is 0x8000.
        if (segments.back().bytes.empty()) {
            segments.back().memsz = 16;
        }
        image_end = AlignUp(image_end + std::max<u64>(16, spec.tls->image.size()), 0x4000);
    }
    if (spec.process_params) {
        param_segment = segments.size();
        segments.push_back({1, 4, image_end, *spec.process_params, 0, 0x4000});
        image_end = AlignUp(image_end + spec.process_params->size(), 0x4000);
    }
    built.next_free_vaddr = image_end;

    // Symbol names, ids and the tables of the dynamic library data.
    Strings strings;
    u16 next_module = 0, next_library = 0;
    IdMap modules, libraries;
    // The module and its default library are registered first and so get id 0, which the entries
    // written further down assume.
    modules.Get(spec.module_name, next_module);
    libraries.Get(spec.library_name, next_library);
    for (const ModuleExport& e : spec.exports) {
        libraries.Get(e.library.empty() ? spec.library_name : e.library, next_library);
    }
    // Taken before the imports are added: ids below this count are written as exported libraries,
    // the rest as imported ones.
    const std::size_t export_library_count = libraries.names.size();
    for (const ModuleImport& i : spec.imports) {
        modules.Get(i.module, next_module);
        libraries.Get(i.library, next_library);
    }
    std::map<std::string, u16> library_versions;
    for (const ModuleImport& i : spec.imports) {
        // `emplace` keeps the first version given for a library and ignores later ones.
        library_versions.emplace(i.library, i.library_version);
    }

    std::vector<u8> symtab(24, 0); // symbol 0 is the null symbol
    auto add_symbol = [&](const std::string& name, u8 info, u64 value) {
        const u64 at = symtab.size();
        Put<u32>(symtab, at, strings.Add(name));
        Put<u8>(symtab, at + 4, info);
        Put<u8>(symtab, at + 5, 0);
        // The section index is 1 for a symbol with a value and 0, undefined in ELF, for one
        // without, as for imports.
        Put<u16>(symtab, at + 6, value ? 1 : 0);
        Put<u64>(symtab, at + 8, value);
        Put<u64>(symtab, at + 16, 0);
    };
    // Joins the nid with the two encoded ids: "abc" in library 1 of module 2 becomes "abc#B#C".
    // `at` throws for an unregistered name, so the ids must be collected first.
    auto symbol_name = [&](const std::string& nid, const std::string& library, const std::string& module) {
        return nid + "#" + EncodeModuleId(libraries.ids.at(library)) + "#" + EncodeModuleId(modules.ids.at(module));
    };
    built.first_import_symbol = 1;
    std::vector<u8> rela, jmprel;
    auto put_reloc = [](std::vector<u8>& table, u64 offset, u32 type, u32 symbol, std::int64_t addend) {
        Append<u64>(table, offset);
        // The symbol index fills the upper 32 bits and the type the lower: symbol 3 with type 7
        // gives 0x300000007.
        Append<u64>(table, (static_cast<u64>(symbol) << 32) | type);
        Append<std::int64_t>(table, addend);
    };
    // Runs in step with the symbol table, where index 0 is the null symbol. Imports must therefore
    // be added before the exports and raw symbols, or their relocations would name the wrong
    // entries.
    u32 index = 1;
    for (const ModuleImport& i : spec.imports) {
        // The high four bits hold the binding, here 1 for global, and the low four the symbol
        // type.
        add_symbol(symbol_name(i.nid, i.library, i.module), static_cast<u8>(0x10 | i.type), 0);
        if (i.plt) {
            put_reloc(jmprel, i.slot, 7, index, i.addend); // R_X86_64_JUMP_SLOT
        } else {
            put_reloc(rela, i.slot, 6, index, i.addend); // R_X86_64_GLOB_DAT
        }
        ++index;
    }
    for (const ModuleExport& e : spec.exports) {
        add_symbol(symbol_name(e.nid, e.library.empty() ? spec.library_name : e.library, spec.module_name),
                   static_cast<u8>((e.bind << 4) | e.type), e.value);
    }
    for (const ModuleRawSymbol& r : spec.raw_symbols) {
        add_symbol(r.name, r.info, r.value);
    }
    for (const ModuleRelocation& r : spec.relocations) {
        put_reloc(r.plt ? jmprel : rela, r.offset, r.type, r.symbol, r.addend);
    }
    const u64 symbol_count = symtab.size() / 24;
    // One bucket and a chain entry per symbol, with bucket and chains all zero. A lookup by hash
    // finds nothing in it, but the chain count still tells the number of symbols.
    std::vector<u8> hash;
    Append<u32>(hash, 1);
    Append<u32>(hash, static_cast<u32>(symbol_count));
    Append<u32>(hash, 0);
    for (u64 i = 0; i < symbol_count; ++i) {
        Append<u32>(hash, 0);
    }

    // Module and library entries and the other names go into the string table before it is laid out.
    auto entry_value = [](u32 name, u16 version, u16 id) {
        // Packs the name offset into bits 0 to 31, the version into 32 to 47 and the id into 48 to
        // 63: name 5, version 1, id 2 gives 0x0002000100000005.
        return static_cast<u64>(name) | (static_cast<u64>(version) << 32) | (static_cast<u64>(id) << 48);
    };
    std::vector<std::pair<std::int64_t, u64>> module_tags;
    module_tags.push_back({0x6100000D, entry_value(strings.Add(spec.module_name), 1, 0)});
    for (std::size_t m = 1; m < modules.names.size(); ++m) {
        module_tags.push_back({0x6100000F, entry_value(strings.Add(modules.names[m]), 1, static_cast<u16>(m))});
    }
    for (std::size_t l = 0; l < libraries.names.size(); ++l) {
        const bool exported = l < export_library_count;
        const auto v = library_versions.find(libraries.names[l]);
        const u16 version = exported || v == library_versions.end() ? 1 : v->second;
        module_tags.push_back({exported ? 0x61000013 : 0x61000015,
                               entry_value(strings.Add(libraries.names[l]), version, static_cast<u16>(l))});
    }
    const u32 file_name = strings.Add(spec.module_name + ".prx");
    std::vector<u32> needed;
    for (const std::string& n : spec.needed) {
        needed.push_back(strings.Add(n));
    }

    std::vector<u8> dynlib;
    // Copies a table to the next multiple of 8 and returns its offset. Being a copy, it misses
    // later additions, so a table must be complete before it is placed.
    auto place = [&](const std::vector<u8>& table) {
        const u64 at = AlignUp(dynlib.size(), 8);
        dynlib.resize(at);
        dynlib.insert(dynlib.end(), table.begin(), table.end());
        return at;
    };
    // These offsets count from the start of the dynamic data; add `dynlib_offset` for the position
    // in the file.
    built.strtab_offset = place(strings.Data());
    built.symtab_offset = place(symtab);
    const u64 hash_offset = place(hash);
    built.rela_offset = place(rela);
    built.jmprel_offset = place(jmprel);

    std::vector<std::pair<std::int64_t, u64>> dyn = {
        {0x61000025, hash_offset},
        {0x6100003D, hash.size()},
        {0x61000035, built.strtab_offset},
        {0x61000037, strings.Data().size()},
        {0x61000039, built.symtab_offset},
        {0x6100003F, symtab.size()},
        {0x6100003B, 24},
        {0x61000029, built.jmprel_offset},
        {0x6100002D, jmprel.size()},
        {0x6100002B, 7},
        {0x6100002F, built.rela_offset},
        {0x61000031, rela.size()},
        {0x61000033, 24},
        {0x61000009, file_name},
    };
    if (spec.init) {
        dyn.push_back({12, *spec.init});
    }
    if (spec.fini) {
        dyn.push_back({13, *spec.fini});
    }
    if (spec.fingerprint) {
        dyn.push_back({0x61000007, *spec.fingerprint});
    }
    dyn.insert(dyn.end(), module_tags.begin(), module_tags.end());
    for (u32 n : needed) {
        dyn.push_back({1, n});
    }
    dyn.insert(dyn.end(), spec.extra_dynamic.begin(), spec.extra_dynamic.end());
    // The zero entry ends the list, so the caller's extra entries have to come before it.
    dyn.push_back({0, 0});
    std::vector<u8> dynamic;
    for (const auto& [tag, value] : dyn) {
        Append<std::int64_t>(dynamic, tag);
        Append<u64>(dynamic, value);
    }
    // Placed last, because its entries hold the offsets of the tables placed above.
    const u64 dynamic_in_dynlib = place(dynamic);

    // Program headers and file layout.
    std::vector<Phdr> phdrs;
    std::vector<u8> elf;
    // Must equal the number of headers pushed after the segment loop, since the segment data
    // starts right behind the space reserved here. One segment with dynamic data makes 64 + 56 * 3
    // = 232, so data starts at 240.
    const std::size_t extra = (spec.tls ? 1 : 0) + (spec.process_params ? 1 : 0) + (spec.with_dynamic ? 2 : 0);
    const u64 header_end = 64 + 56 * (segments.size() + extra);
    u64 cursor = AlignUp(header_end, 16);
    std::vector<u64> segment_offsets;
    for (const ModuleSegment& s : segments) {
        segment_offsets.push_back(cursor);
        // A `memsz` of 0 stands for the size of the bytes. The alignment goes only into the
        // header; file offsets advance in steps of 16.
        Phdr p{s.type, s.flags, cursor, s.vaddr, s.bytes.size(), s.memsz ? s.memsz : s.bytes.size(), s.align};
        phdrs.push_back(p);
        elf.resize(std::max<u64>(elf.size(), cursor + s.bytes.size()));
        if (!s.bytes.empty()) {
            std::memcpy(elf.data() + cursor, s.bytes.data(), s.bytes.size());
        }
        cursor = AlignUp(cursor + s.bytes.size(), 16);
    }
    // This header points at the bytes of the loadable segment added for the image, so the image is
    // stored once.
    if (spec.tls) {
        const ModuleSegment& s = segments[*tls_segment];
        phdrs.push_back({7, 4, segment_offsets[*tls_segment], s.vaddr, spec.tls->image.size(),
                         spec.tls->memsz ? spec.tls->memsz : spec.tls->image.size(), spec.tls->align});
    }
    if (spec.process_params) {
        const ModuleSegment& s = segments[*param_segment];
        phdrs.push_back({0x61000001, 4, segment_offsets[*param_segment], s.vaddr, s.bytes.size(), s.bytes.size(), 8});
    }
    if (spec.with_dynamic) {
        built.dynlib_offset = cursor;
        // Unlike the table offsets, this one counts from the start of the file.
        built.dynamic_offset = cursor + dynamic_in_dynlib;
        elf.resize(cursor + dynlib.size());
        std::memcpy(elf.data() + cursor, dynlib.data(), dynlib.size());
        phdrs.push_back({2, 6, built.dynamic_offset, 0, dynamic.size(), dynamic.size(), 8});
        phdrs.push_back({0x61000000, 4, cursor, 0, dynlib.size(), 0, 16});
    }
    // With no segment bytes and no dynamic data the buffer is still empty here, and the memcpy
    // below does not grow it.
    elf.resize(std::max<u64>(elf.size(), header_end));
    const u8 ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 9, 0};
    std::memcpy(elf.data(), ident, 16);
    Put<u16>(elf, 16, spec.e_type);
    Put<u16>(elf, 18, 0x3E);
    Put<u32>(elf, 20, 1);
    Put<u64>(elf, 24, spec.entry);
    // Program headers follow the 64-byte file header directly. There is no section table, so its
    // offset and count stay 0.
    Put<u64>(elf, 32, 64);
    Put<u64>(elf, 40, 0);
    Put<u32>(elf, 48, 0);
    Put<u16>(elf, 52, 64);
    Put<u16>(elf, 54, 56);
    Put<u16>(elf, 56, static_cast<u16>(phdrs.size()));
    Put<u16>(elf, 58, 64);
    Put<u16>(elf, 60, 0);
    Put<u16>(elf, 62, 0);
    for (std::size_t i = 0; i < phdrs.size(); ++i) {
        PutPhdr(elf, 64 + 56 * i, phdrs[i]);
    }
    // Runs on the finished file, so a test can alter any byte, headers included, without a later
    // step overwriting it.
    if (spec.patch) {
        spec.patch(elf);
    }
    built.bytes = std::move(elf);
    return built;
}

BuiltModule BuildSelf(const ModuleSpec& spec) {
    BuiltModule plain = BuildElf(spec);
    const std::vector<u8>& elf = plain.bytes;
    u16 phnum;
    // Read back from the bytes, so a count changed by the spec's patch takes effect here as well.
    std::memcpy(&phnum, elf.data() + 56, 2);
    struct Blocked {
        u32 index;
        u64 offset, size;
    };
    std::vector<Blocked> blocked;
    // The size check ends the loop when the count claims more headers than the file holds.
    for (u32 i = 0; i < phnum && 64 + 56 * (i + 1) <= elf.size(); ++i) {
        u32 type;
        u64 offset, filesz;
        std::memcpy(&type, elf.data() + 64 + 56 * i, 4);
        std::memcpy(&offset, elf.data() + 64 + 56 * i + 8, 8);
        std::memcpy(&filesz, elf.data() + 64 + 56 * i + 32, 8);
        if ((type == 1 || type == 0x61000010 || type == 0x61000000) && filesz != 0) {
            blocked.push_back({i, offset, filesz});
        }
    }
    // One entry more than the stored segments, for the decoy in entry 0. Two stored segments make
    // 3 entries, and the ELF headers start at 32 + 32 * 3 = 128.
    const u64 count = blocked.size() + 1;
    const u64 elf_offset = 32 + 32 * count;
    // Only the ELF and program headers are copied here, unchanged, so their offsets still refer to
    // the plain ELF's layout.
    const u64 headers = std::min<u64>(elf.size(), 64 + 56 * u64{phnum});
    std::vector<u8> out(elf_offset);
    out.insert(out.end(), elf.begin(), elf.begin() + static_cast<std::ptrdiff_t>(headers));
    // An unblocked segment with the index of the first program header and bytes that must never
    // be copied.
    out.resize(AlignUp(out.size(), 16));
    const u64 decoy = out.size();
    out.resize(decoy + 64, 0xEE);
    Put<u64>(out, 32, 0x10004);
    Put<u64>(out, 40, decoy);
    Put<u64>(out, 48, 64);
    Put<u64>(out, 56, 64);
    for (std::size_t b = 0; b < blocked.size(); ++b) {
        out.resize(AlignUp(out.size(), 16));
        const u64 at = out.size();
        // A segment reaching past the end of the ELF is cut to the bytes that exist, while its
        // entry below still states the full size.
        const u64 end = std::min<u64>(elf.size(), blocked[b].offset + blocked[b].size);
        if (blocked[b].offset < end) {
            out.insert(out.end(), elf.begin() + static_cast<std::ptrdiff_t>(blocked[b].offset),
                       elf.begin() + static_cast<std::ptrdiff_t>(end));
        }
        // Entry b + 1, because entry 0 belongs to the decoy. The program header index goes in from
        // bit 20 up: index 2 gives 0x202804.
        const u64 header = 32 + 32 * (b + 1);
        Put<u64>(out, header, 0x2804 | (u64{blocked[b].index} << 20));
        Put<u64>(out, header + 8, at);
        Put<u64>(out, header + 16, blocked[b].size);
        Put<u64>(out, header + 24, blocked[b].size);
    }
    // The header is filled in last, in the space zeroed at the start, because it records the final
    // size of the file.
    Put<u32>(out, 0, 0x1D3D154F);
    const u8 ident[6] = {0x00, 0x01, 0x01, 0x12, 0x01, 0x01};
    std::memcpy(out.data() + 4, ident, 6);
    // A 16-bit field, which holds the offset for up to 2046 entries.
    Put<u16>(out, 12, static_cast<u16>(elf_offset));
    Put<u16>(out, 14, 0);
    Put<u32>(out, 16, static_cast<u32>(out.size()));
    Put<u16>(out, 24, static_cast<u16>(count));
    plain.bytes = std::move(out);
    // The other offsets in the result still count from the start of the plain ELF.
    plain.elf_offset = elf_offset;
    return plain;
}

} // namespace TestSupport
