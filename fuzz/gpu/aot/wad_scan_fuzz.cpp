// The WAD walker over hostile archives: every binding it makes names a model, submesh and
// material it holds, every program it reads lies inside the file, and every failure is a
// runtime error. The first byte chooses between the input's raw bytes and records built from it
// (a kind, a name and a payload each), so that every record kind is dispatched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "gpu/aot/wad_scan.h"

namespace {

constexpr std::uint32_t kKinds[] = {0, 1, 2, 3, 0x00520001, 0x00560001, 0x00770001, 0x000D0001};

std::vector<std::uint8_t> BuildRecords(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    while (at + 4 <= size) {
        const std::uint32_t kind = kKinds[data[at] % std::size(kKinds)];
        const char name[2] = {static_cast<char>('a' + data[at + 1] % 4), 0};
        std::size_t length = data[at + 2] | std::size_t{data[at + 3]} << 8;
        at += 4;
        length = std::min(length, size - at);
        out.resize((out.size() + 15) & ~std::size_t{15}, 0);
        const std::size_t header = out.size();
        out.resize(header + 64 + length, 0);
        const auto declared = static_cast<std::uint32_t>(length);
        std::memcpy(out.data() + header, &kind, 4);
        std::memcpy(out.data() + header + 4, &declared, 4);
        std::memcpy(out.data() + header + 8, name, 2);
        if (length != 0) {
            std::memcpy(out.data() + header + 64, data + at, length);
        }
        at += length;
    }
    return out;
}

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
    if (data[0] & 1) {
        Check(BuildRecords(data + 1, size - 1));
    } else {
        Check(std::vector<std::uint8_t>(data + 1, data + size));
    }
    return 0;
}
