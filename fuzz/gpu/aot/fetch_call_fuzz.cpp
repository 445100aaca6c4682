// The fetch-shader call walk, the search behind a footer and the construction from a header over
// arbitrary words: no read leaves them, and a built shader ends with its return.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "gpu/aot/fetch_shader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint32_t> words(size / 4);
    if (!words.empty()) {
        std::memcpy(words.data(), data, words.size() * 4);
    }
    (void)Gpu::Aot::CallsFetchShader(words);
    const std::vector<std::uint8_t> file(data, data + size);
    const std::uint64_t footer = size > 0 ? data[0] : 0;
    if (const auto found = Gpu::Aot::FindFetchShader(file, footer)) {
        if (found->offset + found->bytes > size || found->words.size() * 4 != found->bytes) {
            std::abort();
        }
    }
    try {
        const auto built = Gpu::Aot::BuildFetchShader(file, words.empty() ? 0 : words[0], words.size() > 1 ? words[1] : 0);
        if (built.empty() || built.back() != 0xBE802000) {
            std::abort();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
