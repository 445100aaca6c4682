// Feeds arbitrary bytes to the module file reader: header reading, the ELF checks, the search of
// the SELF segment table, the check that a segment is stored whole, and segment copies.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/support/memory_file.h"
#include "orbis/core/loader/elf.h"

namespace {

using FuzzSupport::MemoryFile;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    Core::Loader::Elf elf;
    elf.OpenFile(std::make_unique<MemoryFile>(data, size));
    if (!elf.IsElfFile()) {
        return 0;
    }
    std::vector<u8> buffer(64 * 1024);
    bool param_found = true;
    for (const auto& p : elf.GetProgramHeaders()) {
        const bool found = elf.FindSegmentSource(p.p_offset).has_value();
        (void)elf.IsStored(p.p_offset, p.p_filesz);
        if (p.p_type == Core::Loader::PT_SCE_PROCPARAM) {
            param_found = found;
        }
        if (found) {
            elf.LoadSegment(reinterpret_cast<u64>(buffer.data()), p.p_offset, std::min<u64>(p.p_filesz, buffer.size()));
        }
    }
    if (param_found) {
        elf.CompiledSdkVersion();
    }
    return 0;
}
