/*
 * Checks the generators that turn a mesh group into replacement segments. Parts made by Cap and
 * RoundButton go through WriteMeshGroup and are read back, so the generators see positions and
 * attributes as decoded from a group. A generator returns pairs of segment key and geometry, and
 * Keys strips these to the keys, which shows the parts it touched and their order. The point
 * transforms and the texture projections are tested on their own with worked numbers.
 */
#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "failure.h"
#include "game/prompts/keycap.h"
#include "game/prompts/variant_generators.h"
#include "mesh_fixture.h"
#include "mesh_group_writer.h"

namespace {

using namespace PromptFixture;

// A domed cap, y up, wound as the game's; the keycap template's flattening finds its top.
PartSpec Cap(double x0 = -1.0, double x1 = 1.0) {
    // The height depends on x alone, from 0.3 in the middle to 0.1 at x = ±1. Equal x0 and x1 give
    // a cap without width, which the degenerate case uses.
    const ShellInput in = HeightField(8, 4, x0, x1, 0.0, 1.0, [](double x, double) { return 0.3 - 0.2 * x * x; });
    PartSpec s;
    s.positions = in.positions;
    s.normals = in.normals;
    s.indices = in.indices;
    return s;
}

std::vector<SegmentKey> Keys(const GeneratedSegments& out) {
    std::vector<SegmentKey> keys;
    for (const auto& [key, g] : out) {
        keys.push_back(key);
    }
    return keys;
}

// Narrowing maps x like SqueezeKeycapX, and past 0.498 it keeps 0.8 of the excess in y: 0.498 +
// 0.102 * 0.8 = 0.5796. The squircle takes (1, 0) to 8/9 and (1, 1) to 8/9 * 2^0.3 = 1.0943505 on
// both axes. Its centre has length zero and must come back as it is, without a division by that
// length.
TEST(VariantGenerators, PointTransforms) {
    struct Case {
        const char* name;
        Vec3 (*transform)(const Vec3&);
        Vec3 in;
        Vec3 want;
    } cases[] = {
        {"narrow inside", &NarrowPoint, {0.5, 0.4, 3}, {0.5 * 0.232 / 0.6, 0.4, 3}},
        {"narrow outside", &NarrowPoint, {-1.0, 0.6, 3}, {-0.632, 0.5796, 3}},
        {"narrow at the joint", &NarrowPoint, {0.6, -0.498, 1}, {0.232, -0.498, 1}},
        {"narrow low y", &NarrowPoint, {0, -0.6, 1}, {0, -0.5796, 1}},
        {"squircle axis", &RoundToSquircle, {1, 0, 2}, {8.0 / 9.0, 0, 2}},
        {"squircle diagonal", &RoundToSquircle, {1, 1, 2}, {1.0943505, 1.0943505, 2}},
        {"squircle centre", &RoundToSquircle, {0, 0, 2}, {0, 0, 2}},
    };
    for (const Case& c : cases) {
        const Vec3 got = c.transform(c.in);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(got[k], c.want[k], 1e-7) << c.name << " #" << k;
        }
    }
    // 1e-17 is too small to change 0.6 in a double, so both functions get the joint itself and
    // must agree to the last bit.
    EXPECT_EQ(NarrowPoint({0.6, 0, 0})[0], SqueezeKeycapX({0.6 + 1e-17, 0, 0})[0]);
    // The first number is the centre and the second the factor: 2 + (4 - 2) * 0.5 = 3.
    EXPECT_EQ((ScaleXAboutCentre{2.0, 0.5}({4, 1, 1})), (Vec3{3, 1, 1}));
}

TEST(VariantGenerators, TextureCoordinatesOfTheShells) {
    const Mesh mesh = WriteMeshGroup({{Cap()}}).Read();
    const MeshSegment& part = mesh.parts[0][0];
    const Geometry top = ProjectTopUvs(mesh, part);
    EXPECT_FALSE(top.keepNativeVertices);
    const auto& p = top.attributes.at(kAttrPosition);
    const auto& uv = top.attributes.at(kAttrTexcoord);
    ASSERT_EQ(uv.size(), p.size());
    EXPECT_EQ(top.indices.size() % 3, 0u);
    for (size_t i = 0; i < p.size(); ++i) {
        // Compared exactly, so the generator has to use the same arithmetic; multiplying by 1 /
        // 2.55 could round differently. u follows x and v follows z.
        EXPECT_EQ(uv[i][0], p[i][0] / 2.55 + 0.5);
        EXPECT_EQ(uv[i][1], p[i][2] / 2.55 + 0.705);
        EXPECT_EQ(top.attributes.at(kAttrColour12)[i][0], 1.0);
        // The half-encoded native extras come back.
        EXPECT_EQ(top.attributes.at(kAttrShading)[i][1], 0.5);
    }

    const Geometry flat = FlattenIntoUvRect(mesh, part, {0.25, 0.5}, {0.75, 1.0});
    const auto& fuv = flat.attributes.at(kAttrTexcoord);
    // Starts outside the range of the coordinates, so the first vertex replaces both ends.
    double lo_u = 9, hi_u = -9, lo_v = 9, hi_v = -9;
    for (const Vec4& t : fuv) {
        lo_u = std::min(lo_u, t[0]);
        hi_u = std::max(hi_u, t[0]);
        lo_v = std::min(lo_v, t[1]);
        hi_v = std::max(hi_v, t[1]);
    }
    // The ends of the part's extent must land exactly on the edges of the rectangle, with no
    // rounding past them.
    EXPECT_EQ(lo_u, 0.25);
    EXPECT_EQ(hi_u, 0.75);
    EXPECT_EQ(lo_v, 0.5);
    EXPECT_EQ(hi_v, 1.0);
    // The flattened shell is narrowed: its x extent is that of the narrowed part.
    double hi_x = -9;
    for (const Vec4& q : flat.attributes.at(kAttrPosition)) {
        hi_x = std::max(hi_x, q[0]);
    }
    EXPECT_NEAR(hi_x, 1.0 - 0.368, 1e-9);
}

TEST(VariantGenerators, PartsTheyTouch) {
    const PartSpec button = RoundButton(0.5, 0, 1.0, 0.4);
    // Part 0 has two segments and the others one, so the keys (0, 1) and (2, 1) tell a present
    // segment from an absent one. The last button is centred on x = 3, which shows whether a part
    // shrinks about its own middle or about the origin.
    const Mesh four = WriteMeshGroup({{Cap(), button}, {Cap()}, {button}, {RoundButton(3, 0, 1.0, 0.4)}}).Read();
    const Mesh three = WriteMeshGroup({{Cap()}, {Cap()}, {button}}).Read();
    const UvRect rect{0.25, 0.5, 0.75, 1.0};

    EXPECT_EQ(Keys(ReprojectFirstPart()(four)), (std::vector<SegmentKey>{{0, 0}}));
    EXPECT_EQ(Keys(ReprojectFirstTwoParts()(four)), (std::vector<SegmentKey>{{0, 0}, {1, 0}}));
    EXPECT_EQ(Keys(FlattenFirstPart(&rect)(four)), (std::vector<SegmentKey>{{0, 0}}));
    EXPECT_EQ(Keys(NarrowFourParts()(four)), (std::vector<SegmentKey>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    EXPECT_EQ(Keys(SquircleThreeParts()(three)), (std::vector<SegmentKey>{{0, 0}, {1, 0}, {2, 0}}));
    // Asking for a fourth part in a group of three must throw rather than return the parts that
    // exist.
    EXPECT_THROW(NarrowFourParts()(three), std::out_of_range);

    const GeneratedSegments narrowed = FlattenAndNarrowFourParts(&rect)(four);
    ASSERT_EQ(Keys(narrowed), (std::vector<SegmentKey>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    // Parts 2 and 3 keep their vertices and shrink about their own middles by n(1) / 1.
    const Geometry& last = narrowed[3].second;
    EXPECT_TRUE(last.keepNativeVertices);
    EXPECT_EQ(last.indices, four.ReadIndices(four.parts[3][0]));
    const auto native = four.ReadPositions(four.parts[3][0]);
    for (size_t i = 0; i < native.size(); ++i) {
        EXPECT_NEAR(last.attributes.at(kAttrPosition)[i][0], 3 + (native[i][0] - 3) * 0.632, 1e-12);
    }
    EXPECT_THROW(FlattenAndNarrowFourParts(&rect)(three), std::out_of_range);

    // The captured key and letter are read on every run.
    SegmentKey key{0, 1};
    char letter = 'Y';
    // The generator keeps pointers, so key and letter must outlive it, and a change to either
    // takes effect at the next run.
    const MeshGenerator letters = LetterButtonPart(&key, &letter);
    const GeneratedSegments y = letters(four);
    ASSERT_EQ(Keys(y), (std::vector<SegmentKey>{{0, 1}}));
    letter = 'A';
    EXPECT_NE(letters(four)[0].second.indices, y[0].second.indices);
    key = {2, 0};
    EXPECT_EQ(Keys(letters(four)), (std::vector<SegmentKey>{{2, 0}}));
    key = {2, 1};
    EXPECT_THROW(letters(four), std::out_of_range);
    // A negative part number must be refused as well, not converted into a huge index.
    key = {-1, 0};
    EXPECT_THROW(letters(four), std::out_of_range);

    ShellModel keycap;
    MakeKeycapTemplate(keycap, four, four.parts[0][0]);
    key = {0, 1};
    const GeneratedSegments caps = KeycapPart(&key, &keycap)(four);
    ASSERT_EQ(Keys(caps), (std::vector<SegmentKey>{{0, 1}}));
    EXPECT_FALSE(caps[0].second.keepNativeVertices);
    // The triangles come from the template, which was made from the cap, and not from the button
    // being replaced.
    EXPECT_EQ(caps[0].second.indices, keycap.indices);
}

TEST(VariantGenerators, DegenerateFlattenedPart) {
    // A cap with no width left after narrowing is refused before anything is divided by it.
    const Mesh mesh = WriteMeshGroup({{Cap(0.0, 0.0)}}).Read();
    EXPECT_EQ(Failure([&] { FlattenIntoUvRect(mesh, mesh.parts[0][0], {0, 0}, {1, 1}); }), "degenerate shell");
}

} // namespace
