#pragma once
// An asset catalog of programs embedded in a synthetic executable, for the contract's tests and
// benchmarks: linked programs written one after the other into eboot.bin, mapped and read back
// as the catalog reads them, each tagged with its place.
#include <memory>
#include <string>
#include <vector>

#include "gpu/aot/asset_catalog.h"
#include "gpu/aot/eboot_image.h"
#include "support/shader_image.h"
#include "support/temp_dir.h"

namespace TestSupport {

// A usage slot of a linked program's header.
constexpr u32 UsageSlot(u32 type, u32 apiSlot, u32 start, u32 flags) {
    return type | apiSlot << 8 | start << 16 | flags << 24;
}

struct EmbeddedCatalog {
    TempDir dir;
    Gpu::Aot::Catalog catalog;

    explicit EmbeddedCatalog(const std::vector<LinkedProgramSpec>& programs) {
        std::vector<u8> bytes(16, 0);
        std::vector<u64> offsets;
        for (const LinkedProgramSpec& spec : programs) {
            const auto image = WriteLinkedProgram(spec);
            offsets.push_back(bytes.size());
            bytes.insert(bytes.end(), image.bytes.begin(), image.bytes.end());
            bytes.resize((bytes.size() + 15) & ~std::size_t{15}, 0);
        }
        catalog.eboot = std::make_unique<Gpu::Aot::MappedFile>(
            dir.Write("eboot.bin", {reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            Gpu::Aot::EmbeddedProgram& p = catalog.embedded.emplace_back();
            Gpu::Aot::ReadLinkedProgram(p, catalog.eboot->bytes(), offsets[i], programs[i].stage,
                                        catalog.eboot->size(), 0);
            p.tag = i + 1;
        }
    }
};

// The words with every `literal` replaced by `value`: programs told apart by their code.
inline std::vector<u32> WithLiteral(std::vector<u32> words, u32 literal, u32 value) {
    for (u32& w : words) {
        w = w == literal ? value : w;
    }
    return words;
}

} // namespace TestSupport
