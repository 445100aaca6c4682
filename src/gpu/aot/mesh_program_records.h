#pragma once
// The two WAD record kinds that tell which vertex layouts meet which shader programs: a mesh
// group's submeshes (material index and vertex streams, every segment, part and submesh), and
// a program set's pairs (vertex inputs, slot/semantic pairs and the two linked programs).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gpu/aot/eboot_image.h"
#include "gpu/aot/wad_record.h"

namespace Gpu::Aot {

struct WadVertexInput {
    std::uint32_t slot = 0; // 0 to 15
    std::uint32_t semantic = 0;
    // In the layout of a buffer resource's fourth word: selects in bits 0-11, number format in
    // bits 12-14, data format in bits 15-18.
    std::uint32_t fetchFormat = 0;
    bool operator==(const WadVertexInput&) const = default;
};

struct WadProgramPair {
    std::uint32_t shaderId = 0;
    std::uint64_t mask = 0;
    std::vector<WadVertexInput> inputs;
    std::vector<std::uint64_t> slotPairs; // slot | semantic << 32
    std::optional<LinkedProgram> vertex;
    std::optional<LinkedProgram> pixel;
};

struct WadSubmesh {
    std::uint32_t material = 0;        // index into the model group's material list
    std::vector<std::uint64_t> streams; // attribute id | descriptor bits 22-31 << 32
};

struct MeshGroupSource {
    std::uint32_t version = 0;          // 1 a model source, 2 marks the open group as a model group
    std::vector<WadSubmesh> submeshes;  // version 1 only
};

// The fetch format a packed vertex format word gives; a word of 0 reads as the constant
// (0, 0, 0, 1).
std::uint32_t FetchFormatOf(std::uint32_t vertexFormatWord);

// Throws kOutsideRecord, kOutsideRelative, kRepeatedReferences or "Unsupported model/geometry
// source version".
MeshGroupSource ReadMeshGroupSource(std::span<const std::uint8_t> file, const WadRecord& record);

// Appends the set's pairs in block, then entry order; a "dbg_" set is skipped unread. Throws
// kOutsideRecord, kOutsideRelative, kRepeatedReferences, "Unknown vertex format or slot" or a
// linked program's text.
void ReadProgramSet(std::span<const std::uint8_t> file, const WadRecord& record, const VertexFormatWords& formats,
                    std::vector<WadProgramPair>& out);

} // namespace Gpu::Aot
