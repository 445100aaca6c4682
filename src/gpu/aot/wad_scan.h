#pragma once
// The walk of one WAD archive from its first byte to its last, record by record: the program
// pairs, materials, textures and model layouts it holds, and which material each submesh of
// each model group is drawn with.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/aot/mapped_file.h"
#include "gpu/aot/material_texture_records.h"
#include "gpu/aot/mesh_program_records.h"

namespace Gpu::Aot {

enum class WadRecordKind : std::uint32_t {
    Member = 1,     // with an empty payload, names a record of the innermost open group
    GroupBegin = 2,
    GroupEnd = 3,
    MeshGroup = 0x00520001,
    Material = 0x00560001,
    ProgramSet = 0x00770001,
    Texture = 0x000D0001,
};

struct WadSubmeshBinding {
    std::uint32_t model = 0;   // index into layouts
    std::uint32_t submesh = 0; // index into layouts[model]
    std::uint32_t material = 0; // index into materials
    bool operator==(const WadSubmeshBinding&) const = default;
};

// What one WAD holds. The mapping stays open with the scan: the pairs refer to shader code by
// file offset, read later through it.
struct WadScan {
    std::unique_ptr<MappedFile> file;
    std::vector<WadProgramPair> pairs;
    std::vector<WadMaterial> materials;
    std::unordered_map<std::string, WadTexture> textures; // by record name, the last record wins
    std::vector<std::vector<std::vector<std::uint64_t>>> layouts; // model, submesh, stream words
    std::vector<WadSubmeshBinding> bindings;
    std::string error; // "<path>: <message>" after a failed walk
    std::uint32_t recordCount = 0;
};

// Walks the bytes of one archive into `scan` (all but its mapping). Throws a runtime error on
// the first structural fault; nothing of a failed walk is meant to be kept.
void WalkWad(std::span<const std::uint8_t> bytes, const VertexFormatWords& formats, WadScan& scan);

// Maps the file and walks it; the mapping's failures ("Cannot open <path>", ...) pass through.
void ScanWad(WadScan& scan, const std::filesystem::path& path, const VertexFormatWords& formats);

} // namespace Gpu::Aot
