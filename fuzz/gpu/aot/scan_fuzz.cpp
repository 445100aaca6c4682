// The program scan over arbitrary bytes: every record it makes lies inside the bytes, with its
// fetch shader behind the footer and a stage type it keeps.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gpu/aot/program_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<Gpu::Aot::Program> found;
    Gpu::Aot::ScanFile({data, size}, 0, found);
    for (const auto& p : found) {
        const bool inside = p.codeOffset + p.codeSize + Gpu::Aot::kFooterBytes <= size &&
                            (p.fetchSize == 0 || (p.fetchOffset == p.codeOffset + p.codeSize + Gpu::Aot::kFooterBytes &&
                                                  p.fetchOffset + p.fetchSize <= size));
        if (!inside || !Gpu::Aot::KeptStageType(p.type) || p.codeSize < 8) {
            std::abort();
        }
    }
    return 0;
}
