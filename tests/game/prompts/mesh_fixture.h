#pragma once
// Builds prompt meshes by hand: one interleaved vertex stream per segment, indices after it.
#include <cstring>
#include <vector>

#include "game/prompts/mesh.h"

namespace PromptFixture {

using namespace Zeph::PromptModels;

struct ShellInput {
    std::vector<Vec3> positions;
    std::vector<Vec2> texcoords; // (0.5, 0.5) when empty
    std::vector<Vec3> normals;   // (0, 0, 1) when empty
    std::vector<u32> indices;
};

inline void Put(std::vector<u8>& bytes, const void* p, size_t n) {
    const u8* b = static_cast<const u8*>(p);
    bytes.insert(bytes.end(), b, b + n);
}

// Appends a segment with attributes 1 (position), 15, 12, 19, 18 and 2 as floats.
inline MeshSegment AddSegment(Mesh& mesh, const ShellInput& in) {
    MeshSegment s;
    s.vertexCount = static_cast<u32>(in.positions.size());
    s.triangleCount = static_cast<u32>(in.indices.size() / 3);
    VertexStream stream;
    stream.dataOffset = static_cast<u32>(mesh.bytes.size());
    stream.stride = 17 * 4;
    stream.attributes = {{kAttrPosition, 0, 1}, {kAttrTexcoord, 12, 3}, {kAttrColour12, 20, 1},
                         {kAttrColour19, 32, 1}, {kAttrShading, 44, 1},  {kAttrNormal, 56, 1}};
    for (size_t i = 0; i < in.positions.size(); ++i) {
        float v[17];
        const Vec2 uv = in.texcoords.empty() ? Vec2{0.5, 0.5} : in.texcoords[i];
        const Vec3 n = in.normals.empty() ? Vec3{0, 0, 1} : in.normals[i];
        const double values[17] = {in.positions[i][0], in.positions[i][1], in.positions[i][2], uv[0], uv[1],
                                   1, 1, 1, 0.9, 0.9, 0.9, 0.1, 0.2, 0.3, n[0], n[1], n[2]};
        for (int k = 0; k < 17; ++k) {
            v[k] = static_cast<float>(values[k]);
        }
        Put(mesh.bytes, v, sizeof(v));
    }
    s.indexOffset = static_cast<u32>(mesh.bytes.size());
    for (u32 i : in.indices) {
        const u16 x = static_cast<u16>(i);
        Put(mesh.bytes, &x, 2);
    }
    s.streams.push_back(stream);
    return s;
}

// A height field y = f(x, z) over a grid: an open shell with a clean boundary, wound as the game's
// meshes are (the shell builder turns it round, so its normals face +y).
template <typename F>
ShellInput HeightField(int nx, int nz, double x0, double x1, double z0, double z1, F f) {
    ShellInput in;
    for (int j = 0; j <= nz; ++j) {
        for (int i = 0; i <= nx; ++i) {
            const double x = x0 + (x1 - x0) * i / nx;
            const double z = z0 + (z1 - z0) * j / nz;
            in.positions.push_back({x, f(x, z), z});
            in.normals.push_back({0, 1, 0});
        }
    }
    const auto at = [&](int i, int j) { return static_cast<u32>(j * (nx + 1) + i); };
    for (int j = 0; j < nz; ++j) {
        for (int i = 0; i < nx; ++i) {
            in.indices.insert(in.indices.end(), {at(i, j), at(i + 1, j), at(i, j + 1), at(i + 1, j), at(i + 1, j + 1),
                                                 at(i, j + 1)});
        }
    }
    return in;
}

} // namespace PromptFixture
