/*
 * Refines a mesh segment into a smooth shell and derives button geometry from it. BuildShell
 * gathers positions and attributes, and SubdivideShell runs Pass twice, restores the bounding box
 * and computes normals. MakeKeycapTemplate reshapes such a shell into a key, while
 * MakeShellGeometry projects texture coordinates and passes the shell to MakeShellVariant. Two
 * kinds of identity run through the code: position decides which triangles touch, index decides
 * which attributes a corner carries. Models and geometry are built in locals and assigned last, so
 * a throw leaves the caller's object as it was.
 */
#include "game/prompts/shell.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <stdexcept>

#include "game/prompts/vec_math.h"
#include "orbis/common/checked_lookup.h"

namespace Zeph::PromptModels {

namespace {

using Edge = std::pair<Vec3, Vec3>;

[[noreturn]] void Degenerate() {
    throw std::runtime_error("degenerate shell");
}

// The negated comparison also rejects NaN bounds, and the finite test catches an extent that
// overflows, such as -1e308 to 1e308.
bool HasExtent(const Box3& b) {
    for (int k = 0; k < 3; ++k) {
        if (!(b.hi[k] > b.lo[k]) || !std::isfinite(b.hi[k] - b.lo[k])) {
            return false;
        }
    }
    return true;
}

// Puts the smaller end first, so two triangles that run along an edge in opposite directions find
// the same entry.
Edge EdgeKey(const Vec3& a, const Vec3& b) {
    return a < b ? Edge{a, b} : Edge{b, a};
}

template <size_t N>
std::array<double, N> Mean(const std::array<double, N>& a, const std::array<double, N>& b) {
    std::array<double, N> m;
    for (size_t k = 0; k < N; ++k) {
        m[k] = (a[k] + b[k]) / 2.0;
    }
    return m;
}

// Attributes are averaged linearly, without the smoothing that positions get. The mean of two unit
// normals can be shorter than one: (1, 0, 0) and (0, 1, 0) give length 0.71, so users must
// normalise it.
ShellVertex Mean(const ShellVertex& a, const ShellVertex& b) {
    return {Mean(a.texcoord, b.texcoord), Mean(a.attribute12, b.attribute12), Mean(a.attribute19, b.attribute19),
            Mean(a.attribute18, b.attribute18), Mean(a.normal, b.normal)};
}

// One Loop step, replacing all three lists. The maps are keyed by position, so vertices split at a
// texture seam still move together and the surface does not tear. The lists must have valid
// indices, finite positions and whole triangles, as nothing is checked here.
void Pass(std::vector<Vec3>& P, std::vector<ShellVertex>& V, std::vector<u32>& T) {
    std::map<Vec3, std::set<Vec3>> neighbours;
    std::map<Edge, std::vector<Vec3>> opposite;
    for (size_t t = 0; t < T.size(); t += 3) {
        for (size_t k = 0; k < 3; ++k) {
            const Vec3& a = P[T[t + k]];
            const Vec3& b = P[T[t + (k + 1) % 3]];
            neighbours[a].insert(b);
            neighbours[b].insert(a);
            opposite[EdgeKey(a, b)].push_back(P[T[t + (k + 2) % 3]]);
        }
    }
    std::map<Edge, Vec3> edge_points;
    std::map<Vec3, std::vector<Vec3>> boundary;
    for (const auto& [edge, o] : opposite) {
        const auto& [a, b] = edge;
        if (o.size() == 2) {
            // An edge inside the surface: its ends weigh 3/8 each and the two facing corners 1/8
            // each.
            edge_points[edge] = (3.0 * (a + b) + o[0] + o[1]) / 8.0;
        } else if (o.size() == 1) {
            // An open border edge is simply halved, and its ends are noted as border neighbours.
            edge_points[edge] = (a + b) / 2.0;
            boundary[a].push_back(b);
            boundary[b].push_back(a);
        } else {
            throw std::runtime_error("non-manifold shell");
        }
    }
    std::map<Vec3, Vec3> vertex_points;
    for (const auto& [v, ring] : neighbours) {
        const auto it = boundary.find(v);
        if (it != boundary.end()) {
            // A border point needs one border edge on either side; where two open borders touch in
            // a point there would be four neighbours and no single curve to smooth.
            if (it->second.size() != 2) {
                throw std::runtime_error("non-manifold shell boundary");
            }
            // Interior neighbours are left out, so the border's shape depends on border points
            // alone.
            vertex_points[v] = (6.0 * v + it->second[0] + it->second[1]) / 8.0;
            continue;
        }
        const double n = static_cast<double>(ring.size());
        // Loop's weights for n neighbours. With n = 6, c = 3/8 + 1/8 = 1/2 and beta = (5/8 - 1/4)
        // / 6 = 1/16, so the vertex keeps 5/8 of its own position.
        const double c = 3.0 / 8.0 + std::cos(2.0 * std::numbers::pi / n) / 4.0;
        const double beta = (5.0 / 8.0 - c * c) / n;
        Vec3 sum{0, 0, 0};
        for (const Vec3& r : ring) {
            sum = sum + r;
        }
        vertex_points[v] = (1.0 - n * beta) * v + beta * sum;
    }

    std::vector<Vec3> np;
    np.reserve(P.size() + T.size());
    for (const Vec3& p : P) {
        // Old vertices keep their indices. A position that no triangle uses has no entry, and at()
        // throws std::out_of_range for it.
        np.push_back(vertex_points.at(p));
    }
    std::vector<ShellVertex> nv = V;
    std::vector<u32> nt;
    nt.reserve(T.size() * 4);
    std::map<std::pair<u32, u32>, u32> edge_vertices;
    // New vertices are shared by index pair, not position: both sides of a seam get their own
    // midpoint with their own attributes, at the same point. np and nv must grow together, since
    // one index serves both. Lookups use the old P, whose positions key edge_points.
    const auto edge_vertex = [&](u32 a, u32 b) {
        const std::pair<u32, u32> key{std::min(a, b), std::max(a, b)};
        const auto it = edge_vertices.find(key);
        if (it != edge_vertices.end()) {
            return it->second;
        }
        const u32 index = static_cast<u32>(np.size());
        np.push_back(edge_points.at(EdgeKey(P[a], P[b])));
        nv.push_back(Mean(V[a], V[b]));
        edge_vertices.emplace(key, index);
        return index;
    };
    for (size_t t = 0; t < T.size(); t += 3) {
        const u32 a = T[t];
        const u32 b = T[t + 1];
        const u32 c = T[t + 2];
        const u32 ab = edge_vertex(a, b);
        const u32 bc = edge_vertex(b, c);
        const u32 ca = edge_vertex(c, a);
        // Three corner triangles and the middle one, in the parent's winding. Two passes turn each
        // input triangle into 16.
        nt.insert(nt.end(), {a, ab, ca, ab, b, bc, ca, bc, c, ab, bc, ca});
    }
    P = std::move(np);
    V = std::move(nv);
    T = std::move(nt);
}

// Its own inverse, so BuildShell can call it before and after subdivision and return the mesh's
// original winding.
void SwapWinding(std::vector<u32>& indices) {
    for (size_t t = 0; t + 2 < indices.size(); t += 3) {
        std::swap(indices[t + 1], indices[t + 2]);
    }
}

} // namespace

void SubdivideShell(ShellModel& model, std::vector<Vec3> positions, std::vector<ShellVertex> vertices,
                    std::vector<u32> triangles) {
    if (positions.empty() || vertices.size() != positions.size() || triangles.size() % 3 != 0) {
        Degenerate();
    }
    for (u32 i : triangles) {
        if (i >= positions.size()) {
            throw std::runtime_error("mesh index is out of bounds");
        }
    }
    // NaN has no place in an ordering, so it would corrupt the position-keyed maps in Pass.
    for (const Vec3& p : positions) {
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
            throw std::runtime_error("invalid vertex position");
        }
    }
    const Box3 before = Bounds(positions);
    if (!HasExtent(before)) {
        Degenerate();
    }
    for (int pass = 0; pass < 2; ++pass) {
        Pass(positions, vertices, triangles);
    }
    const Box3 after = Bounds(positions);
    if (!HasExtent(after)) {
        Degenerate();
    }
    for (Vec3& p : positions) {
        for (int k = 0; k < 3; ++k) {
            // Smoothing moves the outer points, so each axis is stretched back on its own. If an
            // axis went from 0..10 to 1..9, a point at 3 returns to 0 + 2 × 10 / 8 = 2.5. Equal
            // positions stay exactly equal, which the sums below rely on.
            p[k] = before.lo[k] + (p[k] - after.lo[k]) * (before.hi[k] - before.lo[k]) / (after.hi[k] - after.lo[k]);
        }
    }
    std::map<Vec3, Vec3> sums;
    for (size_t t = 0; t < triangles.size(); t += 3) {
        const Vec3& a = positions[triangles[t]];
        const Vec3& b = positions[triangles[t + 1]];
        const Vec3& c = positions[triangles[t + 2]];
        // Left unnormalised on purpose of weighting: its length is twice the triangle's area, so
        // larger faces pull the shared normal harder.
        const Vec3 face = Cross(b - a, c - a);
        for (const Vec3* corner : {&a, &b, &c}) {
            const auto [it, fresh] = sums.emplace(*corner, face);
            if (!fresh) {
                it->second = it->second + face;
            }
        }
    }
    std::vector<Vec3> normals;
    normals.reserve(positions.size());
    for (const Vec3& p : positions) {
        const Vec3& sum = sums.at(p);
        const double len = Length(sum);
        // The sum vanishes when the faces around a point have no area or cancel out; the negation
        // catches NaN as well.
        if (!(len > 0.0)) {
            Degenerate();
        }
        normals.push_back(sum / len);
    }
    model = {std::move(positions), std::move(normals), std::move(vertices), std::move(triangles)};
}

void BuildShell(ShellModel& model, const Mesh& mesh, const MeshSegment& segment, const PositionTransform& transform) {
    const AttributeMap attributes = mesh.ReadAttributes(segment);
    const auto& pos = Common::CheckedKey(attributes, kAttrPosition);
    const auto& uv = Common::CheckedKey(attributes, kAttrTexcoord);
    const auto& c12 = Common::CheckedKey(attributes, kAttrColour12);
    const auto& c19 = Common::CheckedKey(attributes, kAttrColour19);
    const auto& s18 = Common::CheckedKey(attributes, kAttrShading);
    const auto& nrm = Common::CheckedKey(attributes, kAttrNormal);
    std::vector<Vec3> positions;
    std::vector<ShellVertex> vertices;
    for (u32 i = 0; i < segment.vertexCount; ++i) {
        const Vec3 p{pos[i][0], pos[i][1], pos[i][2]};
        // Applied before subdivision, so the passes smooth the transformed shape and its box is
        // the one restored. A transform must send equal positions to equal results, or seams come
        // apart. Stored normals are not transformed.
        positions.push_back(transform ? transform(p) : p);
        vertices.push_back({{uv[i][0], uv[i][1]},
                            {c12[i][0], c12[i][1], c12[i][2]},
                            {c19[i][0], c19[i][1], c19[i][2]},
                            {s18[i][0], s18[i][1], s18[i][2]},
                            {nrm[i][0], nrm[i][1], nrm[i][2]}});
    }
    std::vector<u32> indices = mesh.ReadIndices(segment);
    // The face normals are computed on the swapped order, so they point opposite to what the
    // mesh's own winding would give.
    SwapWinding(indices);
    SubdivideShell(model, std::move(positions), std::move(vertices), std::move(indices));
    SwapWinding(model.indices);
}

Vec3 SqueezeKeycapX(const Vec3& p) {
    const double a = std::abs(p[0]);
    // Both branches give 0.232 at 0.6, so the surface has no step there. For example, 0.3 becomes
    // 0.116, 1.0 becomes 0.632 and -1.0 becomes -0.632.
    const double s = a >= 0.6 ? a - 0.368 : a * 0.232 / 0.6;
    return {p[0] < 0 ? -s : p[0] > 0 ? s : 0.0, p[1], p[2]};
}

void MakeKeycapTemplate(ShellModel& model, const Mesh& mesh, const MeshSegment& segment) {
    ShellModel m;
    BuildShell(m, mesh, segment, &SqueezeKeycapX);
    // Flatten the top: fit y against x² over the upward faces near the middle and take it out.
    std::vector<std::pair<double, double>> samples;
    for (size_t i = 0; i < m.positions.size(); ++i) {
        if (m.normals[i][1] > 0.8 && std::abs(m.positions[i][0]) < 0.35) {
            samples.emplace_back(m.positions[i][0] * m.positions[i][0], m.positions[i][1]);
        }
    }
    double q_mean = 0.0;
    double y_mean = 0.0;
    for (const auto& [q, y] : samples) {
        q_mean += q;
        y_mean += y;
    }
    // With no samples these divisions give NaN, but the check below throws before the means are
    // used.
    q_mean /= static_cast<double>(samples.size());
    y_mean /= static_cast<double>(samples.size());
    double covariance = 0.0;
    double spread = 0.0;
    for (const auto& [q, y] : samples) {
        covariance += (q - q_mean) * (y - y_mean);
        spread += (q - q_mean) * (q - q_mean);
    }
    if (samples.empty() || !(spread > 0.0)) {
        Degenerate();
    }
    // The negated least-squares slope of y over x². A top following y = 1 - 0.1x² gives g = 0.1,
    // and adding 0.1x² leaves it level at 1. The correction goes to the sides and bottom too,
    // which keeps the shell joined.
    const double g = -covariance / spread;
    for (Vec3& p : m.positions) {
        p[1] += g * p[0] * p[0];
    }
    const Box3 box = Bounds(m.positions);
    const double z_mid = (box.lo[2] + box.hi[2]) / 2.0;
    for (size_t i = 0; i < m.normals.size(); ++i) {
        const Vec3& p = m.positions[i];
        const Vec3 n = m.normals[i];
        // The -2g part follows the slope that the flattening added; the 0.7 parts tilt normals
        // away from the middle as on a dome. With g = 0.1, an upright normal at x = 0.5 gains 0.25
        // in x. Where n[1] is 0 the normal is unchanged, so the length is never zero.
        const Vec3 bent{n[0] + n[1] * (0.7 - 2.0 * g) * p[0], n[1], n[2] + n[1] * 0.7 * (p[2] - z_mid)};
        m.normals[i] = bent / Length(bent);
    }
    model = std::move(m);
}

void MakeShellGeometry(Geometry& geometry, const Mesh& mesh, const MeshSegment& segment) {
    ShellModel m;
    BuildShell(m, mesh, segment);
    std::vector<Vec3> normals;
    std::vector<Vec2> texcoords;
    for (size_t i = 0; i < m.positions.size(); ++i) {
        const ShellVertex& v = m.vertices[i];
        const Vec3& p = m.positions[i];
        const double len = Length(v.normal);
        // A zero stored normal stays zero, as the attribute encoder treats it.
        normals.push_back(v.normal / (len != 0.0 ? len : 1.0));
        const double u = v.texcoord[0];
        const double w = v.texcoord[1];
        // The stored coordinates select the face's vertices; the others, including those stored as
        // exactly (0, 0), get (0, 0).
        if (w < 0.7 && !(u == 0.0 && w == 0.0)) {
            // The face's slope: 2.15 · √10 across the tilted top.
            texcoords.push_back({0.5 - p[0] / 2.15, 0.295 + ((p[1] - 0.28) - 3.0 * (p[2] - 0.65)) / 6.798896969362016});
        } else {
            texcoords.push_back({0.0, 0.0});
        }
    }
    MakeShellVariant(geometry, std::move(m), normals, texcoords);
}

void MakeShellVariant(Geometry& geometry, ShellModel shell, const std::vector<Vec3>& normals,
                      const std::vector<Vec2>& texcoords) {
    std::vector<Vec3> colours;
    colours.reserve(shell.vertices.size());
    for (const ShellVertex& v : shell.vertices) {
        colours.push_back(v.attribute12);
    }
    Geometry g;
    SetGeometryAttributes(g, shell.positions, normals, texcoords, colours);
    // Taken out of g because ApplyShellAttributes works on its own map and moves it back in once
    // filled.
    AttributeMap attributes = std::move(g.attributes);
    ApplyShellAttributes(g, std::move(attributes), shell.vertices);
    g.indices = std::move(shell.indices);
    g.keepNativeVertices = false;
    geometry = std::move(g);
}

// Both lists must already exist with an entry per record, as at() throws otherwise. Just the first
// three components are overwritten.
void ApplyShellAttributes(Geometry& geometry, AttributeMap attributes, const std::vector<ShellVertex>& vertices) {
    auto& s18 = attributes.at(kAttrShading);
    auto& c19 = attributes.at(kAttrColour19);
    for (size_t i = 0; i < vertices.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            s18.at(i)[k] = vertices[i].attribute18[k];
            c19.at(i)[k] = vertices[i].attribute19[k];
        }
    }
    geometry.attributes = std::move(attributes);
}

} // namespace Zeph::PromptModels
