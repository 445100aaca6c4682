#pragma once
// Xbox and keyboard copies of the game's prompt mesh groups: the leading section kept, the new
// triangle lists appended to it, the vertex data moved behind them, the new vertex streams
// appended, and every self-relative buffer pointer the move touches rebased.
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "game/prompts/mesh.h"
#include "game/prompts/wad.h"

namespace Zeph::PromptModels {

// The game's mesh-group layout: its reader and its attribute writer, which the builder is handed.
struct MeshCodec {
    // Throws on a malformed payload; never returns a partial mesh.
    std::function<Mesh(const u8* payload, size_t size)> parse;
    // Writes one value in an attribute format (1 three floats, 2 snorm16 direction, 3 two floats,
    // 4 four halves); formats above 4 write nothing.
    std::function<void(u32 format, u8* destination, const Vec4& value)> encode;
};

struct MeshSource {
    std::span<const u8> archive;
    const WadRecords& records;
    const MeshCodec& codec;
};

// Parses "MG_<hash>_0" of the mesh kind.
Mesh ReadMesh(const MeshSource& source, std::string_view hash);

// Appends " M<letter>_<hash>_0" with the generator's segments written in; nothing on a failure.
void AddMeshVariant(const MeshSource& source, std::vector<u8>& out, char letter, std::string_view hash,
                    const MeshGenerator& generator);

// The variant payload of a parsed mesh and the generated segments.
std::vector<u8> WriteMeshVariant(const Mesh& mesh, const GeneratedSegments& entries, const MeshCodec& codec);

} // namespace Zeph::PromptModels
