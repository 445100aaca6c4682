/*
 * Checks the subdivision of triangle shells and the keycap template, the squeeze along x and the
 * projected face geometry that go with it. The subdivision tests write small shells by hand and
 * pass them through Subdivide, which turns the fixture's arrays into the arguments of
 * SubdivideShell. The template and geometry tests instead add a height field to a Mesh and hand
 * over that segment. Expected counts are worked out from the topology, while bad input is told
 * apart by its message or by the exception type.
 */
#include <cmath>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "failure.h"

#include "game/prompts/shell.h"
#include "mesh_fixture.h"

namespace {

using namespace Zeph::PromptModels;
using PromptFixture::ShellInput;

using PromptFixture::Failure;

// Gives each position the record of the same index. Without texcoords every record gets (0, 0);
// otherwise there must be at least as many texcoords as positions, because the lookup is
// unchecked. Exceptions from SubdivideShell pass through to the test.
ShellModel Subdivide(const ShellInput& in) {
    std::vector<ShellVertex> records(in.positions.size());
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].texcoord = in.texcoords.empty() ? Vec2{0, 0} : in.texcoords[i];
    }
    ShellModel m;
    SubdivideShell(m, in.positions, records, in.indices);
    return m;
}

// Two rounds of splitting each triangle into four give 16. Every edge is then cut into 4 parts,
// which makes rows of 5, 4, 3, 2 and 1 points, 15 in all.
TEST(Shell, OneTiltedTriangleBecomesSixteenInItsBox) {
    ShellInput in;
    in.positions = {{0, 0, 0}, {2, 0.5, 1}, {0.5, 3, 2}};
    in.indices = {0, 1, 2};
    const ShellModel m = Subdivide(in);
    EXPECT_EQ(m.indices.size(), 16u * 3);
    ASSERT_EQ(m.positions.size(), 15u);
    EXPECT_EQ(m.normals.size(), 15u);
    Vec3 lo = m.positions[0];
    Vec3 hi = lo;
    for (size_t i = 0; i < m.positions.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], m.positions[i][k]);
            hi[k] = std::max(hi[k], m.positions[i][k]);
        }
        const Vec3& n = m.normals[i];
        EXPECT_NEAR(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1.0, 1e-12);
    }
    const Vec3 want_lo{0, 0, 0};
    const Vec3 want_hi{2, 3, 2};
    for (int k = 0; k < 3; ++k) {
        // The low corner must be met exactly, while the high corner may be off by the rounding of
        // the rescale.
        EXPECT_EQ(lo[k], want_lo[k]) << "rescaled onto the input box";
        EXPECT_NEAR(hi[k], want_hi[k], 1e-12);
    }
}

TEST(Shell, AClosedTetrahedronKeepsOutwardNormals) {
    ShellInput in;
    in.positions = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
    in.indices = {0, 1, 2, 0, 3, 1, 0, 2, 3, 1, 3, 2};
    const ShellModel m = Subdivide(in);
    // Four faces times 16. The first round adds a point on each of the 6 edges, giving 10 vertices
    // and 6 * 2 + 4 * 3 = 24 edges; the second adds one on each of those, giving 34.
    EXPECT_EQ(m.indices.size(), 64u * 3);
    EXPECT_EQ(m.positions.size(), 4u + 6 + 24);
    for (size_t i = 0; i < m.positions.size(); ++i) {
        const Vec3& p = m.positions[i];
        const Vec3& n = m.normals[i];
        // The solid is centred on the origin, so a vertex's position points outwards and a normal
        // facing out has a positive dot product with it.
        EXPECT_GT(p[0] * n[0] + p[1] * n[1] + p[2] * n[2], 0.0) << "vertex " << i;
    }
    // Symmetric input, symmetric output: each corner's vertex point lies on its diagonal.
    EXPECT_NEAR(m.positions[0][0], m.positions[0][1], 1e-12);
    EXPECT_NEAR(m.positions[0][1], m.positions[0][2], 1e-12);
}

TEST(Shell, SeamVerticesKeepTheirRecordsAndShareTheirNormal) {
    // Two triangles of a quad; the shared edge's corners are duplicated with other texcoords.
    ShellInput in;
    // Vertices 3 and 4 repeat the positions of 1 and 2, so the two triangles share an edge by
    // position but not by index.
    in.positions = {{0, 0, 0}, {1, 0, 0.5}, {0, 1, 1}, {1, 0, 0.5}, {0, 1, 1}, {1, 1, 1.5}};
    in.texcoords = {{0, 0}, {1, 0}, {0, 1}, {0.2, 0.2}, {0.3, 0.3}, {1, 1}};
    in.indices = {0, 1, 2, 3, 5, 4};
    const ShellModel m = Subdivide(in);
    EXPECT_EQ(m.indices.size(), 32u * 3);
    EXPECT_EQ(m.vertices[1].texcoord, (Vec2{1, 0}));
    EXPECT_EQ(m.vertices[3].texcoord, (Vec2{0.2, 0.2}));
    // Compared exactly: a difference in the last bit between the two copies of a seam vertex would
    // open a crack or show as a shading edge.
    EXPECT_EQ(m.positions[1], m.positions[3]);
    EXPECT_EQ(m.normals[1], m.normals[3]);
}

// Each input breaks one rule of a valid shell, and the message must name that rule. The cases hold
// references to the shells, so the shells have to be declared first and outlive the table.
TEST(Shell, BadShellsFailWithTheirReason) {
    ShellInput fan; // three triangles on the edge (0,0,0)-(1,0,0)
    fan.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, -1, 0.5}};
    fan.indices = {0, 1, 2, 0, 1, 3, 0, 1, 4};
    ShellInput bowtie; // two triangles touching at one corner
    bowtie.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 1}, {-1, 0, 0}, {0, -1, -1}};
    bowtie.indices = {0, 1, 2, 0, 3, 4};
    ShellInput flat; // no extent along z
    flat.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    flat.indices = {0, 1, 2};
    ShellInput loose; // a vertex no triangle uses
    loose.positions = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {5, 5, 5}};
    loose.indices = {0, 1, 2};
    // Vertices 2 and 3 are unused here as well, so the expected message also shows that the index
    // check comes before the failure of an unused vertex.
    ShellInput outside = loose;
    outside.indices = {0, 1, 7};
    struct Case {
        const char* what;
        const ShellInput& in;
        std::string message;
    } cases[] = {
        {"three triangles on an edge", fan, "non-manifold shell"},
        {"two triangles at a corner", bowtie, "non-manifold shell boundary"},
        {"flat along z", flat, "degenerate shell"},
        {"index past the vertices", outside, "mesh index is out of bounds"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Failure([&] { Subdivide(c.in); }), c.message) << c.what;
    }
    // Only the type is checked for an unused vertex, not the text.
    EXPECT_THROW(Subdivide(loose), std::out_of_range);
}

TEST(Shell, KeycapTemplateFlattensTheTop) {
    // A domed cap whose top falls with the squeezed x², so the fit takes the whole curve out.
    Mesh mesh;
    // The height is written in terms of the squeezed x, s, so that y against s² is a straight line
    // of slope -0.5.
    const auto cap = PromptFixture::HeightField(8, 4, -1.0, 1.0, 0.0, 1.0, [](double x, double) {
        const double s = SqueezeKeycapX({x, 0, 0})[0];
        return 0.3 - 0.5 * s * s;
    });
    mesh.parts = {{PromptFixture::AddSegment(mesh, cap)}};
    ShellModel t;
    MakeKeycapTemplate(t, mesh, mesh.parts[0][0]);
    ASSERT_FALSE(t.positions.empty());
    EXPECT_EQ(t.positions.size(), t.normals.size());
    // Over the squeezed middle, y no longer follows x²: the slope of the same fit is now 0.
    double sq = 0, sy = 0, n = 0;
    // A least-squares fit of y against q = x² in two passes: this one sums for the means, the next
    // takes covariance over variance, which is the slope. n is a double so that the means are not
    // cut to integers.
    for (size_t i = 0; i < t.positions.size(); ++i) {
        if (std::abs(t.positions[i][0]) < 0.2) {
            sq += t.positions[i][0] * t.positions[i][0];
            sy += t.positions[i][1];
            ++n;
        }
    }
    // Too few points would leave the means or the variance as a division by zero.
    ASSERT_GT(n, 2);
    double cov = 0, var = 0;
    for (size_t i = 0; i < t.positions.size(); ++i) {
        if (std::abs(t.positions[i][0]) < 0.2) {
            const double q = t.positions[i][0] * t.positions[i][0];
            cov += (q - sq / n) * (t.positions[i][1] - sy / n);
            var += (q - sq / n) * (q - sq / n);
        }
    }
    EXPECT_LT(std::abs(cov / var), 0.05);
    for (const Vec3& normal : t.normals) {
        EXPECT_NEAR(std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]), 1.0, 1e-12);
    }

    // A steep wall has no upward top to fit: degenerate.
    Mesh wall;
    // On y = 2x + z the unit normal is (-2, 1, -1) / √6, so its upward part is only about 0.41.
    const auto steep = PromptFixture::HeightField(4, 4, -1.0, 1.0, 0.0, 1.0, [](double x, double z) { return 2 * x + z; });
    wall.parts = {{PromptFixture::AddSegment(wall, steep)}};
    EXPECT_EQ(Failure([&] { MakeKeycapTemplate(t, wall, wall.parts[0][0]); }), "degenerate shell");
}

// Up to 0.6 from the middle, x is scaled by 0.232 / 0.6, so 0.3 becomes 0.116. Beyond that it is
// moved inwards by 0.368, so 1.0 becomes 0.632. Both rules give 0.232 at 0.6, which keeps the
// surface in one piece there.
TEST(Shell, SqueezeKeycapXMeetsAtTheKnee) {
    struct Case {
        double x, want;
    } cases[] = {{0.6, 0.232}, {-0.6, -0.232}, {1.0, 0.632}, {0.3, 0.116}, {0.0, 0.0}};
    for (const Case& c : cases) {
        EXPECT_NEAR(SqueezeKeycapX({c.x, 4, 5})[0], c.want, 1e-15) << c.x;
        EXPECT_EQ(SqueezeKeycapX({c.x, 4, 5})[1], 4);
    }
}

TEST(Shell, ShellGeometryProjectsTheFaceAndKeepsTheRecords) {
    Mesh mesh;
    // A 4 x 4 grid has 25 vertices in rows of five: 0 to 4 are the first row, 20 to 24 the last,
    // and 12 is the centre.
    auto body = PromptFixture::HeightField(4, 4, -1.0, 1.0, 0.0, 1.0, [](double x, double z) { return 0.2 * x * x + 0.3 * z; });
    // The first row of vertices carries (0, 0), the last v = 0.75: both get (0, 0).
    for (size_t i = 0; i < body.positions.size(); ++i) {
        const double v = i < 5 ? 0.0 : i >= 20 ? 0.75 : 0.3;
        body.texcoords.push_back({i < 5 ? 0.0 : 0.4, v});
    }
    mesh.parts = {{PromptFixture::AddSegment(mesh, body)}};
    Geometry g;
    MakeShellGeometry(g, mesh, mesh.parts[0][0]);
    EXPECT_FALSE(g.keepNativeVertices);
    const auto& pos = g.attributes.at(kAttrPosition);
    const auto& uv = g.attributes.at(kAttrTexcoord);
    ASSERT_EQ(uv.size(), pos.size());
    // The grid's 16 cells are 32 triangles, each split into 16.
    EXPECT_EQ(g.indices.size(), 32u * 16 * 3);
    EXPECT_EQ(uv[0], (Vec4{0, 0, 0, 0}));
    EXPECT_EQ(uv[24], (Vec4{0, 0, 0, 0}));
    const Vec4& p = pos[12];
    // The u axis is mirrored: it falls as x grows. For v, the offsets of y from 0.28 and of z from
    // 0.65 are projected onto the direction (1, -3) / √10. Both axes are scaled by 1 / 2.15.
    EXPECT_NEAR(uv[12][0], 0.5 - p[0] / 2.15, 1e-15);
    EXPECT_NEAR(uv[12][1], 0.295 + ((p[1] - 0.28) - 3 * (p[2] - 0.65)) / (2.15 * std::sqrt(10.0)), 1e-12);
    // Attributes 18 and 19 come from the records, 12 becomes the colour.
    EXPECT_NEAR(g.attributes.at(kAttrShading)[7][2], 0.3, 1e-7);
    EXPECT_NEAR(g.attributes.at(kAttrColour19)[7][0], 0.9, 1e-7);
    EXPECT_EQ(g.attributes.at(kAttrColour12)[7][0], 1.0);
    // The surface rises by 0.3 along z, so a normal computed from its shape would have y near
    // 0.958; a value of 1 cannot come from there.
    EXPECT_NEAR(g.attributes.at(kAttrNormal)[7][1], 1.0, 1e-12);
}

} // namespace
