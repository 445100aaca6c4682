// Flat icon cards, keycap placement and the button-body generators.
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "game/prompts/icon_fitting.h"
#include "game/prompts/keycap.h"
#include "game/prompts/vec_math.h"
#include "mesh_fixture.h"

namespace {

using namespace Zeph::PromptModels;
using PromptFixture::ShellInput;

// Corners run counter-clockwise from the bottom left: vertex 0 is bottom left, 1 bottom right, 2
// top right, 3 top left. The tests pick results out by these numbers.
Mesh Card(double x0, double y0, double x1, double y1) {
    Mesh mesh;
    ShellInput in;
    in.positions = {{x0, y0, 0.25}, {x1, y0, 0.25}, {x1, y1, 0.25}, {x0, y1, 0.25}};
    in.indices = {0, 1, 2, 0, 2, 3};
    mesh.parts = {{PromptFixture::AddSegment(mesh, in)}};
    return mesh;
}

TEST(IconFitting, UnitCardsFitTheirSquare) {
    const Mesh unit = Card(0, 0, 1, 1);
    const IconCard& circle = IconCards()[0];
    const IconCard& pad_left = IconCards()[10];
    // The card is picked by its place in the table, so the test stops here if entry 10 is another
    // icon.
    ASSERT_STREQ(pad_left.button, "pad_left");
    ASSERT_EQ(IconCards().size(), 16u);

    const GeneratedSegments xbox = XboxIconGenerator(circle)(unit);
    ASSERT_EQ(xbox.size(), 1u);
    EXPECT_EQ(xbox[0].first, (SegmentKey{0, 0}));
    const Geometry& g = xbox[0].second;
    EXPECT_TRUE(g.keepNativeVertices);
    EXPECT_EQ(g.indices, (std::vector<u32>{0, 1, 2, 0, 2, 3}));
    const auto& p = g.attributes.at(kAttrPosition);
    // The fitted square keeps the card's centre. Its side is 0.77 / 0.9375 = 0.821333, so its
    // edges lie 0.410667 either side of 0.5, at 0.089333 and 0.910667.
    EXPECT_NEAR(p[0][0], 0.0893333333333333, 1e-13);
    EXPECT_NEAR(p[0][1], 0.0893333333333333, 1e-13);
    EXPECT_NEAR(p[2][0], 0.9106666666666667, 1e-13);
    EXPECT_NEAR(p[2][1], 0.9106666666666667, 1e-13);
    EXPECT_EQ(p[2][2], 0.25);
    EXPECT_EQ(g.attributes.at(kAttrTexcoord)[3], (Vec4{0, 0, 0, 0})) << "the top edge takes v = 0";
    EXPECT_EQ(g.attributes.at(kAttrTexcoord)[1], (Vec4{1, 1, 0, 0}));

    const Geometry k = KeyboardIconGenerator(circle)(unit)[0].second;
    // The keyboard fit of the same card reaches past the unit square, by different amounts in x
    // and y.
    EXPECT_NEAR(k.attributes.at(kAttrPosition)[0][0], -0.0387166666666667, 1e-13);
    EXPECT_NEAR(k.attributes.at(kAttrPosition)[0][1], -0.1194666666666667, 1e-13);

    const Geometry q = XboxIconGenerator(pad_left)(unit)[0].second;
    // This icon takes a quarter of the texture: u / 2 and 0.5 + t / 2, so the top-left corner (0,
    // 0) becomes (0, 0.5).
    EXPECT_EQ(q.attributes.at(kAttrTexcoord)[1], (Vec4{0.5, 1, 0, 0})) << "(u, t) = (1, 1) in the bottom-left quarter";
    EXPECT_EQ(q.attributes.at(kAttrTexcoord)[3], (Vec4{0, 0.5, 0, 0}));

    // A card without height keeps every vertex on the bottom edge with t = 0.
    const Geometry flat = XboxIconGenerator(circle)(Card(0, 2, 1, 2))[0].second;
    for (const Vec4& v : flat.attributes.at(kAttrPosition)) {
        EXPECT_NEAR(v[1], 2 - 0.77 / 0.9375 / 2, 1e-13);
    }
    for (const Vec4& t : flat.attributes.at(kAttrTexcoord)) {
        EXPECT_EQ(t[1], 0.0);
    }
    // With no parts there is no segment {0, 0} to fit, and the generator must throw rather than
    // return an empty list.
    EXPECT_THROW(XboxIconGenerator(circle)(Mesh{}), std::out_of_range);
}

// A hand-made template 2 wide (x -1..1), top at y = 0.5, z -0.5..0.5.
ShellModel Template() {
    ShellModel t;
    t.positions = {{0, 0.5, 0}, {1, 0.5, 0}, {-1, 0, 0.5}, {0, -0.5, -0.5}};
    // Normals along +y mark the first two vertices as the top; the other two are sides, which the
    // shading check treats differently.
    t.normals = {{0, 1, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}};
    t.vertices.resize(4);
    t.indices = {0, 1, 2, 0, 2, 3};
    return t;
}

TEST(Keycap, FitKeycapScalesAndShadesTheTemplate) {
    const Mesh target = Card(2, 4, 4, 5); // centre (3, 4.5), top z = 0.25
    Geometry g;
    FitKeycap(g, target, target.parts[0][0], Template());
    EXPECT_FALSE(g.keepNativeVertices);
    EXPECT_EQ(g.indices, Template().indices);
    const auto& p = g.attributes.at(kAttrPosition);
    EXPECT_EQ(p[0], (Vec4{3, 4.5, 0.25, 0})) << "the top centre lands on the target's top centre";
    // Template (x, y, z) goes to (3 + 0.6x, 4.5 - 0.6z, 0.25 + 0.6(y - 0.5)), so vertex 2 at (-1,
    // 0, 0.5) lands on y = 4.2, z = -0.05.
    EXPECT_NEAR(p[1][0], 3.6, 1e-15) << "scaled by 1.2 / 2";
    EXPECT_NEAR(p[2][1], 4.5 - 0.6 * 0.5, 1e-15) << "the template's z runs against y";
    EXPECT_NEAR(p[2][2], 0.25 - 0.3, 1e-15);
    EXPECT_EQ(g.attributes.at(kAttrTexcoord)[0], (Vec4{0.5, 0.5, 0, 0}));
    EXPECT_EQ(g.attributes.at(kAttrNormal)[0], (Vec4{0, 0, 1, 0}));
    const auto& s = g.attributes.at(kAttrShading);
    EXPECT_EQ(s[0], (Vec4{0, 0, 1.074, 0})) << "the centre has no direction";
    EXPECT_NEAR(s[1][2], 0.989, 1e-12);
    EXPECT_NEAR(s[1][0], 0.6 * 2.05 * 0.675 / 0.6, 1e-12);
    // The two side vertices span D - min Z = 0.3: the upper one gets 0.415, the lower 0.415 - 0.83.
    EXPECT_NEAR(s[2][2], 0.415, 1e-12);
    EXPECT_NEAR(s[3][2], 0.415 - 0.83, 1e-12);
    EXPECT_EQ(g.attributes.at(kAttrColour19)[2], (Vec4{0.9, 0.9, 0.9, 0}));
    EXPECT_EQ(g.attributes.at(kAttrColour12)[2], (Vec4{1, 1, 1, 0}));
}

TEST(Keycap, FitTiltedKeycapLiesOnTheTiltedFace) {
    const Mesh target = Card(2, 4, 4, 5); // mean x 3
    Geometry g;
    FitTiltedKeycap(g, target, target.parts[0][0], Template());
    const auto& p = g.attributes.at(kAttrPosition);
    for (int k = 0; k < 3; ++k) {
        // Only the card's mean x appears in the expected place; its y of 4 to 5 and its z of 0.25
        // do not. The template's +y normal turns into kTiltUp.
        EXPECT_NEAR(p[0][k], (Vec3{3, 0, 0}[k]) + 0.1 * kTiltUp[k], 1e-15);
        EXPECT_NEAR(g.attributes.at(kAttrNormal)[0][k], kTiltUp[k], 1e-15);
    }
    EXPECT_NEAR(Dot(kTiltUp, kTiltForward), 0.0, 1e-15);
    EXPECT_EQ(g.attributes.at(kAttrTexcoord)[1], (Vec4{0.25, 0.25, 0, 0}));
    EXPECT_EQ(g.attributes.at(kAttrShading)[1], (Vec4{0, 0, 0, 0}));
    EXPECT_EQ(g.attributes.at(kAttrColour19)[1], (Vec4{1, 1, 1, 0}));
}

TEST(Keycap, SqueezeTiltedPart) {
    const SqueezeTiltedPart squeeze{0.0};
    struct Case {
        double x, want;
    } cases[] = {{1.0, 0.92}, {-0.25, -0.21}, {0.5, 0.42}, {0.0, 0.0}};
    // The wanted values fit a pull towards zero of 0.16 of x, up to 0.08: -0.25 moves by 0.04 to
    // -0.21, while 0.5 and 1.0 both move by 0.08.
    for (const Case& c : cases) {
        EXPECT_NEAR(squeeze({c.x, 1, 2})[0], c.want, 1e-15) << c.x;
    }
    // The value in the braces is taken off the point's forward component. With x = 0 the sideways
    // squeeze adds nothing, so the difference is exactly that 2.0.
    const Vec3 moved = SqueezeTiltedPart{2.0}({0, 1, 2});
    EXPECT_NEAR(Dot(moved, kTiltForward), Dot(Vec3{0, 1, 2}, kTiltForward) - 2.0, 1e-12);
}

TEST(Keycap, GeneratorsReturnTheirEntriesInOrder) {
    Mesh mesh;
    ShellInput in;
    in.positions = {{0, 0, 0}, {1, 0, 0.5}, {0, 1, 1}};
    in.indices = {0, 1, 2};
    const MeshSegment seg = PromptFixture::AddSegment(mesh, in);
    // Parts of one, one, three and three segments give eight possible keys. They can share one
    // segment because the checks look mostly at which keys come back, and in what order.
    mesh.parts = {{seg}, {seg}, {seg, seg, seg}, {seg, seg, seg}};
    const auto keycap = std::make_shared<const ShellModel>(Template());

    const auto keys = [](const GeneratedSegments& out) {
        std::vector<SegmentKey> k;
        for (const auto& e : out) {
            k.push_back(e.first);
        }
        return k;
    };
    const GeneratedSegments tilted = KeyboardGenerator8af8a354(keycap)(mesh);
    EXPECT_EQ(keys(tilted), (std::vector<SegmentKey>{{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {3, 0}, {3, 1}, {3, 2}}));
    EXPECT_TRUE(tilted[2].second.keepNativeVertices);
    EXPECT_EQ(tilted[2].second.attributes.size(), 1u);
    EXPECT_EQ(keys(KeyboardGenerator310e5102(keycap)(mesh)), (std::vector<SegmentKey>{{1, 0}, {3, 0}}));
    EXPECT_EQ(keys(KeyboardGeneratorAdcef4bd(keycap)(mesh)), (std::vector<SegmentKey>{{0, 0}}));
    EXPECT_EQ(keys(XboxGenerator8af8a354()(mesh)), (std::vector<SegmentKey>{{0, 0}, {1, 0}}));

    Mesh short_part = mesh;
    // Part 2 now lacks the segment for key {2, 2}. The generator must throw instead of quietly
    // returning seven entries.
    short_part.parts[2].pop_back();
    EXPECT_THROW(KeyboardGenerator8af8a354(keycap)(short_part), std::out_of_range);
}

} // namespace
