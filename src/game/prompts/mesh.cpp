/*
 * Decodes vertex attributes and indices out of a record's bytes and builds the geometry that
 * replaces them. ReadPositions goes through ReadAttributes, which computes each value's address
 * and leaves the bounds test to Read. TransformNativePositions combines the position and index
 * readers, while SetGeometryAttributes builds a full attribute set from separate lists. Bad input
 * ends in an exception, and both builders assign their result last, so the caller's geometry is
 * unchanged when one is thrown.
 */
#include "game/prompts/mesh.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Zeph::PromptModels {

namespace {

constexpr u32 kMaxVertices = 0xffff;

[[noreturn]] void PastTheEnd() {
    throw std::runtime_error("read past the end of a record");
}

template <typename T>
T Read(const std::vector<u8>& bytes, u64 offset) {
    // Subtracting after the first test avoids a sum that could wrap. With 10 bytes, a 4-byte read
    // at 8 finds only 2 left and throws.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        PastTheEnd();
    }
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

Vec4 Decode(const std::vector<u8>& bytes, u64 at, u32 format) {
    // Components a format doesn't supply stay 0, such as the fourth of three floats.
    Vec4 v{};
    switch (format) {
    case 1:
    case 3:
        for (int k = 0; k < (format == 1 ? 3 : 2); ++k) {
            v[k] = Read<float>(bytes, at + 4 * k);
        }
        break;
    case 2:
        for (int k = 0; k < 4; ++k) {
            v[k] = Read<s16>(bytes, at + 2 * k) / 32767.0;
        }
        break;
    case 4:
        for (int k = 0; k < 4; ++k) {
            v[k] = DecodeHalf(Read<u16>(bytes, at + 2 * k));
        }
        break;
    default:
        break;
    }
    return v;
}

} // namespace

double DecodeHalf(u16 bits) {
    const int e = (bits >> 10) & 31;
    const int m = bits & 1023;
    // Normal values are (1024 + m) * 2^(e - 25): 0x3C00 has e = 15 and m = 0, so 1024 / 1024 = 1.
    // With e = 0 there is no implied leading bit and the step is 2^-24.
    const double magnitude = e != 0 ? std::ldexp(m + 1024, e - 25) : std::ldexp(m, -24);
    return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

AttributeMap Mesh::ReadAttributes(const MeshSegment& segment) const {
    if (segment.vertexCount > kMaxVertices) {
        throw std::runtime_error("invalid mesh segment");
    }
    AttributeMap out;
    for (const VertexStream& stream : segment.streams) {
        for (const VertexAttribute& a : stream.attributes) {
            // A skipped attribute gets no list, so a position in an undecoded format makes the key
            // lookup in ReadPositions fail.
            if (a.format == 0 || a.format > 4) {
                continue;
            }
            std::vector<Vec4>& list = out[a.id];
            for (u32 i = 0; i < segment.vertexCount; ++i) {
                // Streams are interleaved: data at 1000, attribute offset 12 and stride 24 put
                // vertex 2 at 1060.
                const u64 at = u64{stream.dataOffset} + a.offset + u64{i} * stream.stride;
                list.push_back(Decode(bytes, at, a.format));
            }
        }
    }
    return out;
}

std::vector<Vec3> Mesh::ReadPositions(const MeshSegment& segment) const {
    if (segment.vertexCount == 0) {
        throw std::runtime_error("empty prompt mesh");
    }
    const AttributeMap attributes = ReadAttributes(segment);
    const std::vector<Vec4>& list = Common::CheckedKey(attributes, kAttrPosition);
    std::vector<Vec3> out;
    out.reserve(segment.vertexCount);
    for (u32 i = 0; i < segment.vertexCount; ++i) {
        // Each decoded attribute adds vertexCount values, so i stays in range; if the position id
        // occurs twice, the first one is used.
        const Vec4& p = list[i];
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
            throw std::runtime_error("invalid vertex position");
        }
        out.push_back({p[0], p[1], p[2]});
    }
    return out;
}

std::vector<u32> Mesh::ReadIndices(const MeshSegment& segment) const {
    const u64 count = u64{segment.triangleCount} * 3;
    std::vector<u32> out;
    // The reservation is capped by the u16 values the record could hold, so an oversized triangle
    // count ends in Read's exception and not in a huge allocation.
    out.reserve(static_cast<size_t>(std::min<u64>(count, bytes.size() / 2)));
    for (u64 k = 0; k < count; ++k) {
        const u16 index = Read<u16>(bytes, u64{segment.indexOffset} + 2 * k);
        if (index >= segment.vertexCount) {
            throw std::runtime_error("mesh index is out of bounds");
        }
        out.push_back(index);
    }
    return out;
}

void SetGeometryAttributes(Geometry& geometry, const std::vector<Vec3>& positions, const std::vector<Vec3>& normals,
                           const std::vector<Vec2>& texcoords, const std::vector<Vec3>& colours) {
    AttributeMap map;
    auto& p = map[kAttrPosition];
    auto& n = map[kAttrNormal];
    auto& c12 = map[kAttrColour12];
    auto& t = map[kAttrTexcoord];
    auto& s = map[kAttrShading];
    auto& c19 = map[kAttrColour19];
    for (size_t i = 0; i < positions.size(); ++i) {
        const Vec3& pos = positions[i];
        // at() throws when a list is shorter than the positions; surplus values are ignored.
        const Vec3& nrm = normals.at(i);
        const Vec2& uv = texcoords.at(i);
        const Vec3& col = colours.at(i);
        p.push_back({pos[0], pos[1], pos[2], 0.0});
        n.push_back({nrm[0], nrm[1], nrm[2], 0.0});
        c12.push_back({col[0], col[1], col[2], 0.0});
        t.push_back({uv[0], uv[1], 0.0, 0.0});
        s.push_back({0.0, 0.0, 0.0, 0.0});
        c19.push_back({col[0], col[1], col[2], 0.0});
    }
    geometry.attributes = std::move(map);
}

void TransformNativePositions(Geometry& geometry, const Mesh& mesh, const MeshSegment& segment,
                              const std::function<Vec3(const Vec3&)>& transform) {
    Geometry g;
    g.indices = mesh.ReadIndices(segment);
    g.keepNativeVertices = true;
    auto& list = g.attributes[kAttrPosition];
    // Positions keep their native order, so the copied indices still refer to the same vertices.
    for (const Vec3& p : mesh.ReadPositions(segment)) {
        const Vec3 q = transform(p);
        list.push_back({q[0], q[1], q[2], 0.0});
    }
    geometry = std::move(g);
}

} // namespace Zeph::PromptModels
