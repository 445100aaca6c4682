/*
 * Checks the mesh readers and geometry builders against records built in memory. Fixture helpers
 * append bytes to a mesh, and a segment's offsets, strides and counts then tell the readers where
 * to look in them. The refusal cases copy one good mesh or segment and spoil it in a single
 * respect, so a failure points to one check. The builder test covers both ways to fill a geometry:
 * from a segment's native positions or from lists of new values.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "failure.h"

#include "game/prompts/mesh.h"
#include "mesh_fixture.h"

namespace {

using namespace Zeph::PromptModels;
using PromptFixture::Put;

using PromptFixture::Failure;

TEST(MeshModel, AttributesDecodeEveryFormat) {
    Mesh mesh;
    const float pos[3] = {1.5f, -2.0f, 3.25f};
    const s16 snorm[4] = {-32768, 32767, 0, 16384};
    // The bit patterns give, in order, 2^16 (exponent 31 read as an ordinary one, 31 - 15 = 16),
    // the smallest subnormal 2^-24, minus zero and 1.0.
    const u16 half[4] = {0x7C00, 0x0001, 0x8000, 0x3C00};
    const float uv[2] = {0.25f, 0.75f};
    Put(mesh.bytes, pos, sizeof(pos));     // 0
    Put(mesh.bytes, snorm, sizeof(snorm)); // 12
    Put(mesh.bytes, half, sizeof(half));   // 20
    Put(mesh.bytes, uv, sizeof(uv));       // 28
    MeshSegment s;
    s.vertexCount = 1;
    // Each attribute is an id, a byte offset inside the vertex and a format. Format 1 reads three
    // floats, 2 four signed 16-bit values, 3 two floats and 4 four half floats; components a
    // format lacks become 0.
    s.streams.push_back({0, 36, {{1, 0, 1}, {2, 12, 2}, {18, 20, 4}, {15, 28, 3}, {7, 0, 0}}});
    const AttributeMap a = mesh.ReadAttributes(s);
    EXPECT_FALSE(a.contains(7)) << "an attribute of unknown format is not decoded";
    EXPECT_EQ(a.at(1)[0], (Vec4{1.5, -2.0, 3.25, 0}));
    EXPECT_EQ(a.at(2)[0][0], -32768.0 / 32767.0) << "no clamping";
    EXPECT_NEAR(a.at(2)[0][0], -1.0000305, 1e-7);
    EXPECT_EQ(a.at(2)[0][1], 1.0);
    EXPECT_EQ(a.at(18)[0][0], 65536.0) << "exponent 31 is not infinity";
    EXPECT_EQ(a.at(18)[0][1], std::ldexp(1.0, -24));
    EXPECT_EQ(a.at(18)[0][2], 0.0);
    // Minus zero compares equal to 0.0, so only the sign bit shows that the sign survived.
    EXPECT_TRUE(std::signbit(a.at(18)[0][2]));
    EXPECT_EQ(a.at(18)[0][3], 1.0);
    EXPECT_EQ(a.at(15)[0], (Vec4{0.25, 0.75, 0, 0}));

    // A second attribute of an id appends to its list.
    s.streams.push_back({12, 36, {{1, 16, 3}}});
    // Stream offset 12 plus attribute offset 16 is byte 28, the uv pair, whose 8 bytes end exactly
    // at the record's 36.
    EXPECT_EQ(mesh.ReadAttributes(s).at(1).size(), 2u);
}

TEST(MeshModel, ReadersRefuseWhatTheRecordDoesNotHold) {
    Mesh mesh;
    PromptFixture::ShellInput in;
    in.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    in.indices = {0, 1, 2};
    const MeshSegment good = PromptFixture::AddSegment(mesh, in);
    EXPECT_EQ(mesh.ReadIndices(good), (std::vector<u32>{0, 1, 2}));
    EXPECT_EQ(mesh.ReadPositions(good)[1], (Vec3{1, 0, 0}));

    Mesh nan_mesh = mesh;
    const float nan = std::nanf("");
    // The write counts from the start of the record: it hits the y of vertex 1 only while the
    // stream begins at byte 0 with the position first.
    std::memcpy(nan_mesh.bytes.data() + good.streams[0].stride + 4, &nan, 4);

    MeshSegment high_index = good;
    high_index.vertexCount = 2; // index 2 now equals the vertex count
    Mesh zero_tail = mesh; // indices 0, 0, 0 at the end
    // Zeros are valid indices, so the bounds check cannot be masked by an index that is too high.
    std::fill(zero_tail.bytes.end() - 6, zero_tail.bytes.end(), 0);
    MeshSegment short_indices = good;
    // Three 16-bit indices need 6 bytes and only 5 are left.
    short_indices.indexOffset = static_cast<u32>(mesh.bytes.size()) - 5;
    MeshSegment empty = good;
    empty.vertexCount = 0;
    empty.triangleCount = 0;
    MeshSegment past = good;
    // Room for two strides is left, but the segment has three vertices.
    past.streams[0].dataOffset = static_cast<u32>(mesh.bytes.size()) - 2 * good.streams[0].stride;
    MeshSegment wrapping = good;
    // In 32-bit arithmetic, adding 16 or more would wrap round to the start of the record and look
    // valid.
    wrapping.streams[0].dataOffset = 0xFFFFFFF0u; // offsets add up beyond 32 bits
    MeshSegment too_many = good;
    too_many.vertexCount = 0x10000;
    // Without a stride the 65,536 vertices stay inside the record, so the count itself has to be
    // refused.
    too_many.streams[0].stride = 0; // every vertex would read the same bytes
    MeshSegment no_position = good;
    no_position.streams[0].attributes.erase(no_position.streams[0].attributes.begin());

    struct Case {
        const char* what;
        std::function<void()> read;
        std::string message;
    } cases[] = {
        {"index = vertex count", [&] { mesh.ReadIndices(high_index); }, "mesh index is out of bounds"},
        {"indices one byte past", [&] { zero_tail.ReadIndices(short_indices); }, "read past the end of a record"},
        {"no vertices", [&] { mesh.ReadPositions(empty); }, "empty prompt mesh"},
        {"vertices past the end", [&] { mesh.ReadPositions(past); }, "read past the end of a record"},
        {"offsets past 2^32", [&] { mesh.ReadAttributes(wrapping); }, "read past the end of a record"},
        {"NaN position", [&] { nan_mesh.ReadPositions(good); }, "invalid vertex position"},
        {"past 0xffff vertices", [&] { mesh.ReadAttributes(too_many); }, "invalid mesh segment"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Failure(c.read), c.message) << c.what;
    }
    EXPECT_THROW(mesh.ReadPositions(no_position), std::out_of_range);
    // An empty segment is an error for positions but gives an empty list of indices.
    EXPECT_TRUE(mesh.ReadIndices(empty).empty());
}

TEST(MeshModel, GeometryBuilders) {
    Mesh mesh;
    PromptFixture::ShellInput in;
    in.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    in.indices = {0, 2, 1};
    mesh.parts = {{PromptFixture::AddSegment(mesh, in)}};

    Geometry same;
    TransformNativePositions(same, mesh, mesh.parts[0][0], [](const Vec3& p) { return p; });
    EXPECT_TRUE(same.keepNativeVertices);
    EXPECT_EQ(same.indices, in.indices);
    ASSERT_EQ(same.attributes.size(), 1u);
    EXPECT_EQ(same.attributes.at(1), (std::vector<Vec4>{{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}}));

    Geometry g;
    // The colour goes to both 12 and 19, while 18 has no input and is filled with zeros, one per
    // vertex.
    SetGeometryAttributes(g, {{1, 2, 3}}, {{0, 0, 1}}, {{0.5, 0.25}}, {{0.9, 0.8, 0.7}});
    const AttributeMap want = {{1, {{1, 2, 3, 0}}},  {2, {{0, 0, 1, 0}}},  {12, {{0.9, 0.8, 0.7, 0}}},
                               {15, {{0.5, 0.25, 0, 0}}}, {18, {{0, 0, 0, 0}}}, {19, {{0.9, 0.8, 0.7, 0}}}};
    EXPECT_EQ(g.attributes, want);
    // Two positions against one normal, texture coordinate and colour: a list shorter than the
    // positions throws.
    EXPECT_THROW(SetGeometryAttributes(g, {{1, 2, 3}, {4, 5, 6}}, {{0, 0, 1}}, {{0, 0}}, {{1, 1, 1}}),
                 std::out_of_range);
}

} // namespace
