// The contract readers over hostile files: an accepted contract has only entries that lie inside
// the files, and writing either file back gives the same contract.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/aot/contract_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint64_t> sizes = {0x10000, 0x100, 7};
    for (const std::uint64_t key : {std::uint64_t{0}, std::uint64_t{0x0706050403020100}}) {
        if (const auto read = Gpu::Aot::DecodeContract({data, size}, key, sizes, {})) {
            for (const auto& e : *read) {
                if (e.fileIndex >= sizes.size() || e.codeOffset > sizes[e.fileIndex] ||
                    e.codeSize > sizes[e.fileIndex] - e.codeOffset || e.fetchOffset > sizes[e.fileIndex] ||
                    e.fetchSize > sizes[e.fileIndex] - e.fetchOffset) {
                    std::abort();
                }
            }
            const auto bytes = Gpu::Aot::EncodeContract(key, *read);
            if (Gpu::Aot::DecodeContract(bytes, key, sizes, {}) != read) {
                std::abort();
            }
        }
        if (const auto pairs = Gpu::Aot::DecodePipelineContract({data, size}, key)) {
            const auto bytes = Gpu::Aot::EncodePipelineContract(key, *pairs);
            // The zero words of the header are not read, so only the rest must come back.
            if (bytes.size() != size || std::memcmp(bytes.data() + 24, data + 24, size - 24) != 0) {
                std::abort();
            }
        }
    }
    return 0;
}
