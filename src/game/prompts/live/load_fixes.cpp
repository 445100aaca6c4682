/*
 * Swaps prompt assets inside the game's load buffers. The texture path keeps its result in the
 * shared prompt state: ReplaceCircleTexture fills circlePixels, and RetargetCircleMaterial acts
 * only once those pixels exist, so the texture has to come first. Both stop acting as soon as
 * cachePath is set, which RedirectUiWad does on the first request for the UI archive. The mesh
 * path keeps no state: a hash picks the exact payload, the change is made on a scratch copy, and
 * the game's bytes are overwritten only after the whole change succeeded.
 */
#include "game/prompts/live/load_fixes.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <numbers>
#include <string_view>

#include "game/prompts/live/prompt_state.h"
#include "game/prompts/mesh_reader.h"
#include "game/prompts/prompt_textures.h"
#include "orbis/common/log.h"

namespace Zeph::PromptModels {

namespace {

constexpr std::string_view kNativeCircle = "TX9D590CC8.27D5BB88.dds";
// The DDS file starts at byte 76 and its header takes 128 bytes, so texels start at 204. The
// remaining 10928 bytes equal seven DXT1 levels from 128 down to 2 pixels: 8192 + 2048 + 512 + 128
// + 32 + 8 + 8.
constexpr u32 kNativeCirclePayload = 11132;
constexpr u32 kDdsHeaderEnd = 204;

// Copied with memcpy because the offsets in a payload need not be aligned for a u32.
u32 U32At(const u8* p, u64 offset) {
    u32 v;
    std::memcpy(&v, p + offset, 4);
    return v;
}
void PutU32(u8* p, u64 offset, u32 v) { std::memcpy(p + offset, &v, 4); }

// One circle of vertices around the disc's axis: r is its radius, h its height above the middle
// plane, nr and nz the radial and axial parts of the normal, and k the third component of the
// shading attribute.
struct Ring {
    double r, h, nr, nz, k;
};
// Ordered from the centre outwards, which BuildDisc needs to join each ring to the one before it.
// The height falls from 0.095 to 0.014 while the normal turns from nearly axial to nearly radial,
// giving a domed face.
constexpr Ring kRings[4] = {
    {0.267, 0.095, 0.161, 0.986, 1.069},
    {0.384, 0.068, 0.330, 0.943, 1.009},
    {0.418, 0.052, 0.586, 0.808, 0.887},
    {0.443, 0.014, 0.983, 0.180, 0.451},
};
// Maps a position to a texture coordinate around 0.5. The outermost radius 0.443 becomes about
// 0.448, so the face samples from about 0.052 to 0.948 and stays inside the image.
constexpr double kTexScale = 1.0112866817155755;
constexpr int kSegments = 32;
// The counts of the mesh being replaced. They are fixed sizes to fill, since the rebuilt mesh is
// written over the old one in place.
constexpr u32 kCircleVertices = 466;
constexpr u32 kCircleTriangles = 520;

struct DiscVertex {
    Vec3 p, n;
    double u, v, k;
};

// The vector must not be zero, as its length is the divisor. The ring and rim normals passed in
// all have a non-zero axial part.
Vec3 Normalised(Vec3 v) {
    const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / l, v[1] / l, v[2] / l};
}

struct Disc {
    std::vector<DiscVertex> vertices;
    std::vector<u32> indices;

    u32 Add(const DiscVertex& v) {
        vertices.push_back(v);
        return static_cast<u32>(vertices.size() - 1);
    }
    // Stores the triangle so that its cross product points away from `reference`, swapping two
    // corners when it does not. Callers can therefore give corners in either order as long as the
    // reference points out of the surface. For the front fan, centre, next, current already has a
    // cross product towards -z and is kept; the same order on the back, with reference -z, is
    // swapped.
    void Triangle(u32 a, u32 b, u32 c, const Vec3& reference) {
        const Vec3& p0 = vertices[a].p;
        const Vec3& p1 = vertices[b].p;
        const Vec3& p2 = vertices[c].p;
        const Vec3 e1{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        const Vec3 e2{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        const Vec3 x{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        if (x[0] * reference[0] + x[1] * reference[1] + x[2] * reference[2] > 0) {
            std::swap(b, c);
        }
        indices.insert(indices.end(), {a, b, c});
    }
};

// Builds two domed faces and a rim between them. Each face has 1 + 4 × 32 = 129 vertices and 32 +
// 3 × 64 = 224 triangles; the rim adds 64 of each. The total of 322 vertices and 512 triangles
// must stay within the 466 and 520 of the mesh it replaces.
Disc BuildDisc() {
    Disc d;
    const double step = 2 * std::numbers::pi / kSegments;
    u32 outer[2][kSegments];
    for (int side = 0; side < 2; ++side) {
        const double s = side == 0 ? 1.0 : -1.0;
        const u32 centre = d.Add({{0, 0, 0.113 * s}, {0, 0, s}, 0.5, 0.5, 1.104});
        u32 previous[kSegments];
        for (int ring = 0; ring < 4; ++ring) {
            const Ring& row = kRings[ring];
            u32 current[kSegments];
            for (int i = 0; i < kSegments; ++i) {
                const double a = i * step;
                const double c = std::cos(a);
                const double sn = std::sin(a);
                // The side's sign mirrors u on the back face, so the symbol is not reversed when
                // seen from behind. v falls as y rises because texture rows run downwards.
                current[i] = d.Add({{row.r * c, row.r * sn, s * row.h},
                                    Normalised({row.nr * c, row.nr * sn, s * row.nz}),
                                    0.5 + kTexScale * s * row.r * c,
                                    0.5 - kTexScale * row.r * sn,
                                    row.k});
            }
            for (int i = 0; i < kSegments; ++i) {
                // The last segment wraps to vertex 0. No doubled seam vertex is needed, because
                // the texture coordinates come from the position and not from the angle.
                const int j = (i + 1) % kSegments;
                const double m = (i + 0.5) * step;
                if (ring == 0) {
                    d.Triangle(centre, current[j], current[i], {0, 0, s});
                } else {
                    // Points outwards through the middle of the segment and leans towards the
                    // face's own side, so it lies on the outer side of each sloping quad.
                    const Vec3 ref{std::cos(m), std::sin(m), 2 * s};
                    d.Triangle(previous[i], current[j], current[i], ref);
                    d.Triangle(previous[i], previous[j], current[j], ref);
                }
            }
            std::memcpy(previous, current, sizeof(previous));
        }
        // The last ring's indices are kept for the rim, which is built after both faces.
        std::memcpy(outer[side], previous, sizeof(previous));
    }
    u32 rim[2][kSegments];
    for (int side = 0; side < 2; ++side) {
        const double s = side == 0 ? 1.0 : -1.0;
        for (int j = 0; j < kSegments; ++j) {
            const double a = j * step;
            const Vec3 p = d.vertices[outer[side][j]].p;
            // The rim repeats the outer ring's positions with its own sideways normals; sharing
            // the face vertices would smooth the edge away. Both sides use the same unmirrored u,
            // so a rim quad does not stretch the image across the disc's thickness.
            rim[side][j] = d.Add({p, Normalised({std::cos(a), std::sin(a), 0.18 * s}), 0.5 + kTexScale * p[0],
                                  0.5 - kTexScale * p[1], 0.451});
        }
    }
    for (int j = 0; j < kSegments; ++j) {
        const int k = (j + 1) % kSegments;
        const double m = (j + 0.5) * step;
        const Vec3 ref{std::cos(m), std::sin(m), 0};
        d.Triangle(rim[0][j], rim[1][k], rim[1][j], ref);
        d.Triangle(rim[0][j], rim[0][k], rim[1][k], ref);
    }
    return d;
}

// The attributes DiscValue has a value for. RebuildCircleMesh refuses a mesh with another one,
// since DiscValue would give it the value meant for kAttrColour19.
bool KnownDiscAttribute(u8 id) {
    switch (id) {
    case kAttrPosition:
    case kAttrNormal:
    case kAttrColour12:
    case kAttrTexcoord:
    case kAttrShading:
    case kAttrColour19:
        return true;
    default:
        return false;
    }
}

Vec4 DiscValue(u8 id, const DiscVertex& v) {
    switch (id) {
    case kAttrPosition:
        return {v.p[0], v.p[1], v.p[2], 0};
    case kAttrNormal:
        return {v.n[0], v.n[1], v.n[2], 0};
    case kAttrColour12:
        return {0.589, 0.589, 0.589, 0};
    case kAttrTexcoord:
        return {v.u, v.v, 0, 0};
    case kAttrShading:
        // The first two components grow with both the position and the normal, so they rise
        // towards the edge: at angle 0 on the outer ring x is about 1.175 × 0.443 + 0.72 × 0.984 =
        // 1.23.
        return {1.175 * v.p[0] + 0.72 * v.n[0], 1.175 * v.p[1] + 0.72 * v.n[1], v.k, 1.75};
    default:
        return {1, 1, 1, 1.75};
    }
}

u64 FormatBytes(u32 format) { return format == 1 ? 12 : format >= 2 && format <= 4 ? 8 : 0; }

// Whether every vertex of the stream's attribute lies inside the payload.
bool AttributeFits(const VertexStream& stream, const VertexAttribute& a, u32 vertices, u64 size) {
    if (vertices == 0) {
        return true;
    }
    // Start of the last vertex's value, computed in 64 bits so that stride times count cannot
    // wrap. With stride 12, no offsets and 466 vertices it is 5580, and a 12-byte format then
    // needs 5592 bytes.
    const u64 last = u64{stream.dataOffset} + a.offset + u64{stream.stride} * (vertices - 1);
    // The first test must come first: it keeps the unsigned subtraction from wrapping.
    return last <= size && FormatBytes(a.format) <= size - last;
}

template <typename Fix>
void Guarded(const char* line, Fix fix) {
    // A refusal and a standard exception end the same way, with one log line, so an unreadable
    // mesh does not throw into the caller.
    try {
        if (!fix()) {
            Common::Log::WriteLine(line);
        }
    } catch (const std::exception&) {
        Common::Log::WriteLine(line);
    }
}

} // namespace

u64 Fnv1a64(const u8* bytes, u64 size) {
    u64 h = 0xcbf29ce484222325ull;
    for (u64 i = 0; i < size; ++i) {
        // The multiplication wraps modulo 2^64, as the hash requires. Empty input returns the
        // starting value.
        h = (h ^ bytes[i]) * 0x100000001b3ull;
    }
    return h;
}

// Leaves heights up to 0.498 alone and shrinks the part beyond to 80 percent, keeping the sign:
// 0.598 becomes 0.578 and -0.598 becomes -0.578. Both branches meet at 0.498, so the surface does
// not tear there.
double SqueezeY(double y) {
    const double a = std::fabs(y);
    if (a <= 0.498) {
        return y;
    }
    return std::copysign(0.498 + (a - 0.498) * 0.8, y);
}

bool ReplaceCircleTexture(u8* header, const u8* payload, u32 size) {
    PromptState& s = State();
    // The size test stands before every read of the payload, so the fixed offsets below are in
    // range. Non-empty circlePixels mean the replacement was already made, so it happens once per
    // state.
    if (!s.cachePath.empty() || size != kNativeCirclePayload || !s.circlePixels.empty() ||
        std::memcmp(payload + 76, "DDS ", 4) != 0 || U32At(payload, 88) != 128 || U32At(payload, 92) != 128 ||
        std::memcmp(payload + 160, "DXT1", 4) != 0 || std::memcmp(payload + 4, kNativeCircle.data(), 23) != 0) {
        return false;
    }
    PaintCircleSymbolTexture(s.circlePixels);
    // The new payload reuses the native header bytes, with only the name, height, width and mip
    // count changed. The game's own payload is left as it was, being too small for the larger
    // image.
    s.circlePayload.assign(payload, payload + kDdsHeaderEnd);
    std::memcpy(s.circlePayload.data() + 4, kCircleTexture.data(), 23);
    PutU32(s.circlePayload.data(), 88, 512);
    PutU32(s.circlePayload.data(), 92, 512);
    PutU32(s.circlePayload.data(), 104, 10);
    s.circlePayload.insert(s.circlePayload.end(), s.circlePixels.begin(), s.circlePixels.end());
    // The name sits at byte 8 of the header but at byte 4 of the payload. `header` must have 64
    // readable bytes, and the copy is taken after the rename so that it carries the new name too.
    std::memcpy(header + 8, kCircleTexture.data(), 23);
    s.circleHeader.assign(header, header + 64);
    // Only the stored copy gets the new payload size; the caller's header keeps its old one.
    PutU32(s.circleHeader.data(), 4, static_cast<u32>(s.circlePayload.size()));
    Common::Log::WriteLine(fmt::format("Prompt models: the circle prompt's texture at {0}x{0}", 512));
    return true;
}

void RetargetCircleMaterial(u8* payload, u32 size) {
    const PromptState& s = State();
    if (!s.cachePath.empty() || s.circlePixels.empty() || size < 23) {
        return;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(payload), size);
    if (const size_t at = bytes.find(kNativeCircle); at != std::string_view::npos) {
        // Both names are 23 characters long, so the bytes after the name do not move. Only the
        // first occurrence is changed.
        std::memcpy(payload + at, kCircleTexture.data(), 23);
    }
}

bool RebuildCircleMesh(std::vector<u8>& payload) {
    Mesh mesh = ReadMesh(payload.data(), payload.size());
    if (mesh.parts.empty() || mesh.parts[0].empty()) {
        return false;
    }
    const MeshSegment& segment = mesh.parts[0][0];
    if (segment.vertexCount != kCircleVertices || segment.triangleCount != kCircleTriangles) {
        return false;
    }
    const Disc disc = BuildDisc();
    if (disc.vertices.size() > kCircleVertices || disc.indices.size() > 3 * kCircleTriangles) {
        return false;
    }
    // Every attribute is checked before the first byte is written: a refused mesh stays whole.
    for (const VertexStream& stream : segment.streams) {
        for (const VertexAttribute& a : stream.attributes) {
            if (!KnownDiscAttribute(a.id) || !AttributeFits(stream, a, kCircleVertices, mesh.bytes.size())) {
                return false;
            }
        }
    }
    // Indices are 16 bits wide, so 520 triangles take 3120 bytes.
    if (u64{segment.indexOffset} + 6 * kCircleTriangles > mesh.bytes.size()) {
        return false;
    }
    for (const VertexStream& stream : segment.streams) {
        for (const VertexAttribute& a : stream.attributes) {
            for (u32 j = 0; j < kCircleVertices; ++j) {
                // The 144 vertices the disc does not use repeat its last one, so no old vertex
                // data remains.
                const DiscVertex& v = disc.vertices[std::min<size_t>(j, disc.vertices.size() - 1)];
                WriteAttributeValue(a.format, mesh.bytes.data() + stream.dataOffset + a.offset + u64{j} * stream.stride,
                                    DiscValue(a.id, v));
            }
        }
    }
    for (u32 i = 0; i < 3 * kCircleTriangles; ++i) {
        // The 8 spare triangles become 0, 0, 0, which has no area and draws nothing.
        const u16 index = i < disc.indices.size() ? static_cast<u16>(disc.indices[i]) : 0;
        std::memcpy(mesh.bytes.data() + segment.indexOffset + 2 * i, &index, 2);
    }
    payload = std::move(mesh.bytes);
    return true;
}

void SqueezeBumperMesh(std::vector<u8>& payload) {
    Mesh mesh = ReadMesh(payload.data(), payload.size());
    for (const std::vector<MeshSegment>& part : mesh.parts) {
        for (const MeshSegment& segment : part) {
            if (segment.vertexCount == 0) {
                continue;
            }
            // Read before the segment's writes, so each height is squeezed from its original
            // value.
            const std::vector<Vec3> positions = mesh.ReadPositions(segment);
            for (const VertexStream& stream : segment.streams) {
                for (const VertexAttribute& a : stream.attributes) {
                    if (a.id != kAttrPosition) {
                        continue;
                    }
                    if (!AttributeFits(stream, a, segment.vertexCount, mesh.bytes.size())) {
                        ThrowRuntimeError("read past the end of a record");
                    }
                    for (u32 j = 0; j < segment.vertexCount; ++j) {
                        const Vec3& p = positions[j];
                        WriteAttributeValue(a.format,
                                            mesh.bytes.data() + stream.dataOffset + a.offset + u64{j} * stream.stride,
                                            {p[0], SqueezeY(p[1]), p[2], 0});
                    }
                }
            }
        }
    }
    // Reached only when every segment passed; a throw above leaves the caller's payload as it was.
    payload = std::move(mesh.bytes);
}

void FixCircleMesh(u8* payload, u32 size) {
    Guarded("Prompt models: unexpected R_PERM circle prompt mesh", [&] {
        if (size == 0 || Fnv1a64(payload, size) != kCircleMeshHash) {
            return false;
        }
        std::vector<u8> scratch(payload, payload + size);
        if (!RebuildCircleMesh(scratch)) {
            return false;
        }
        // Copies exactly `size` bytes back into the game's buffer, so the rebuild must not change
        // the payload's length.
        std::memcpy(payload, scratch.data(), size);
        return true;
    });
}

void FixBumperMesh(u8* payload, u32 size) {
    Guarded("Prompt models: unexpected bumper fire mesh", [&] {
        // The empty check comes before the hash so that a payload without bytes is never read.
        if (size == 0 || Fnv1a64(payload, size) != kBumperMeshHash) {
            return false;
        }
        std::vector<u8> scratch(payload, payload + size);
        SqueezeBumperMesh(scratch);
        std::memcpy(payload, scratch.data(), size);
        return true;
    });
}

} // namespace Zeph::PromptModels
