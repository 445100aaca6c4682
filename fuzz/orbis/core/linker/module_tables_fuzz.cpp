// Feeds arbitrary dynamic tables to a module record without guest memory: the dynamic walk, the
// table bounds, the symbol tables, and the checks and lookups relocation does before it writes.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "orbis/core/linker/linker.h"
#include "orbis/core/linker/module.h"

namespace {

struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Throw(const std::string& message) { throw Refused(message); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static bool init = [] {
        Core::SetModuleRefusalHandler(&Throw);
        return true;
    }();
    (void)init;
    if (size < 2) {
        return 0;
    }
    const std::size_t dynamic_size = std::min<std::size_t>(size - 2, (data[0] | (data[1] << 8)) & ~std::size_t{15});
    std::vector<u8> dynamic(data + 2, data + 2 + dynamic_size);
    std::vector<u8> dynlib(data + 2 + dynamic_size, data + size);
    static Core::Linker linker(nullptr);
    Core::Module module(nullptr, "fuzz.prx", 0);
    module.base_virtual_addr = 0x10000;
    module.aligned_base_size = 0x10000;
    try {
        module.LoadDynamicTables(std::move(dynamic), std::move(dynlib));
        for (int table = 0; table < 2; ++table) {
            const u64 count = table == 0 ? module.RelaCount() : module.JmpRelCount();
            const Core::Relocation* rels = table == 0 ? module.Rela() : module.JmpRel();
            for (u64 i = 0; i < count && i < 256; ++i) {
                Core::Relocation rel;
                std::memcpy(&rel, &rels[i], sizeof(rel));
                const u32 type = static_cast<u32>(rel.info);
                if (type != 1 && type != 6 && type != 7) {
                    continue;
                }
                const Core::ElfSymbol& sym = module.Symbol(rel.info >> 32);
                const char* name = module.String(sym.name);
                const u8 bind = sym.info >> 4;
                const u8 sym_type = sym.info & 0xF;
                if ((bind == 1 || bind == 2) && sym_type <= 2) {
                    linker.Resolve(name, static_cast<Core::Loader::SymbolType>(sym_type == 0 ? 4 : sym_type == 1 ? 2 : 1),
                                   &module);
                }
                (void)module.ContainsRange(module.base_virtual_addr + rel.offset, 8);
            }
        }
    } catch (const Refused&) {
    }
    return 0;
}
