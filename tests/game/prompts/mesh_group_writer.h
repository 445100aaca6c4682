#pragma once
// Writes mesh-group payloads in the game's layout: per part one interleaved buffer holding the six
// attributes in their six formats (positions and colour as floats, normal snorm, texture
// coordinates as two floats, attributes 0x12 and 0x13 as halves), indices in the CPU section.
// The layout's offsets are kept so a test can damage one field.
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "game/prompts/mesh_reader.h"

namespace PromptFixture {

using namespace Zeph::PromptModels;

struct PartSpec {
    std::vector<Vec3> positions;
    std::vector<u32> indices;
    std::vector<Vec3> normals;   // (0, 0, 1) when empty
    std::vector<Vec2> texcoords; // (0.5, 0.5) when empty
};

inline PartSpec Part(std::vector<Vec3> positions, std::vector<u32> indices) {
    PartSpec s;
    s.positions = std::move(positions);
    s.indices = std::move(indices);
    return s;
}

struct MeshGroup {
    std::vector<u8> bytes;
    // Per part, in set and part order: its header, its first stream entry, its geometry header,
    // its index data and its vertex data.
    std::vector<u32> part;
    std::vector<u32> entries;
    std::vector<u32> geometry;
    std::vector<u32> index;
    std::vector<u32> data;

    template <typename T>
    void Set(u32 offset, T value) {
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
    }
    template <typename T>
    T Get(u32 offset) const {
        T v;
        std::memcpy(&v, bytes.data() + offset, sizeof(T));
        return v;
    }
    Mesh Read() const { return ReadMesh(bytes.data(), bytes.size()); }
};

// Attribute codes (bits 8-23 of a descriptor) at their offsets in a 56-byte vertex.
struct StreamLayout {
    u32 code;
    u32 offset;
};
inline constexpr StreamLayout kStreams[] = {{0x0701, 0},  {0x0502, 12}, {0x020C, 20},
                                            {0x000F, 32}, {0x0012, 40}, {0x0013, 48}};
inline constexpr u32 kStride = 56;

inline MeshGroup WriteMeshGroup(const std::vector<std::vector<PartSpec>>& sets) {
    MeshGroup g;
    std::vector<u8>& b = g.bytes;
    const auto grow = [&](size_t n) {
        const u32 at = static_cast<u32>(b.size());
        b.resize(b.size() + n, 0);
        return at;
    };
    const auto relative = [&](u32 field, u32 target) { g.Set<u32>(field, target - field); };
    grow(24 + 4 * sets.size());
    g.Set<u32>(0, 0x0001000D);
    g.Set<u16>(8, static_cast<u16>(sets.size()));
    std::vector<const PartSpec*> specs;
    for (size_t i = 0; i < sets.size(); ++i) {
        const u32 set = grow(8);
        g.Set<u32>(static_cast<u32>(24 + 4 * i), set);
        const u32 segment = grow(20);
        g.Set<u32>(set + 4, segment - set);
        g.Set<u16>(segment + 4, static_cast<u16>(sets[i].size()));
        const u32 list = grow(4 * sets[i].size());
        relative(segment + 16, list);
        for (size_t j = 0; j < sets[i].size(); ++j) {
            const PartSpec& spec = sets[i][j];
            const u32 part = grow(64);
            relative(static_cast<u32>(list + 4 * j), part);
            g.Set<u32>(part + 24, 32);
            const u32 sub = part + 32;
            g.Set<u16>(sub, static_cast<u16>(std::size(kStreams)));
            g.Set<u16>(sub + 8, 1);
            const u32 entries = grow(12 * std::size(kStreams));
            relative(sub + 20, entries);
            const u32 geometry = grow(16);
            relative(sub + 24, geometry);
            const u32 vertices = static_cast<u32>(spec.positions.size());
            g.Set<u32>(geometry, vertices);
            g.Set<u32>(geometry + 4, static_cast<u32>(spec.indices.size() / 3) << 8);
            const u32 index = grow(2 * spec.indices.size());
            relative(geometry + 8, index);
            for (size_t k = 0; k < spec.indices.size(); ++k) {
                g.Set<u16>(static_cast<u32>(index + 2 * k), static_cast<u16>(spec.indices[k]));
            }
            for (size_t k = 0; k < std::size(kStreams); ++k) {
                const u32 entry = static_cast<u32>(entries + 12 * k);
                g.Set<u32>(entry + 4, (kStride / 4) << 24 | kStreams[k].code << 8);
                g.Set<u32>(entry + 8, kStride * vertices);
            }
            g.part.push_back(part);
            g.entries.push_back(entries);
            g.geometry.push_back(geometry);
            g.index.push_back(index);
            specs.push_back(&spec);
        }
    }
    g.Set<u32>(4, static_cast<u32>(b.size()));
    for (size_t p = 0; p < specs.size(); ++p) {
        const PartSpec& spec = *specs[p];
        const u32 data = grow(kStride * spec.positions.size());
        g.data.push_back(data);
        for (size_t k = 0; k < std::size(kStreams); ++k) {
            relative(static_cast<u32>(g.entries[p] + 12 * k), data + kStreams[k].offset);
        }
        for (size_t v = 0; v < spec.positions.size(); ++v) {
            u8* at = b.data() + data + kStride * v;
            const Vec3& pos = spec.positions[v];
            const Vec3 n = spec.normals.empty() ? Vec3{0, 0, 1} : spec.normals[v];
            const Vec2 uv = spec.texcoords.empty() ? Vec2{0.5, 0.5} : spec.texcoords[v];
            WriteAttributeValue(1, at, {pos[0], pos[1], pos[2], 0});
            WriteAttributeValue(2, at + 12, {n[0], n[1], n[2], 0});
            WriteAttributeValue(1, at + 20, {1, 1, 1, 0});
            WriteAttributeValue(3, at + 32, {uv[0], uv[1], 0, 0});
            WriteAttributeValue(4, at + 40, {0.25, 0.5, 0.75, 0});
            WriteAttributeValue(4, at + 48, {0.9, 0.9, 0.9, 1});
        }
    }
    return g;
}

// A round button part: a dome of radius `radius` and height `height` around (cx, cy), `rings`
// rings of `segments` vertices around a top vertex, its rim at z = 0; an open shell wound as the
// game's (clockwise from outside).
inline PartSpec RoundButton(double cx, double cy, double radius, double height, int rings = 4, int segments = 12) {
    PartSpec s;
    s.positions.push_back({cx, cy, height});
    s.normals.push_back({0, 0, 1});
    for (int r = 1; r <= rings; ++r) {
        const double f = static_cast<double>(r) / rings;
        for (int k = 0; k < segments; ++k) {
            const double a = 2 * 3.141592653589793 * k / segments;
            s.positions.push_back({cx + radius * f * std::cos(a), cy + radius * f * std::sin(a), height * (1 - f * f)});
            s.normals.push_back({f * std::cos(a), f * std::sin(a), 1.0});
        }
    }
    const auto at = [&](int r, int k) { return r == 0 ? 0u : static_cast<u32>(1 + (r - 1) * segments + k % segments); };
    for (int r = 0; r < rings; ++r) {
        for (int k = 0; k < segments; ++k) {
            if (r == 0) {
                s.indices.insert(s.indices.end(), {at(0, 0), at(1, k + 1), at(1, k)});
            } else {
                s.indices.insert(s.indices.end(), {at(r, k), at(r + 1, k + 1), at(r + 1, k), at(r, k), at(r, k + 1),
                                                   at(r + 1, k + 1)});
            }
        }
    }
    return s;
}

} // namespace PromptFixture
