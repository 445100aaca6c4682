#pragma once
// Game files for the contract's tests: linked program headers laid out as the game links them
// (usage slots, vertex inputs and exports, pixel input semantics) with a little code behind each,
// mapped from a temporary folder, and the catalog tables the contract reads.
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gpu/aot/configuration.h"
#include "gpu/aot/eboot_tables.h"
#include "gpu/aot/mapped_file.h"
#include "orbis/common/types.h"
#include "support/temp_dir.h"

namespace AotTest {

struct HeaderSpec {
    std::uint32_t stage = 0; // 0 pixel, 1 vertex, 4 compute
    std::uint64_t hash = 0;
    std::vector<std::uint32_t> usage;                      // type | API slot << 8 | flags << 24
    std::uint8_t vertexInputs = 1;                         // vertex layout
    std::vector<std::pair<std::uint8_t, std::uint8_t>> exports; // vertex: semantic, export byte
    std::vector<std::pair<std::uint8_t, std::uint8_t>> inputs;  // pixel: semantic, flags
};

// Headers appended one after the other, each followed by 16 bytes of code.
struct ProgramFile {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(16, 0);

    Gpu::Aot::LinkedProgram Add(const HeaderSpec& s) {
        Gpu::Aot::LinkedProgram p;
        p.hash = s.hash;
        p.stage = s.stage;
        p.usageSlots = s.usage;
        p.headerOffset = bytes.size();
        std::vector<std::uint8_t> h(s.stage == 0 ? 60 : 40, 0);
        h[3] = static_cast<std::uint8_t>(s.usage.size());
        for (const std::uint32_t u : s.usage) {
            h.resize(h.size() + 4);
            std::memcpy(h.data() + h.size() - 4, &u, 4);
        }
        if (s.stage == 1) {
            h[36] = s.vertexInputs;
            h[37] = static_cast<std::uint8_t>(s.exports.size());
            h.resize(h.size() + 4 * std::size_t{s.vertexInputs}, 0);
            for (const auto& [semantic, byte] : s.exports) {
                h.push_back(semantic);
                h.push_back(byte);
            }
        } else if (s.stage == 0) {
            h[56] = static_cast<std::uint8_t>(s.inputs.size());
            for (const auto& [semantic, flags] : s.inputs) {
                h.push_back(semantic);
                h.push_back(flags);
            }
        }
        bytes.insert(bytes.end(), h.begin(), h.end());
        p.codeOffset = bytes.size();
        for (std::uint32_t i = 0; i < 16; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(s.hash + i));
        }
        p.footerOffset = bytes.size();
        return p;
    }

    std::unique_ptr<Gpu::Aot::MappedFile> Map(const TestSupport::TempDir& dir, const std::string& name) const {
        return std::make_unique<Gpu::Aot::MappedFile>(dir.Write(name, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
    }
};

// Tables with the six engine textures on semantics 40 to 45, none of them conditional.
inline Gpu::Aot::EbootTables Tables(std::uint32_t msaaLevel = 0) {
    Gpu::Aot::EbootTables t;
    t.msaaLevel = msaaLevel;
    t.semanticImageTypes.fill(Gpu::Aot::kImage2d);
    t.defaultTarget.dataFormat = 10;
    t.defaultTarget.numFormat = 0;
    for (std::uint32_t i = 0; i < 6; ++i) {
        Gpu::Aot::EngineTexture& e = t.engineTextures.emplace_back();
        e.semantic = 40 + i;
        e.descriptor.width = static_cast<std::uint16_t>(100 + i);
        e.explicitType = 1;
    }
    return t;
}

} // namespace AotTest
