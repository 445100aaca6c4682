/*
 * Checks the round button shell that BuildLetterButton makes from a part, and the raised letter
 * that BuildLetterInlay and BuildOutlineInlay lay on a sphere. Button tests write a box as a mesh
 * group, read it back and hand over its part; the resulting geometry holds the shell's vertices
 * and triangles first and the inlay's after them. Inlay tests work from one fixed sphere and tell
 * the layers apart by the shade stored per vertex. Refused input is checked by its message.
 */
#include <cmath>
#include <map>
#include <numbers>
#include <numeric>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "failure.h"
#include "game/prompts/letter_button.h"
#include "game/prompts/letter_inlay.h"
#include "mesh_group_writer.h"

namespace {

using namespace PromptFixture;

// One top vertex, 16 rings of 64 and one bottom vertex: 1 + 16 * 64 + 1 = 1026. Ring c starts at
// vertex 1 + 64 * c.
constexpr u32 kShell = 1026;
constexpr double kSinAlpha = 0.31456656061611776;
constexpr double kCosAlpha = 0.9492354180824408;

// Bits 0, 1 and 2 of k choose lo or hi for x, y and z, so corner 5 is (hi x, lo y, hi z). The
// bounds pass through floats, so exact comparisons need values a float can hold, such as 0.25.
Mesh BoxPart(Vec3 lo, Vec3 hi) {
    std::vector<Vec3> corners;
    for (int k = 0; k < 8; ++k) {
        corners.push_back({k & 1 ? hi[0] : lo[0], k & 2 ? hi[1] : lo[1], k & 4 ? hi[2] : lo[2]});
    }
    return WriteMeshGroup({{Part(corners, {0, 1, 2})}}).Read();
}

Vec3 At(const Geometry& g, u8 id, u32 i) {
    const Vec4& v = g.attributes.at(id).at(i);
    return {v[0], v[1], v[2]};
}

TEST(LetterButton, ShellOfAUnitPart) {
    const Mesh mesh = BoxPart({-1, -1, 0}, {1, 1, 0.5});
    const Geometry g = BuildLetterButton(mesh, mesh.parts[0][0], 'Y');
    // rd is the radius of the dome's sphere. A cap that meets height 0.5 at distance rd * sin from
    // the axis has its centre at 0.5 - rd * cos and its top rd * (1 - cos) above 0.5, which is the
    // top vertex expected below.
    const double rd = (1 - 0.103 * 0.6854334393838822) / kSinAlpha;
    const InlayMesh inlay = BuildLetterInlay('Y', 0, 0, 0.9, 0.5 - rd * kCosAlpha, rd);
    EXPECT_FALSE(g.keepNativeVertices);
    const auto& positions = g.attributes.at(kAttrPosition);
    ASSERT_EQ(positions.size(), kShell + inlay.positions.size());
    // 64 triangles around the top, 15 bands of 128 and 64 around the bottom make 2048.
    ASSERT_EQ(g.indices.size(), 3 * (2048 + inlay.indices.size() / 3));
    EXPECT_EQ(std::vector<u32>(g.indices.begin(), g.indices.begin() + 3), (std::vector<u32>{0, 2, 1}));
    // The last triangle wraps round: 1024 ends the last ring, 961 = 1 + 64 * 15 starts it and 1025
    // is the bottom.
    EXPECT_EQ(std::vector<u32>(g.indices.begin() + 3 * 2047, g.indices.begin() + 3 * 2048),
              (std::vector<u32>{1025, 1024, 961}));
    // The inlay's triangles follow, moved past the shell and turned like it.
    EXPECT_EQ(g.indices[3 * 2048], inlay.indices[0] + kShell);
    // Corners two and three change places, because the inlay is built counter-clockwise from
    // above.
    EXPECT_EQ(g.indices[3 * 2048 + 1], inlay.indices[2] + kShell);
    EXPECT_EQ(At(g, kAttrPosition, 0), (Vec3{0, 0, rd * 0.05076458191755917 + 0.5}));
    EXPECT_EQ(At(g, kAttrPosition, kShell + 7), inlay.positions[7]);
    EXPECT_EQ(At(g, kAttrTexcoord, 5), (Vec3{0.0625, 0.0625, 0}));
    EXPECT_EQ(At(g, kAttrTexcoord, kShell), (Vec3{0.9375, 0.0625, 0}));
    EXPECT_EQ(At(g, kAttrColour12, kShell - 1), (Vec3{1, 1, 1}));
    const double last_shade = inlay.shades.back();
    EXPECT_EQ(At(g, kAttrColour19, static_cast<u32>(positions.size() - 1)), (Vec3{last_shade, last_shade, last_shade}));
    // Angles grow from +x towards +y on every ring.
    for (u32 c = 0; c < 16; ++c) {
        EXPECT_GT(At(g, kAttrPosition, 1 + 64 * c)[0], 0.0);
        EXPECT_NEAR(At(g, kAttrPosition, 1 + 64 * c)[1], 0.0, 1e-15);
        EXPECT_GT(At(g, kAttrPosition, 2 + 64 * c)[1], 0.0);
    }

    // Closed: every edge in two triangles, Euler characteristic 2.
    std::map<std::pair<u32, u32>, int> edges;
    for (size_t t = 0; t < 3 * 2048; t += 3) {
        for (int k = 0; k < 3; ++k) {
            const u32 a = g.indices[t + k];
            const u32 b = g.indices[t + (k + 1) % 3];
            ++edges[{std::min(a, b), std::max(a, b)}];
        }
    }
    for (const auto& [edge, n] : edges) {
        ASSERT_EQ(n, 2) << edge.first << "-" << edge.second;
    }
    // 2048 triangles with three edges each, shared by two, give 3072 edges: 1026 - 3072 + 2048 =
    // 2.
    EXPECT_EQ(static_cast<long>(kShell) - static_cast<long>(edges.size()) + 2048, 2);

    // Clockwise from outside: a negative volume, close to that of the profile turned about the axis.
    double volume = 0;
    for (size_t t = 0; t < 3 * 2048; t += 3) {
        const Vec3 a = At(g, kAttrPosition, g.indices[t]);
        const Vec3 b = At(g, kAttrPosition, g.indices[t + 1]);
        const Vec3 c = At(g, kAttrPosition, g.indices[t + 2]);
        // Signed volume of the tetrahedron from the origin to the triangle; summed over a closed
        // surface, the parts outside cancel and the sign tells the winding.
        volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
                   a[2] * (b[0] * c[1] - b[1] * c[0])) / 6;
    }
    std::vector<std::pair<double, double>> profile{{0.0, At(g, kAttrPosition, 0)[2]}};
    for (u32 c = 0; c < 16; ++c) {
        const Vec3 p = At(g, kAttrPosition, 1 + 64 * c);
        profile.emplace_back(p[0], p[2]);
    }
    profile.emplace_back(0.0, 0.0);
    double solid = 0;
    for (size_t i = 0; i + 1 < profile.size(); ++i) {
        const auto [r0, z0] = profile[i];
        const auto [r1, z1] = profile[i + 1];
        // Volume of the cone frustum between two profile points; where the profile climbs, z0 - z1
        // is negative and the piece is taken off again.
        solid += std::numbers::pi / 3 * (z0 - z1) * (r0 * r0 + r0 * r1 + r1 * r1);
    }
    EXPECT_LT(volume, 0.0);
    // A 64-sided ring covers about 0.998 of its circle, so the faceted shell falls slightly short
    // of the solid.
    EXPECT_NEAR(-volume / solid, 1.0, 0.01);
}

TEST(LetterButton, FootprintAndDegenerateParts) {
    // Twice as wide in y: the radius still comes from x, the centre from both.
    const Mesh tall = BoxPart({1, -2, 0}, {3, 2, 0.5});
    const Geometry g = BuildLetterButton(tall, tall.parts[0][0], 'A');
    // Ring 11 has the full radius: centre x 2 plus half the x extent, 1, gives 3. Had y set the
    // radius, it would be 4.
    EXPECT_NEAR(At(g, kAttrPosition, 1 + 64 * 11)[0], 3.0, 1e-12);
    EXPECT_EQ(At(g, kAttrPosition, kShell - 1), (Vec3{2, 0, 0}));

    // A flat part: no shoulder, all its rings on the rim.
    const Mesh flat = BoxPart({-1, -1, 0.25}, {1, 1, 0.25});
    const Geometry f = BuildLetterButton(flat, flat.parts[0][0], 'B');
    for (u32 c = 6; c < 12; ++c) {
        EXPECT_EQ(At(f, kAttrPosition, 1 + 64 * c), (Vec3{1, 0, 0.25})) << c;
    }

    const Mesh thin = BoxPart({0.5, -1, 0}, {0.5, 1, 0.5});
    EXPECT_EQ(Failure([&] { BuildLetterButton(thin, thin.parts[0][0], 'X'); }), "degenerate shell");
    MeshGroup no_vertices = WriteMeshGroup({{Part({}, {})}});
    // Without vertices the six stream entries would start at the payload's end or past it, which
    // ReadMesh refuses; clearing their count lets the empty part reach BuildLetterButton.
    no_vertices.Set<u16>(no_vertices.part[0] + 32, 0); // no streams either
    const Mesh empty = no_vertices.Read();
    EXPECT_EQ(Failure([&] { BuildLetterButton(empty, empty.parts[0][0], 'X'); }), "empty prompt mesh");
}

constexpr double kH = 0.5;
constexpr double kZc = -3.0;
constexpr double kR = 5.0;
constexpr double kCx = 0.3;
constexpr double kCy = -0.2;

double AboveSphere(const Vec3& p) {
    const double px = p[0] - kCx;
    const double py = p[1] - kCy;
    return p[2] - (std::sqrt(kR * kR - px * px - py * py) + kZc);
}

size_t Count(const InlayMesh& m, double shade) {
    return static_cast<size_t>(std::count(m.shades.begin(), m.shades.end(), shade));
}

TEST(LetterInlay, SquareLoop) {
    const Outline ccw{{{50, 150}, {150, 150}, {150, 50}, {50, 50}}};
    const Outline cw{{{50, 50}, {150, 50}, {150, 150}, {50, 150}}};
    for (const Outline& square : {ccw, cw}) {
        const InlayMesh m = BuildOutlineInlay(square, kCx, kCy, kH, kZc, kR);
        // Each side is cut into 20 steps: 21 * 21 = 441 top vertices and 2 * 20 * 20 = 800 top
        // triangles. The boundary has 4 * 20 = 80 vertices, so six rings add 480, and six bands of
        // 160 triangles add 960.
        ASSERT_EQ(Count(m, 1.0), 441u);
        ASSERT_EQ(m.positions.size(), 441u + 480u);
        ASSERT_EQ(m.indices.size(), 3u * (800 + 960));
        ASSERT_EQ(m.normals.size(), m.positions.size());
        for (double shade : {0.93, 0.79, 0.56, 0.24, 0.028, 0.018}) {
            EXPECT_EQ(Count(m, shade), 80u) << shade;
        }
        for (size_t i = 0; i < m.positions.size(); ++i) {
            // NAN marks a vertex with no expected height. The top face lies 0.043 * 0.5 = 0.0215
            // above the sphere and the last ring 0.001 under it, so the wall's foot is sunk in the
            // surface.
            const double want = m.shades[i] == 1.0 ? 0.043 * kH : m.shades[i] == 0.018 ? -0.002 * kH : NAN;
            if (!std::isnan(want)) {
                EXPECT_NEAR(AboveSphere(m.positions[i]), want, 1e-12) << i;
            }
            EXPECT_NEAR(std::hypot(m.normals[i][0], m.normals[i][1], m.normals[i][2]), 1.0, 1e-12);
        }
        // The top face runs counter-clockwise seen from above, and the first ring stands outside it.
        for (size_t t = 0; t < 3 * 800; t += 3) {
            const Vec3& a = m.positions[m.indices[t]];
            const Vec3& b = m.positions[m.indices[t + 1]];
            const Vec3& c = m.positions[m.indices[t + 2]];
            ASSERT_GT((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]), 0.0) << t;
        }
        // Vertex 441 opens the first ring, at a corner. Without the outset of 0.006 the sum would
        // be 0.5 instead of 0.506, well outside the tolerance.
        EXPECT_NEAR(std::abs(m.positions[441][0] - kCx) + std::abs(m.positions[441][1] - kCy),
                    2 * (0.5 + 0.006) * kH, 1e-3);
    }
}

TEST(LetterInlay, LettersAndTouchingOutlines) {
    // Every loop of the B gets its own six rings: the last ring's vertices fall into three cycles.
    const InlayMesh b = BuildLetterInlay('B', kCx, kCy, kH, kZc, kR);
    const size_t ring = Count(b, 0.018);
    for (double shade : {0.93, 0.79, 0.56, 0.24, 0.028}) {
        EXPECT_EQ(Count(b, shade), ring) << shade;
    }
    EXPECT_EQ(b.positions.size(), Count(b, 1.0) + 6 * ring);
    std::vector<u32> parent(b.positions.size());
    std::iota(parent.begin(), parent.end(), 0u);
    const auto find = [&](u32 v) {
        while (parent[v] != v) {
            v = parent[v] = parent[parent[v]];
        }
        return v;
    };
    for (size_t t = 0; t < b.indices.size(); t += 3) {
        for (int k = 0; k < 3; ++k) {
            const u32 p = b.indices[t + k];
            const u32 q = b.indices[t + (k + 1) % 3];
            // Only edges within the last ring join vertices; following edges up the wall would
            // reach the top face, which connects all the loops.
            if (b.shades[p] == 0.018 && b.shades[q] == 0.018) {
                parent[find(p)] = find(q);
            }
        }
    }
    std::set<u32> cycles;
    for (u32 v = 0; v < b.positions.size(); ++v) {
        if (b.shades[v] == 0.018) {
            cycles.insert(find(v));
        }
    }
    EXPECT_EQ(cycles.size(), 3u);

    for (char letter : {'Y', 'X', 'A'}) {
        const InlayMesh m = BuildLetterInlay(letter, kCx, kCy, kH, kZc, kR);
        EXPECT_GT(Count(m, 1.0), 0u) << letter;
        EXPECT_EQ(m.positions.size(), Count(m, 1.0) + 6 * Count(m, 0.93)) << letter;
    }

    // The squares meet only in the corner (100, 100), where four boundary edges come together and
    // a walk along the boundary has two ways to go on.
    const Outline touching{{{50, 50}, {100, 50}, {100, 100}, {50, 100}}, {{100, 100}, {150, 100}, {150, 150}, {100, 150}}};
    EXPECT_EQ(Failure([&] { BuildOutlineInlay(touching, kCx, kCy, kH, kZc, kR); }), "open inlay boundary");
}

} // namespace
