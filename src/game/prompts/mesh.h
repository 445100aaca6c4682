#pragma once
// A parsed prompt mesh-group record as the generators read it, the readers that decode its
// positions, indices and attributes, and the geometry a generator hands back.
#include <array>
#include <functional>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "orbis/common/checked_lookup.h"
#include "orbis/common/types.h"

namespace Zeph::PromptModels {

using Vec2 = std::array<double, 2>;
using Vec3 = std::array<double, 3>;
using Vec4 = std::array<double, 4>;

// Attribute ids of the prompt geometry.
constexpr u8 kAttrPosition = 1;
constexpr u8 kAttrNormal = 2;
constexpr u8 kAttrColour12 = 12;
constexpr u8 kAttrTexcoord = 15;
constexpr u8 kAttrShading = 18;
constexpr u8 kAttrColour19 = 19;

// Formats: 0 not decoded, 1 three floats, 2 four snorm16, 3 two floats, 4 four halves.
struct VertexAttribute {
    u8 id = 0;
    u32 offset = 0; // inside one vertex of the stream
    u32 format = 0;
};

struct VertexStream {
    u32 dataOffset = 0; // of vertex 0
    u32 stride = 0;
    std::vector<VertexAttribute> attributes;
};

struct BufferRef {
    u32 descriptorOffset = 0;
    u32 dataOffset = 0;
    u32 word2 = 0;
    u32 word3 = 0;
};

struct MeshSegment {
    u32 headerOffset = 0;
    u32 vertexCount = 0; // at most 0xffff
    u32 indexOffset = 0; // 3 × triangleCount little-endian u16
    u32 triangleCount = 0;
    std::vector<BufferRef> bufferRefs;
    std::vector<VertexStream> streams;
};

using AttributeMap = std::map<u8, std::vector<Vec4>>;

struct Mesh {
    std::vector<u8> bytes; // the record payload; every offset points into it
    u32 cpuSectionSize = 0;
    std::vector<std::vector<MeshSegment>> parts;

    // Every decoded attribute of the segment; a second attribute of an id appends to its list.
    // Throws "read past the end of a record" (or "invalid mesh segment" past 0xffff vertices).
    AttributeMap ReadAttributes(const MeshSegment& segment) const;
    // Attribute 1; throws "empty prompt mesh", "invalid vertex position" or out_of_range.
    std::vector<Vec3> ReadPositions(const MeshSegment& segment) const;
    // Throws "read past the end of a record" or "mesh index is out of bounds".
    std::vector<u32> ReadIndices(const MeshSegment& segment) const;
};

// New content for one segment. With keepNativeVertices the indices refer to the native vertices
// and attributes not in the map keep their bytes; without, the lowest id's list sets the count.
struct Geometry {
    AttributeMap attributes;
    std::vector<u32> indices;
    bool keepNativeVertices = false;
};

using SegmentKey = std::pair<int, int>; // (part index, segment index)
using GeneratedSegments = std::vector<std::pair<SegmentKey, Geometry>>;
using MeshGenerator = std::function<GeneratedSegments(const Mesh&)>;

// One entry per listed part, for its segment 0, in the order given; `make` fills the geometry.
// A part or segment the mesh lacks throws "invalid vector subscript" before anything is returned.
template <typename Make>
GeneratedSegments ForParts(const Mesh& mesh, std::initializer_list<int> parts, Make make) {
    GeneratedSegments out;
    for (int part : parts) {
        Geometry g;
        make(g, Common::CheckedAt(Common::CheckedAt(mesh.parts, static_cast<size_t>(part)), 0));
        out.emplace_back(SegmentKey{part, 0}, std::move(g));
    }
    return out;
}

// Replaces the map by attributes 1, 2, 12, 15, 18 (zero) and 19; the positions set the count.
void SetGeometryAttributes(Geometry& geometry, const std::vector<Vec3>& positions, const std::vector<Vec3>& normals,
                           const std::vector<Vec2>& texcoords, const std::vector<Vec3>& colours);

// The native vertices with only their positions mapped.
void TransformNativePositions(Geometry& geometry, const Mesh& mesh, const MeshSegment& segment,
                              const std::function<Vec3(const Vec3&)>& transform);

// Half floats of the prompt meshes: exponent 31 is an ordinary exponent, so 0x7C00 is 65536.
double DecodeHalf(u16 bits);

} // namespace Zeph::PromptModels
