#pragma once
// The tables the game executable keeps at fixed virtual addresses of the one build the runtime
// accepts: its vertex formats, the shader programs linked into it, its material table and its
// texture semantics, read into what the contract needs. An executable whose values differ fails
// with a fixed text.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gpu/aot/eboot_image.h"
#include "gpu/aot/material_texture_records.h"
#include "gpu/aot/wad_record.h"

namespace Gpu::Aot {

inline constexpr std::size_t kTextureSemantics = 49;

// A texture the engine binds by name rather than through a material.
struct EngineTexture {
    std::uint32_t semantic = 0; // entry number of its name in the semantic table
    WadTexture descriptor;
    std::uint8_t explicitType = 0; // 1: the image type is fixed, 0: it follows the MSAA level
    std::string condition;         // permutation condition; empty for none
};

// A program linked into the executable; tag = entry index << 32 | the table's virtual address.
struct EmbeddedProgram : LinkedProgram {
    std::uint64_t tag = 0;
};

struct EbootTables {
    VertexFormatWords vertexFormats{};
    std::uint32_t msaaLevel = 0;
    std::array<std::uint8_t, kTextureSemantics> semanticImageTypes{};
    WadTexture defaultTarget; // the default colour target's formats
    std::vector<EngineTexture> engineTextures;
};

// Reads every table in order; the first failure throws. `msaaLevel` is the base-2 logarithm of
// the chosen sample count (0 to 2 are accepted).
void ReadEbootTables(std::span<const std::uint8_t> eboot, std::uint32_t msaaLevel, EbootTables& tables,
                     std::vector<EmbeddedProgram>& embedded);

} // namespace Gpu::Aot
