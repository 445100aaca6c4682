/*
 * Checks how a mesh record is written again with some of its segments replaced, and how the result
 * is added to an archive under a new name. The fixture builds a source mesh, a generator or a list
 * of keyed geometries says what to replace, and the tests read the output bytes through the source
 * mesh's header and descriptor offsets. That works because the section before the vertex data
 * keeps its layout, while the stream and index data may move.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "failure.h"
#include "game/prompts/mesh_variants.h"

namespace {

using namespace Zeph::PromptModels;
using PromptFixture::Failure;

// Copies the four bytes, as an offset need not be aligned for a u32. There is no range check, so
// the caller must keep at + 4 within the vector.
u32 U32(const std::vector<u8>& b, size_t at) {
    u32 v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

s32 S32(const std::vector<u8>& b, size_t at) {
    return static_cast<s32>(U32(b, at));
}

PromptFixture::ShellInput Triangle() {
    return {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, {0, 1, 2}};
}

// Vertex i gets x = i / 2 in every attribute, so vertices can be told apart in the output: vertex
// 3 holds 1.5.
Geometry OwnVertices(size_t n, std::vector<u32> indices) {
    Geometry g;
    for (const u8 id : {kAttrPosition, kAttrTexcoord, kAttrColour12, kAttrColour19, kAttrShading, kAttrNormal}) {
        for (size_t i = 0; i < n; ++i) {
            g.attributes[id].push_back({0.5 * static_cast<double>(i), 2.0, 3.0, 0.0});
        }
    }
    g.indices = std::move(indices);
    return g;
}

TEST(MeshVariants, NoEntriesOnAnAlignedSectionCopyThePayload) {
    const Mesh mesh = PromptFixture::MeshGroup({2, 1}, Triangle(), 16);
    // The byte-for-byte comparison holds only if no padding is needed, so the fixture's size is
    // asserted first.
    ASSERT_EQ(mesh.cpuSectionSize % 16, 0u);
    EXPECT_EQ(WriteMeshVariant(mesh, {}, PromptFixture::TestCodec()), mesh.bytes);

    // An unaligned section moves the vertex data to the next 16-byte boundary; the descriptors
    // follow it, so every stream is found at its new place with the same bytes.
    const Mesh odd = PromptFixture::MeshGroup({2, 1}, Triangle(), 4);
    ASSERT_NE(odd.cpuSectionSize % 16, 0u);
    const std::vector<u8> v = WriteMeshVariant(odd, {}, PromptFixture::TestCodec());
    const u32 start = U32(v, 4);
    // Byte 4 of the record holds where the vertex data starts. The section size is rounded up to a
    // multiple of 16: 36 would give 48, and 48 would stay 48.
    EXPECT_EQ(start, (odd.cpuSectionSize + 15) & ~15u);
    EXPECT_TRUE(std::equal(odd.bytes.begin() + odd.cpuSectionSize, odd.bytes.end(), v.begin() + start));
    for (const auto& part : odd.parts) {
        for (const MeshSegment& s : part) {
            const BufferRef& ref = s.bufferRefs[0];
            // A descriptor stores the distance from itself to its data, which is why its own
            // offset is added. The data moves by the padding alone: with a section of 36 and a
            // start of 48, data at 100 is found at 112.
            EXPECT_EQ(ref.descriptorOffset + S32(v, ref.descriptorOffset), ref.dataOffset + start - odd.cpuSectionSize);
        }
    }
}

TEST(MeshVariants, RewrittenSegmentsGetNewStreamsAndHeaders) {
    const Mesh mesh = PromptFixture::MeshGroup({2}, Triangle(), 4);
    GeneratedSegments entries;
    // The key is part 0, segment 1. Four vertices and two triangles replace the native three and
    // one, so both counts in the header have to change.
    entries.emplace_back(SegmentKey{0, 1}, OwnVertices(4, {0, 1, 2, 2, 1, 3}));
    const std::vector<u8> v = WriteMeshVariant(mesh, entries, PromptFixture::TestCodec());
    const MeshSegment& seg = mesh.parts[0][1];
    // Header: 4 vertices, 2 triangles with the low byte kept, indices appended after the section.
    EXPECT_EQ(U32(v, seg.headerOffset), 4u);
    // The triangle count sits above the low byte: 2 << 8 | 0x5A is 0x25A.
    EXPECT_EQ(U32(v, seg.headerOffset + 4), 2u << 8 | 0x5A);
    // The index offset is relative to its own field, 8 bytes into the header, and not to the start
    // of the record.
    const u32 index_at = seg.headerOffset + 8 + U32(v, seg.headerOffset + 8);
    EXPECT_GE(index_at, mesh.cpuSectionSize);
    EXPECT_EQ(index_at % 4, 0u);
    u16 idx[6];
    std::memcpy(idx, v.data() + index_at, sizeof(idx));
    EXPECT_EQ(std::vector<u16>(idx, idx + 6), (std::vector<u16>{0, 1, 2, 2, 1, 3}));
    // The descriptor points at a new 16-byte aligned stream of 4 vertices holding the values.
    const u32 desc = seg.bufferRefs[0].descriptorOffset;
    const u32 data = desc + U32(v, desc);
    EXPECT_EQ(data % 16, 0u);
    EXPECT_EQ(U32(v, desc + 4), 0x77u);
    EXPECT_EQ(U32(v, desc + 8), 4 * seg.streams[0].stride);
    float x;
    // Vertex 3 starts three strides into the stream, and its position comes first, so this reads x
    // = 3 * 0.5.
    std::memcpy(&x, v.data() + data + 3 * seg.streams[0].stride, 4);
    EXPECT_EQ(x, 1.5f);
    // The untouched segment keeps its native stream, moved with the rest.
    const MeshSegment& kept = mesh.parts[0][0];
    const u32 kd = kept.bufferRefs[0].descriptorOffset;
    const u32 start = U32(v, 4);
    EXPECT_EQ(kd + U32(v, kd), kept.streams[0].dataOffset + start - mesh.cpuSectionSize);
    EXPECT_EQ(U32(v, kept.headerOffset + 4), 1u << 8 | 0x5A);
}

TEST(MeshVariants, RefusesBadGeometry) {
    const Mesh mesh = PromptFixture::MeshGroup({1}, Triangle(), 4);
    Geometry missing = OwnVertices(3, {0, 1, 2});
    missing.attributes.erase(kAttrTexcoord);
    Geometry short_list = OwnVertices(3, {0, 1, 2});
    short_list.attributes[kAttrNormal].pop_back();
    Geometry native;
    native.keepNativeVertices = true;
    // With native vertices kept, the indices are checked against the segment's own count of three,
    // as the geometry brings no vertices.
    native.indices = {0, 1, 3}; // 3 is the native vertex count
    struct Case {
        const char* what;
        Geometry geometry;
        SegmentKey key;
        std::string message;
    } cases[] = {
        {"65,536 vertices", OwnVertices(65536, {0, 1, 2}), {0, 0}, "invalid indices for part 0,0"},
        {"index equal to n", native, {0, 0}, "invalid indices for part 0,0"},
        {"no indices", OwnVertices(3, {}), {0, 0}, "invalid indices for part 0,0"},
        {"two indices", OwnVertices(3, {0, 1}), {0, 0}, "invalid indices for part 0,0"},
        {"missing attribute", missing, {0, 0}, "attribute 0xf is missing"},
        {"short attribute", short_list, {0, 0}, "attribute 0x2 has 2 values, not 3"},
        {"no such segment", OwnVertices(3, {0, 1, 2}), {0, 1}, "invalid vector subscript"},
    };
    for (const Case& c : cases) {
        GeneratedSegments entries;
        // Each case gets a fresh list with a single entry, so its message can come from that
        // geometry or key alone.
        entries.emplace_back(c.key, c.geometry);
        EXPECT_EQ(Failure([&] { WriteMeshVariant(mesh, entries, PromptFixture::TestCodec()); }), c.message) << c.what;
    }
}

TEST(MeshVariants, AddsANamedRecordOnlyWhenWhole) {
    const Mesh mesh = PromptFixture::MeshGroup({1}, Triangle(), 4);
    PromptFixture::RegisterMesh(mesh);
    std::vector<u8> archive;
    PromptFixture::Record(archive, kWadMesh, "MG_abc_0", mesh.bytes);
    const WadRecords records = ReadWad(archive);
    const MeshCodec codec = PromptFixture::TestCodec();
    const MeshSource source{archive, records, codec};
    std::vector<u8> out;
    // The source is looked up as MG_abc_0, and the letter takes the place of the G in the new
    // name, which also gains a leading space.
    AddMeshVariant(source, out, 'K', "abc", [](const Mesh&) { return GeneratedSegments{}; });
    const WadRecords written = ReadWad(out);
    ASSERT_TRUE(written.contains(" MK_abc_0"));
    EXPECT_EQ(written.at(" MK_abc_0").kind, kWadMesh);
    const size_t before = out.size();
    // An empty geometry has no indices, so writing fails after the source was found. The size
    // check below shows that no part of a record, such as a header, is left in the output.
    EXPECT_EQ(Failure([&] {
                  AddMeshVariant(source, out, 'X', "abc", [](const Mesh&) {
                      GeneratedSegments e;
                      e.emplace_back(SegmentKey{0, 0}, Geometry{});
                      return e;
                  });
              }),
              "invalid indices for part 0,0");
    EXPECT_EQ(out.size(), before);
    // The generator is empty here: the missing source record must be reported before there is any
    // call to it.
    EXPECT_EQ(Failure([&] { AddMeshVariant(source, out, 'X', "def", {}); }), "no MG_def_0 record");
}

} // namespace
