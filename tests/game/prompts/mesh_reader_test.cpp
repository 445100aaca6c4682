/*
 * Checks ReadMesh and the attribute encoders. Reader tests write a valid group with
 * WriteMeshGroup, change fields through the offsets the writer kept, and compare either the mesh
 * read or the message of the refusal. SetStreams rewrites a part's stream table in place, so
 * buffer grouping and stride limits can be tried on the same payload. The encoder tests call
 * WriteAttributeValue and EncodeHalf directly and compare what is stored.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure.h"
#include "game/prompts/mesh_reader.h"
#include "mesh_group_writer.h"

namespace {

using namespace PromptFixture;

constexpr const char* kPast = "read past the end of a record";

MeshGroup Triangle() {
    return WriteMeshGroup({{Part({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2})}});
}

struct Stream {
    u32 data; // absolute
    u32 code;
    u32 stride;
};

// Replaces the part's stream entries (at most six) by `streams`, byte sizes stride × vertex count.
void SetStreams(MeshGroup& g, size_t part, const std::vector<Stream>& streams) {
    // The stream count is the first field of the submesh, 32 bytes into the part. Room exists for
    // six entries; a seventh would overwrite the geometry header behind them.
    g.Set<u16>(g.part[part] + 32, static_cast<u16>(streams.size()));
    const u32 vertices = g.Get<u32>(g.geometry[part]);
    for (size_t k = 0; k < streams.size(); ++k) {
        const u32 entry = static_cast<u32>(g.entries[part] + 12 * k);
        g.Set<u32>(entry, streams[k].data - entry);
        // The top byte holds the stride in 4-byte units, so 20 is stored as 5, and bits 8 to 23
        // hold the attribute code. The low byte, 0 in the writer's own entries, is filled here to
        // show that the reader does not depend on it.
        g.Set<u32>(entry + 4, streams[k].stride / 4 << 24 | streams[k].code << 8 | 0x5A);
        g.Set<u32>(entry + 8, streams[k].stride * vertices);
    }
}

TEST(ReadMesh, ReadsTheWrittenLayout) {
    const MeshGroup g = WriteMeshGroup({{Part({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2})},
                                        {},
                                        {Part({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}}, {0, 1, 2, 1, 3, 2}),
                                         Part({{2, 2, 2}, {3, 2, 2}, {2, 3, 2}}, {2, 1, 0})}});
    const Mesh mesh = g.Read();
    EXPECT_EQ(mesh.bytes, g.bytes);
    EXPECT_EQ(mesh.cpuSectionSize, g.data[0]);
    ASSERT_EQ(mesh.parts.size(), 3u);
    EXPECT_TRUE(mesh.parts[1].empty());
    ASSERT_EQ(mesh.parts[2].size(), 2u);
    // The writer's lists count parts across sets and the middle set is empty, so their index 1 is
    // mesh.parts[2][0].
    const MeshSegment& s = mesh.parts[2][0];
    EXPECT_EQ(s.headerOffset, g.geometry[1]);
    EXPECT_EQ(s.indexOffset, g.index[1]);
    EXPECT_EQ(s.vertexCount, 4u);
    EXPECT_EQ(s.triangleCount, 2u);
    ASSERT_EQ(s.bufferRefs.size(), 6u);
    EXPECT_EQ(s.bufferRefs[1].descriptorOffset, g.entries[1] + 12);
    EXPECT_EQ(s.bufferRefs[1].dataOffset, g.data[1] + 12);
    EXPECT_EQ(s.bufferRefs[1].word2, 14u << 24 | 0x0502u << 8);
    EXPECT_EQ(s.bufferRefs[1].word3, 4u * kStride);
    // Six entries of one stride, all within the first 56 bytes, fold into one interleaved buffer.
    ASSERT_EQ(s.streams.size(), 1u);
    EXPECT_EQ(s.streams[0].dataOffset, g.data[1]);
    EXPECT_EQ(s.streams[0].stride, kStride);
    std::vector<std::pair<u8, u32>> attributes;
    for (const VertexAttribute& a : s.streams[0].attributes) {
        attributes.emplace_back(a.id, a.format);
    }
    // The low byte of a code is the attribute's id. The high byte alone does not settle the
    // format: 0x000F and 0x0012 share it but give 3 and 4.
    EXPECT_EQ(attributes, (std::vector<std::pair<u8, u32>>{{1, 1}, {2, 2}, {0x0C, 1}, {0x0F, 3}, {0x12, 4}, {0x13, 4}}));
    EXPECT_EQ(mesh.ReadPositions(mesh.parts[2][1])[1], (Vec3{3, 2, 2}));
    EXPECT_EQ(mesh.ReadIndices(mesh.parts[2][1]), (std::vector<u32>{2, 1, 0}));
    // The payload is a copy.
    std::vector<u8> payload = g.bytes;
    const Mesh copy = ReadMesh(payload.data(), payload.size());
    std::fill(payload.begin(), payload.end(), 0);
    EXPECT_EQ(copy.ReadPositions(copy.parts[0][0])[1], (Vec3{1, 0, 0}));
}

TEST(ReadMesh, RefusesDamagedRecords) {
    // Several values sit right at a limit: an 8-byte set record 7 bytes before the section's end,
    // a 16-byte geometry header 14 bytes before it, a section of 9 bytes although the set count
    // ends at byte 10. The set offset 0xFFFFFFFE would slip through a 32-bit sum, since adding 8
    // wraps it to 6.
    struct Case {
        const char* name;
        std::function<void(MeshGroup&)> damage;
        const char* want;
    } cases[] = {
        {"3 bytes", [](MeshGroup& g) { g.bytes = {0x0D, 0x00, 0x01}; }, kPast},
        {"4 bytes, byte 1 free", [](MeshGroup& g) { g.bytes = {0x0D, 0x01, 0x01, 0x00}; }, kPast},
        {"version 2", [](MeshGroup& g) { g.Set<u16>(2, 2); }, "not a mesh group"},
        {"first byte", [](MeshGroup& g) { g.bytes[0] = 0x0E; }, "not a mesh group"},
        {"7 bytes", [](MeshGroup& g) { g.bytes.resize(7); }, kPast},
        {"CPU section past the payload",
         [](MeshGroup& g) { g.Set<u32>(4, static_cast<u32>(g.bytes.size() + 1)); }, "invalid mesh CPU section"},
        {"CPU section 9, no sets", [](MeshGroup& g) { g.Set<u32>(4, 9); g.Set<u16>(8, 0); }, kPast},
        {"set offset outside the section", [](MeshGroup& g) { g.Set<u32>(24, g.Get<u32>(4) - 7); }, kPast},
        {"set offset wrapping", [](MeshGroup& g) { g.Set<u32>(24, 0xFFFFFFFE); }, kPast},
        {"part list pointing back past zero",
         [](MeshGroup& g) { g.Set<u32>(g.Get<u32>(24) + 8 + 16, 0xFFFFFF00); }, kPast},
        {"submesh array not at +32", [](MeshGroup& g) { g.Set<u32>(g.part[0] + 24, 40); }, "unexpected part layout"},
        {"submesh marker", [](MeshGroup& g) { g.Set<u16>(g.part[0] + 40, 2); }, "unexpected part layout"},
        {"geometry header's last word outside",
         [](MeshGroup& g) { g.Set<u32>(g.part[0] + 56, g.Get<u32>(4) - 14 - (g.part[0] + 56)); },
         "invalid mesh segment"},
        {"index data outside",
         [](MeshGroup& g) { g.Set<u32>(g.geometry[0] + 4, 1000u << 8); }, "invalid mesh segment"},
        {"65536 vertices", [](MeshGroup& g) { SetStreams(g, 0, {}); g.Set<u32>(g.geometry[0], 65536); },
         "invalid mesh segment"},
        {"index equal to the vertex count", [](MeshGroup& g) { g.Set<u16>(g.index[0] + 4, 3); },
         "mesh index is out of bounds"},
        {"stride 0", [](MeshGroup& g) { SetStreams(g, 0, {{g.data[0], 0x0701, 0}}); }, "invalid vertex stream"},
        {"byte size", [](MeshGroup& g) { g.Set<u32>(g.entries[0] + 8, 3 * kStride + 1); }, "invalid vertex stream"},
        {"data inside the CPU section",
         [](MeshGroup& g) { SetStreams(g, 0, {{g.data[0] - 4, 0x0701, kStride}}); }, "invalid vertex stream"},
        {"data at the payload's end",
         [](MeshGroup& g) { SetStreams(g, 0, {{static_cast<u32>(g.bytes.size()), 0x0701, 4}}); },
         "invalid vertex stream"},
        {"buffer past the payload",
         [](MeshGroup& g) { SetStreams(g, 0, {{g.data[0] + 8, 0x0701, kStride}}); }, "invalid vertex buffer"},
        {"another stride inside a buffer's first vertex",
         [](MeshGroup& g) { SetStreams(g, 0, {{g.data[0], 0x0701, 20}, {g.data[0] + 8, 0x0502, 24}}); },
         "invalid vertex buffer"},
        {"float triple 8 bytes before the next",
         [](MeshGroup& g) { SetStreams(g, 0, {{g.data[0], 0x0701, 20}, {g.data[0] + 8, 0x0502, 20}}); },
         "invalid vertex attribute"},
        {"two streams at one offset",
         [](MeshGroup& g) { SetStreams(g, 0, {{g.data[0], 0x0502, 20}, {g.data[0], 0x0502, 20}}); },
         "invalid vertex attribute"},
        {"last attribute cut by the stride",
         [](MeshGroup& g) { SetStreams(g, 0, {{g.data[0], 0x0502, 16}, {g.data[0] + 12, 0x0502, 16}}); },
         "invalid vertex attribute"},
    };
    // In the stream cases the room up to the next attribute decides: a float triple needs 12 bytes
    // and finds 8, two entries at one offset leave 0, and an 8-byte snorm at offset 12 of a
    // 16-byte stride has 4. The case of 65536 vertices drops the streams first, so their byte
    // sizes cannot cause the refusal.
    for (const Case& c : cases) {
        MeshGroup g = Triangle();
        c.damage(g);
        EXPECT_EQ(Failure([&] { g.Read(); }), c.want) << c.name;
    }
}

TEST(ReadMesh, EdgesThatPass) {
    {
        MeshGroup g = Triangle();
        // Ten bytes are enough for a group without sets: the set count occupies bytes 8 and 9.
        g.bytes.resize(10);
        g.Set<u32>(4, 10);
        g.Set<u16>(8, 0);
        EXPECT_TRUE(g.Read().parts.empty());
    }
    {
        // No parts in the set; a part with no streams and no triangles.
        MeshGroup g = WriteMeshGroup({{}, {Part({{0, 0, 0}}, {})}});
        // Without streams no vertex data has to match the count, so it can go up to 65535; 65536
        // is refused above.
        SetStreams(g, 0, {});
        g.Set<u32>(g.geometry[0], 65535);
        const Mesh mesh = g.Read();
        EXPECT_TRUE(mesh.parts[0].empty());
        EXPECT_TRUE(mesh.parts[1][0].streams.empty());
        EXPECT_TRUE(mesh.parts[1][0].bufferRefs.empty());
        EXPECT_EQ(mesh.parts[1][0].vertexCount, 65535u);
    }
    {
        // D and D + 12 in one buffer of stride 20 (sizes 12 and 8), D + 20 opens a second; a format-0
        // attribute may be narrower than anything; data starting at the CPU section's end is fine.
        MeshGroup g = Triangle();
        const u32 d = g.data[0];
        EXPECT_EQ(d, g.Get<u32>(4));
        // Sorted by offset, the first buffer is full: 12 bytes of floats and 8 of halves. D + 20
        // lies a whole stride past D and starts the second, with attributes at 0, 8 and 12; the
        // one of code 0x1234 has just 4 bytes before its neighbour.
        SetStreams(g, 0, {{d + 20, 0x0502, 20}, {d + 12, 0x0013, 20}, {d, 0x0701, 20}, {d + 28, 0x1234, 20},
                          {d + 32, 0x0013, 20}});
        // Taken by value: the mesh from Read is gone after this statement, and a reference into it
        // would dangle.
        const MeshSegment s = g.Read().parts[0][0];
        ASSERT_EQ(s.streams.size(), 2u);
        EXPECT_EQ(s.streams[0].dataOffset, d);
        ASSERT_EQ(s.streams[0].attributes.size(), 2u);
        EXPECT_EQ(s.streams[0].attributes[0].offset, 0u);
        EXPECT_EQ(s.streams[0].attributes[1].offset, 12u);
        EXPECT_EQ(s.streams[1].dataOffset, d + 20);
        ASSERT_EQ(s.streams[1].attributes.size(), 3u);
        EXPECT_EQ(s.streams[1].attributes[1].format, 0u);
        // Entries keep their own order.
        EXPECT_EQ(s.bufferRefs[0].dataOffset, d + 20);
    }
}

u16 HalfBits(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}

TEST(WriteAttributeValue, HalvesMatchTheCompilersConversion) {
    // 65504 is the largest finite half. 65520 lies midway between it and 65536, and that tie goes
    // to infinity. NaN gives 0x7E00 whatever its sign, while -0.0 keeps its sign bit.
    struct Case {
        double value;
        u16 bits;
    } cases[] = {{1.0, 0x3C00},      {-2.0, 0xC000},     {65504, 0x7BFF}, {65520, 0x7C00},
                 {0x1p-24, 0x0001},  {0.0, 0x0000},      {-0.0, 0x8000},  {1e300, 0x7C00},
                 {-INFINITY, 0xFC00}, {NAN, 0x7E00},     {-NAN, 0x7E00}};
    for (const Case& c : cases) {
        u8 out[8];
        WriteAttributeValue(4, out, {c.value, c.value, c.value, c.value});
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(HalfBits(out + 2 * k), c.bits) << c.value;
        }
    }
    // Every half boundary and its neighbours, against a single rounding by the compiler's _Float16.
    std::vector<double> sweep;
    // Pairs each non-negative finite half with the next one. Their midpoint is exact in a double,
    // so it is a true tie and goes to the even neighbour: between 0x3C00 and 0x3C01 to 0x3C00. One
    // double further up must give 0x3C01; rounding to float on the way would lose that difference.
    for (u32 bits = 0; bits < 0x7C00; ++bits) {
        const _Float16 lo = std::bit_cast<_Float16>(static_cast<u16>(bits));
        const _Float16 hi = std::bit_cast<_Float16>(static_cast<u16>(bits + 1));
        const double mid = (static_cast<double>(lo) + static_cast<double>(hi)) / 2;
        for (double v : {static_cast<double>(lo), mid, std::nextafter(mid, 0.0), std::nextafter(mid, 1e9)}) {
            sweep.push_back(v);
            sweep.push_back(-v);
        }
    }
    // The sweep's last pair is 65504 and infinity, whose midpoint is infinite, so it misses the
    // overflow limit at 65520; the first values here cover it.
    for (double v : {65519.99, 65520.0, 70000.0, 0x1p-25, std::nextafter(0x1p-25, 1.0), 0x1p-14, 0x1p-15}) {
        sweep.push_back(v);
    }
    int wrong = 0;
    for (double v : sweep) {
        const u16 want = std::bit_cast<u16>(static_cast<_Float16>(v));
        // Every mismatch is counted, but only the first four are printed.
        if (EncodeHalf(v) != want && ++wrong < 5) {
            ADD_FAILURE() << std::hexfloat << v << ": " << std::hex << EncodeHalf(v) << " not " << want;
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(WriteAttributeValue, OtherFormats) {
    // The first three values are scaled to unit length, then by 32767, and rounded to nearest: (3,
    // -4, 0) has length 5, and -0.8 * 32767 = -26213.6 is stored as -26214. A zero, NaN or
    // infinite length gives three zeros. The fourth is stored as 32767 whatever comes in.
    struct Snorm {
        Vec4 value;
        s16 want[4];
    } snorms[] = {
        {{0, 0, 0, 5}, {0, 0, 0, 32767}},
        {{0, 2, 0, 0}, {0, 32767, 0, 32767}},
        {{3, -4, 0, 0}, {19660, -26214, 0, 32767}},
        {{NAN, 1, 0, 0}, {0, 0, 0, 32767}},
        {{INFINITY, 1, 0, 0}, {0, 0, 0, 32767}},
    };
    for (const Snorm& c : snorms) {
        s16 out[4];
        WriteAttributeValue(2, reinterpret_cast<u8*>(out), c.value);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(out[k], c.want[k]) << c.value[0] << "," << c.value[1] << " #" << k;
        }
    }
    u8 bytes[16];
    // The fill byte shows where a write ends: format 3 has to stop after 8 bytes and format 1
    // after 12.
    std::memset(bytes, 0xEE, sizeof(bytes));
    WriteAttributeValue(3, bytes, {0.1, 2.5, 7, 7});
    float f[4];
    std::memcpy(f, bytes, sizeof(f));
    EXPECT_EQ(f[0], 0.1f);
    EXPECT_EQ(f[1], 2.5f);
    EXPECT_EQ(bytes[8], 0xEE);
    WriteAttributeValue(1, bytes, {1, -2, 3, 7});
    std::memcpy(f, bytes, sizeof(f));
    EXPECT_EQ(f[2], 3.0f);
    EXPECT_EQ(bytes[12], 0xEE);
    WriteAttributeValue(5, bytes, {9, 9, 9, 9});
    EXPECT_EQ(bytes[12], 0xEE);
    EXPECT_EQ(Failure([&] { WriteAttributeValue(0, bytes, {}); }), "an attribute of unknown format was replaced");
}

TEST(MeshRecordMessages, Texts) {
    EXPECT_EQ(InvalidIndicesMessage(0, 12), "invalid indices for part 0,12");
    EXPECT_EQ(MissingAttributeMessage(0x13), "attribute 0x13 is missing");
    // Ids print in hex without padding, 0x0C as 0xc, and counts in decimal.
    EXPECT_EQ(AttributeCountMessage(0x0C, 12, 1026), "attribute 0xc has 12 values, not 1026");
}

} // namespace
