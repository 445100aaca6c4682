// Feeds arbitrary dynamic tables to a module record without guest memory: the dynamic walk, the
// table bounds, the symbol tables, and the checks and lookups relocation does before it writes.
#include <cstring>
#include <string>
#include <vector>

#include "orbis/core/linker/linker.h"
#include "orbis/core/linker/module.h"

namespace {

// Builds a dynamic table and its data from the input, loads both into a fresh module, then walks
// its two relocation tables as far as symbol lookup and the range check, writing nothing to the
// target. Template supplies the starting bytes in patch mode; otherwise the input is split into
// the two tables. A ModuleRefused at any point is a normal end, while any other exception escapes
// and counts as a crash.
template <typename T>
void Put(std::vector<u8>& out, T value) {
    const auto* p = reinterpret_cast<const u8*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

// A small consistent pair of tables (two symbols, one import and one export, a RELA and a PLT
// relocation) that inputs starting with an odd byte patch instead of replacing.
struct Template {
    std::vector<u8> dynamic;
    std::vector<u8> data;
    Template() {
        const std::string strings = std::string("\0") + "AAAAAAAAAAA#B#B\0" + "BBBBBBBBBBB#A#A\0" + "libA\0" + "libB\0";
        data.assign(strings.begin(), strings.end());
        data.resize(64, 0);
        const u64 symtab = data.size();
        // Three 24-byte ELF symbols, the first all zero as the format's null entry. Info 0x12
        // means global binding (1) and function type (2).
        for (int i = 0; i < 3; ++i) {
            Put<u32>(data, i == 0 ? 0 : i == 1 ? 1 : 17);
            Put<u8>(data, i == 0 ? 0 : 0x12);
            Put<u8>(data, 0);
            Put<u16>(data, 0);
            Put<u64>(data, i == 2 ? 0x100 : 0);
            Put<u64>(data, 0);
        }
        const u64 rela = data.size();
        Put<u64>(data, 0x10);
        // The symbol index sits in the high half of info and the type in the low half, here symbol
        // 1 with type 6.
        Put<u64>(data, (u64{1} << 32) | 6);
        Put<s64>(data, 0);
        const u64 jmprel = data.size();
        Put<u64>(data, 0x18);
        Put<u64>(data, (u64{2} << 32) | 7);
        Put<s64>(data, 0);
        // Sizes and offsets repeat the layout built above: 64 bytes of strings, 72 for three
        // symbols and 24 for each relocation. A change there must be made here too.
        const std::pair<s64, u64> tags[] = {
            {0x61000035, 0}, {0x61000037, 64}, {0x61000039, symtab}, {0x6100003F, 72}, {0x6100003B, 24},
            {0x6100002F, rela}, {0x61000031, 24}, {0x61000029, jmprel}, {0x6100002D, 24},
            {0x6100000D, 33 | (u64{1} << 32)}, {0x61000013, 33 | (u64{1} << 32)},
            {0x6100000F, 38 | (u64{1} << 32) | (u64{1} << 48)}, {0x61000015, 38 | (u64{1} << 32) | (u64{1} << 48)},
            {0, 0}};
        for (const auto& [tag, value] : tags) {
            Put<s64>(dynamic, tag);
            Put<u64>(dynamic, value);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    std::vector<u8> dynamic, dynlib;
    if (data[0] & 1) {
        // Patch mode: (offset, value) byte pairs over the template, offsets past the dynamic
        // table landing in the data.
        static const Template base;
        dynamic = base.dynamic;
        dynlib = base.data;
        for (std::size_t i = 1; i + 1 < size; i += 2) {
            // One byte reaches offsets 0 to 255. The 14 dynamic entries of 16 bytes take 0 to 223,
            // and 224 to 255 fall on the first 32 bytes of the data, so 230 changes dynlib[6].
            const std::size_t at = data[i];
            if (at < dynamic.size()) {
                dynamic[at] = data[i + 1];
            } else if (at - dynamic.size() < dynlib.size()) {
                dynlib[at - dynamic.size()] = data[i + 1];
            }
        }
    } else {
        // The claimed size is rounded down to whole 16-byte entries before it is capped by the
        // input, so a short input can still end in a partial entry: 32 claimed with 28 bytes left
        // gives 28 and no data.
        const std::size_t dynamic_size = std::min<std::size_t>(size - 2, (data[0] | (data[1] << 8)) & ~std::size_t{15});
        dynamic.assign(data + 2, data + 2 + dynamic_size);
        dynlib.assign(data + 2 + dynamic_size, data + size);
    }
    static Core::Linker linker(nullptr);
    Core::Module module(nullptr, "fuzz.prx", 0);
    // Nothing is mapped, so the module's address range is set by hand for the range check below.
    module.base_virtual_addr = 0x10000;
    module.aligned_base_size = 0x10000;
    try {
        module.LoadDynamicTablesForTest(std::move(dynamic), std::move(dynlib));
        for (int table = 0; table < 2; ++table) {
            const u64 count = table == 0 ? module.RelaCount() : module.JmpRelCount();
            // The count comes from the input's tables, so the cap bounds the time spent on one
            // input.
            for (u64 i = 0; i < count && i < 256; ++i) {
                const Core::Relocation rel = table == 0 ? module.RelaAt(i) : module.JmpRelAt(i);
                const u32 type = static_cast<u32>(rel.info);
                // Only the x86-64 types that take a symbol's address go on: 1 (64-bit), 6 (GOT
                // entry) and 7 (PLT slot).
                if (type != 1 && type != 6 && type != 7) {
                    continue;
                }
                const Core::ElfSymbol sym = module.Symbol(rel.info >> 32);
                const char* name = module.String(sym.name);
                const u8 bind = sym.info >> 4;
                const u8 sym_type = sym.info & 0xF;
                // Local symbols are not looked up by name; global (1) and weak (2) ones are.
                if ((bind == 1 || bind == 2) && sym_type <= 2) {
                    linker.Resolve(name, static_cast<Core::Loader::SymbolType>(sym_type == 0 ? 4 : sym_type == 1 ? 2 : 1),
                                   &module);
                }
                (void)module.ContainsRange(module.base_virtual_addr + rel.offset, 8);
            }
        }
    } catch (const Core::ModuleRefused&) {
    }
    return 0;
}
