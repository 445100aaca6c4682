// The index reader over hostile files: an accepted catalog has only records that lie inside the
// files, and writing it back gives the same catalog.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gpu/aot/wad_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint64_t> sizes = {0x10000, 0x100, 7};
    for (const std::uint64_t key : {std::uint64_t{0}, std::uint64_t{0x0706050403020100}}) {
        const auto read = Gpu::Aot::DecodeWadIndex({data, size}, key, sizes);
        if (!read) {
            continue;
        }
        for (const auto& p : *read) {
            if (p.fileIndex >= sizes.size() || p.codeOffset > sizes[p.fileIndex] ||
                p.codeSize > sizes[p.fileIndex] - p.codeOffset) {
                std::abort();
            }
        }
        const auto bytes = Gpu::Aot::EncodeWadIndex(key, 3, *read);
        if (Gpu::Aot::DecodeWadIndex(bytes, key, sizes) != read) {
            std::abort();
        }
    }
    return 0;
}
