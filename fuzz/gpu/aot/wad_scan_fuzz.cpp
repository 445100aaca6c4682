// The WAD walker over hostile archives: every binding it makes names a model, submesh and
// material it holds, every program it reads lies inside the file, and every failure is a
// runtime error. The first byte chooses between the input's raw bytes and records built from it
// (a kind, a name and a payload each), so that every record kind is dispatched.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "fuzz/support/wad_records.h"
#include "gpu/aot/wad_scan.h"

namespace {

void Check(const std::vector<std::uint8_t>& bytes) {
    Gpu::Aot::VertexFormatWords formats{};
    for (std::uint32_t i = 0; i < formats.size(); ++i) {
        formats[i] = i * 0x01010101u;
    }
    Gpu::Aot::WadScan scan;
    try {
        Gpu::Aot::WalkWad(bytes, formats, scan);
    } catch (const std::runtime_error&) {
        return;
    }
    for (const auto& b : scan.bindings) {
        if (b.model >= scan.layouts.size() || b.submesh >= scan.layouts[b.model].size() || b.material >= scan.materials.size()) {
            std::abort();
        }
    }
    for (const auto& pair : scan.pairs) {
        for (const auto* program : {&pair.vertex, &pair.pixel}) {
            if (*program && ((*program)->footerOffset + 28 > bytes.size() || (*program)->codeOffset + 8 > bytes.size())) {
                std::abort();
            }
        }
        for (const auto& input : pair.inputs) {
            if (input.slot > 15) {
                std::abort();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    Check(FuzzSupport::WadFuzzBytes(data, size));
    return 0;
}
