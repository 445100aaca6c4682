// The executable image reader and the linked program reader over hostile files: every offset
// they hand out lies inside the file, and every failure is one of their texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "gpu/aot/eboot_image.h"

namespace {

std::uint64_t Tail(const std::uint8_t* data, std::size_t size, std::size_t at) {
    std::uint64_t v = 0;
    if (size >= at + 8) {
        std::memcpy(&v, data + size - at - 8, 8);
    }
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The last 24 bytes choose the request; all bytes are the file.
    const std::vector<std::uint8_t> file(data, data + size);
    const std::uint64_t address = Tail(data, size, 0);
    const std::uint64_t length = Tail(data, size, 8) & 0xFFFF;
    const std::uint64_t header = Tail(data, size, 16) % (size + 1);
    try {
        const std::uint64_t offset = Gpu::Aot::EbootFileOffset(file, address, length);
        if (offset > size || length > size - offset) {
            std::abort();
        }
    } catch (const std::runtime_error&) {
    }
    for (const std::uint32_t stage : {0u, 1u, 4u}) {
        for (const std::uint64_t code : {std::uint64_t{0}, header + 64}) {
            Gpu::Aot::LinkedProgram program;
            try {
                Gpu::Aot::ReadLinkedProgram(program, file, header, stage, size, code);
                if (program.footerOffset + 28 > size || program.codeOffset + 8 > size) {
                    std::abort();
                }
            } catch (const std::runtime_error&) {
            }
        }
    }
    return 0;
}
