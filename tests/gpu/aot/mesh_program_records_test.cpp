/*
 * Checks the readers for mesh groups and program sets, which follow stored counts and offsets from
 * table to table. The tests confirm values and order first, then damage a fresh record per case
 * and compare the text thrown. In these cases a self-relative offset that lands outside the
 * payload gives kOutsideRelative, while a table or structure that does not fit gives
 * kOutsideRecord. Hand-built payloads that name one structure many times check that the work is
 * bounded, as range checks alone would accept them.
 */
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

#include "assembled_programs.h"
#include "record_fixture.h"
#include "gpu/aot/mesh_program_records.h"
#include "support/asset_image.h"

namespace {

using namespace Gpu::Aot;
using AotTest::ErrorOf;
using AotTest::OneRecord;
using TestSupport::MeshPartSpec;
using TestSupport::ProgramPairSpec;

TEST(MeshGroupRecord, ReadsEverySegmentPartAndSubmesh) {
    const MeshPartSpec drawn{.tag = 0xF000AB17, .material = 2, .submeshes = {{{3, 10}, {5, 1}}, {}}};
    const MeshPartSpec other{.tag = 0x00010017, .material = 9, .submeshes = {{{1, 1}}}};
    const MeshPartSpec second{.material = 1, .submeshes = {{{4, 0x3FF}}}};
    const OneRecord r(TestSupport::kWadMeshGroup, "geo",
                      TestSupport::MeshGroupPayload(0x1001, {{{drawn, other}, {second}}, {{second}}}));
    const MeshGroupSource source = ReadMeshGroupSource(r.file, r.record);
    // 0x1001 reads as version 1: the upper bits of that word are not part of it.
    EXPECT_EQ(source.version, 1u);
    // The first part gives two submeshes, the skipped part none, and the two uses of second one
    // each.
    ASSERT_EQ(source.submeshes.size(), 4u);
    const struct Want {
        u32 material;
        std::vector<u64> streams;
    } want[] = {
        {2, {3 | 10ull << 32, 5 | 1ull << 32}}, // tag bits 8-15 and 28-31 do not matter
        {2, {}},                                // no streams: the offset is not examined
        {1, {4 | 0x3FFull << 32}},              // the part with bits 16-27 set is skipped
        {1, {4 | 0x3FFull << 32}},              // the second segment set
    };
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(source.submeshes[i].material, want[i].material) << i;
        EXPECT_EQ(source.submeshes[i].streams, want[i].streams) << i;
    }

    // The stream word of an entry whose byte 5 is 3 and whose u16 at 6 is 0x0280.
    OneRecord raw(TestSupport::kWadMeshGroup, "raw", TestSupport::MeshGroupPayload(1, {{{{.submeshes = {{{0, 0}}}}}}}));
    // The only stream entry is the last 12 bytes of the payload.
    const u64 stream = raw.record.payloadSize - 12;
    raw.Poke<u8>(stream + 5, 3);
    // The upper ten bits of this u16 count: 0x0280 >> 6 = 10, the high half of the expected value.
    // Byte 5 gives the low half.
    raw.Poke<u16>(stream + 6, 0x0280);
    EXPECT_EQ(ReadMeshGroupSource(raw.file, raw.record).submeshes.at(0).streams, std::vector<u64>{3 | 10ull << 32});
}

TEST(MeshGroupRecord, VersionsAndFaults) {
    // Layout of one set, one segment, one part of one submesh with one stream, by payload
    // offset: set 28, segment 36 (part list offset at 52), part list 56, part header 60,
    // submesh 92 (stream offset at 112), stream entry 128, end 140.
    const auto one = [] {
        return OneRecord(TestSupport::kWadMeshGroup, "geo", TestSupport::MeshGroupPayload(1, {{{{.submeshes = {{{0, 0}}}}}}}));
    };
    ASSERT_EQ(one().record.payloadSize, 140u);
    // Several cases miss by one byte. A set at 137 needs 4 bytes and ends at 141; a 20-byte
    // segment at 28 + 93 = 121 also ends at 141. Two submeshes of 36 bytes from 92 end at 164. The
    // part header moved to 120 gets tag 0x17 so that it is not skipped before its 32 bytes are
    // checked. The wrapping offset plus 60 comes to 29, which would look valid after overflow.
    // Version 2 returns before the count of 0xFFFF is used, and a skipped part's submesh count is
    // not followed.
    const struct Case {
        const char* name;
        std::function<void(OneRecord&)> damage;
        std::string want;
    } cases[] = {
        {"as written", nullptr, ""},
        {"version 3", [](OneRecord& r) { r.Poke<u16>(2, 0x0003); }, "Unsupported model/geometry source version"},
        {"version 0", [](OneRecord& r) { r.Poke<u16>(2, 0x1000); }, "Unsupported model/geometry source version"},
        {"version 2 reads nothing more", [](OneRecord& r) { r.Poke<u16>(2, 0x2002); r.Poke<u16>(8, 0xFFFF); }, ""},
        {"segment sets past the payload", [](OneRecord& r) { r.Poke<u16>(8, 30); }, kOutsideRecord},
        {"segment set past the payload", [](OneRecord& r) { r.Poke<u32>(24, 137); }, kOutsideRecord},
        {"segments past the record", [](OneRecord& r) { r.Poke<u8>(28 + 2, 40); }, kOutsideRecord},
        {"segment past the record", [](OneRecord& r) { r.Poke<u32>(32, 140 - 28 - 19); }, kOutsideRecord},
        {"part list at the record end", [](OneRecord& r) { r.Poke<s32>(52, 140 - 52); }, kOutsideRelative},
        {"part list before the payload", [](OneRecord& r) { r.Poke<s32>(52, -53); }, kOutsideRelative},
        {"part list at the payload start", [](OneRecord& r) { r.Poke<s32>(52, -52); r.Poke<u16>(40, 0); }, ""},
        {"parts past the record", [](OneRecord& r) { r.Poke<u16>(40, 30); }, kOutsideRecord},
        {"part header past the record", [](OneRecord& r) { r.Poke<s32>(56, 140 - 56); }, kOutsideRelative},
        {"part header cut by the record end", [](OneRecord& r) { r.Poke<s32>(56, 120 - 56); r.Poke<u32>(120, 0x17); }, kOutsideRecord},
        {"skipped part pointing far", [](OneRecord& r) { r.Poke<u32>(60, 0x00100017); r.Poke<u32>(60 + 16, 0xFFFFFFFF); }, ""},
        {"submeshes past the record", [](OneRecord& r) { r.Poke<u32>(60 + 16, 2); }, kOutsideRecord},
        {"submesh array offset that wraps", [](OneRecord& r) { r.Poke<u64>(60 + 24, ~u64{0} - 30); }, kOutsideRecord},
        {"streams one byte past the record", [](OneRecord& r) { r.Poke<s32>(112, 140 - 112 + 1); }, kOutsideRelative},
        {"streams past the record", [](OneRecord& r) { r.Poke<u16>(92, 2); }, kOutsideRecord},
        {"short payload", [](OneRecord& r) { r.record.payloadSize = 23; }, kOutsideRecord},
        {"record past the file", [](OneRecord& r) { r.record.payloadSize = r.file.size(); }, kOutsideRecord},
    };
    for (const Case& c : cases) {
        OneRecord r = one();
        if (c.damage) {
            c.damage(r);
        }
        EXPECT_EQ(ErrorOf([&] { ReadMeshGroupSource(r.file, r.record); }), c.want) << c.name;
    }
}

template <typename T>
void Put(std::vector<u8>& bytes, u64 at, T value) {
    // memcpy allows unaligned offsets; the caller keeps at + sizeof(T) within the vector.
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// `sets` segment sets that are one set of 255 segments that are one segment of no parts.
std::vector<u8> AliasedMeshGroup(u16 sets) {
    // For 4 sets, set = 24 + 16 = 40 and segment = 40 + 4 + 1020 = 1064, so the payload has 1084
    // bytes.
    const u64 set = 24 + 4 * u64{sets}, segment = set + 4 + 4 * 255;
    std::vector<u8> p(segment + 20, 0);
    Put<u16>(p, 2, 1);
    Put<u16>(p, 8, sets);
    for (u16 i = 0; i < sets; ++i) {
        Put<u32>(p, 24 + 4 * i, static_cast<u32>(set));
    }
    // 255 is the most this one-byte count can hold, so a small payload causes as many visits per
    // set as possible.
    p[set + 2] = 255;
    for (u32 j = 0; j < 255; ++j) {
        // Segment offsets count from the set, unlike the set offsets above, which count from the
        // payload.
        Put<u32>(p, set + 4 + 4 * j, static_cast<u32>(segment - set));
    }
    return p; // the segment's part list offset of 0 names itself
}

// `blocks` blocks that are one block of `entries` entries that are one entry without lists.
std::vector<u8> AliasedProgramSet(u32 blocks, u32 entries) {
    // An entry is 140 bytes. For 1 block of 100 entries, block = 16 and entry = 16 + 16 + 800 =
    // 832, so the payload has 972 bytes.
    const u64 block = 12 + 4 * u64{blocks}, entry = block + 16 + 8 * u64{entries};
    std::vector<u8> p(entry + 140, 0);
    Put<u32>(p, 8, blocks);
    for (u32 b = 0; b < blocks; ++b) {
        Put<u32>(p, 12 + 4 * b, static_cast<u32>(block));
    }
    Put<u32>(p, block, entries);
    // The entry array follows the 16-byte block head; the entry offsets below also count from the
    // block.
    Put<u64>(p, block + 8, 16);
    for (u32 e = 0; e < entries; ++e) {
        Put<u64>(p, block + 16 + 8 * e, entry - block);
    }
    return p;
}

TEST(WadRecords, RepeatedReferencesAreBounded) {
    // 4 * 255 = 1020 segment visits are accepted and 100 * 255 = 25500 refused, though the offsets
    // are in range. Sharing a segment is thus no fault by itself; the amount of repetition is.
    const OneRecord fewSets(TestSupport::kWadMeshGroup, "g", AliasedMeshGroup(4));
    const OneRecord manySets(TestSupport::kWadMeshGroup, "g", AliasedMeshGroup(100));
    EXPECT_EQ(ErrorOf([&] { ReadMeshGroupSource(fewSets.file, fewSets.record); }), "");
    EXPECT_EQ(ErrorOf([&] { ReadMeshGroupSource(manySets.file, manySets.record); }), kRepeatedReferences);

    const OneRecord oneBlock(TestSupport::kWadProgramSet, "s", AliasedProgramSet(1, 100));
    // 100 entry visits pass above, and 100 * 100 = 10000 do not.
    const OneRecord manyBlocks(TestSupport::kWadProgramSet, "s", AliasedProgramSet(100, 100));
    std::vector<WadProgramPair> pairs;
    EXPECT_EQ(ErrorOf([&] { ReadProgramSet(oneBlock.file, oneBlock.record, {}, pairs); }), "");
    EXPECT_EQ(pairs.size(), 100u);
    EXPECT_EQ(ErrorOf([&] { ReadProgramSet(manyBlocks.file, manyBlocks.record, {}, pairs); }), kRepeatedReferences);
}

// The format index takes bits 0 to 8, the slot 9 to 17 and the semantic 20 to 30. Nothing is
// masked, so too large an argument would spill into other bits.
constexpr u32 ListWord(u32 formatIndex, u32 slot, u32 semantic) {
    return formatIndex | slot << 9 | semantic << 20;
}

// A list word's format index i reads word i - 4: 7 takes word 3, 27 takes word 23, and 4 takes
// word 0.
VertexFormatWords Formats() {
    VertexFormatWords formats{};
    formats[3] = 0x00FAC70E; // selects 0xFAC, number format 7, data format 14
    formats[23] = 0x00FAC023;
    return formats; // word 0 stays 0: a constant
}

TEST(ProgramSetRecord, ReadsPairsInBlockAndEntryOrder) {
    ProgramPairSpec first{.shaderId = 5, .mask = 0x8000000000000001ull};
    // 0x800C0000 sets bits 18, 19 and 31, which belong to no field, so the reader has to mask them
    // off.
    first.lists[0] = {ListWord(7, 1, 5), ListWord(4, 15, 0x7FF), ListWord(27, 0, 2) | 0x800C0000u};
    first.lists[2] = {0xFFFFFFFF}; // walked, not kept
    first.lists[5] = {ListWord(0x1FF, 0x1FF, 0x7FF), ListWord(0, 3, 9)};
    first.vertex = AotTest::Linked(1, 0x1111);
    first.pixel = AotTest::Linked(0, 0x2222);
    const ProgramPairSpec bare{.shaderId = 6};
    const ProgramPairSpec pixelOnly{.shaderId = 7, .pixel = AotTest::Linked(0, 0x3333)};
    const OneRecord r(TestSupport::kWadProgramSet, "dbg", TestSupport::ProgramSetPayload({{first, bare}, {pixelOnly}}));

    std::vector<WadProgramPair> pairs;
    ReadProgramSet(r.file, r.record, Formats(), pairs);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].shaderId, 5u);
    EXPECT_EQ(pairs[0].mask, 0x8000000000000001ull);
    const std::vector<WadVertexInput> inputs = {{1, 5, 0x77FAC}, {15, 0x7FF, 0x77200}, {0, 2, 0x18FAC}};
    EXPECT_EQ(pairs[0].inputs, inputs);
    // List 5 keeps the slot in the low half and the semantic in the high half. Its format index is
    // ignored, so 0x1FF and 0 pass here.
    EXPECT_EQ(pairs[0].slotPairs, (std::vector<u64>{0x1FF | 0x7FFull << 32, 3 | 9ull << 32}));
    ASSERT_TRUE(pairs[0].vertex && pairs[0].pixel);
    EXPECT_EQ(pairs[0].vertex->hash, 0x1111u);
    EXPECT_EQ(pairs[0].vertex->stage, 1u);
    EXPECT_EQ(pairs[0].pixel->hash, 0x2222u);
    // Program offsets count from the start of the file, not from the payload.
    EXPECT_GT(pairs[0].vertex->headerOffset, r.record.payload());
    EXPECT_LT(pairs[0].pixel->footerOffset, r.record.end());
    EXPECT_EQ(pairs[1].shaderId, 6u);
    // An entry without programs still yields a pair, so the pairs line up with the entries.
    EXPECT_TRUE(pairs[1].inputs.empty() && !pairs[1].vertex && !pairs[1].pixel);
    EXPECT_EQ(pairs[2].shaderId, 7u);
    EXPECT_TRUE(!pairs[2].vertex && pairs[2].pixel && pairs[2].pixel->hash == 0x3333u);
}

TEST(ProgramSetRecord, DebugSetsAndFaults) {
    // One block of one entry: block at 16, entry array at 32, entry at 40 (lists' counts at 98,
    // offsets at 140, programs' offsets at 172 and 176), list 0 at 180, end 184.
    const auto one = [](const char* name = "set") {
        ProgramPairSpec pair{.shaderId = 1};
        pair.lists[0] = {ListWord(4, 0, 0)};
        return OneRecord(TestSupport::kWadProgramSet, name, TestSupport::ProgramSetPayload({{pair}}));
    };
    ASSERT_EQ(one().record.payloadSize, 184u);
    // dbg_lines is passed over before its payload is looked at, while dbg is read like other sets.
    // Format indices 4 and 27 work above, and their neighbours 3 and 28 are refused, as is slot
    // 16. A 140-byte entry at 16 + 29 = 45 ends at 185, one past the record, and a second list
    // word would end at 188. An empty list's offset is not examined. The pixel offset -177 from
    // 176 lands at -1; the vertex offset -172 from 172 lands at 0, inside the payload, where no
    // program header stands.
    const struct Case {
        const char* name;
        const char* record;
        std::function<void(OneRecord&)> damage;
        std::string want;
    } cases[] = {
        {"as written", "set", nullptr, ""},
        {"debug set, damaged", "dbg_lines", [](OneRecord& r) { r.record.payloadSize = 3; }, ""},
        {"three-letter name, damaged", "dbg", [](OneRecord& r) { r.record.payloadSize = 3; }, kOutsideRecord},
        {"format code 7", "set", [](OneRecord& r) { r.Poke<u32>(180, ListWord(28, 0, 0)); }, "Unknown vertex format or slot"},
        {"format code 0", "set", [](OneRecord& r) { r.Poke<u32>(180, ListWord(3, 0, 0)); }, "Unknown vertex format or slot"},
        {"slot 16", "set", [](OneRecord& r) { r.Poke<u32>(180, ListWord(4, 16, 0)); }, "Unknown vertex format or slot"},
        {"blocks past the payload", "set", [](OneRecord& r) { r.Poke<u32>(8, 50); }, kOutsideRecord},
        {"block past the payload", "set", [](OneRecord& r) { r.Poke<u32>(12, 184 - 15); }, kOutsideRecord},
        {"entries past the record", "set", [](OneRecord& r) { r.Poke<u32>(16, 20); }, kOutsideRecord},
        {"entry cut by the record end", "set", [](OneRecord& r) { r.Poke<u64>(32, 184 - 16 - 139); }, kOutsideRecord},
        {"list at the record end", "set", [](OneRecord& r) { r.Poke<s32>(140, 184 - 140); }, kOutsideRelative},
        {"list past the record", "set", [](OneRecord& r) { r.Poke<u16>(98, 2); }, kOutsideRecord},
        {"empty list with any offset", "set", [](OneRecord& r) { r.Poke<u16>(100, 0); r.Poke<s32>(144, -0x7FFFFFFF); }, ""},
        {"vertex program one byte past the record", "set", [](OneRecord& r) { r.Poke<s32>(172, 184 - 172 + 1); },
         kOutsideRelative},
        {"pixel program before the payload", "set", [](OneRecord& r) { r.Poke<s32>(176, -177); }, kOutsideRelative},
        {"vertex program that is no program", "set", [](OneRecord& r) { r.Poke<s32>(172, -172); }, "Invalid linked shader header"},
        {"short payload", "set", [](OneRecord& r) { r.record.payloadSize = 11; }, kOutsideRecord},
    };
    for (const Case& c : cases) {
        OneRecord r = one(c.record);
        if (c.damage) {
            c.damage(r);
        }
        std::vector<WadProgramPair> pairs;
        EXPECT_EQ(ErrorOf([&] { ReadProgramSet(r.file, r.record, Formats(), pairs); }), c.want) << c.name;
    }

    // A pixel program in the vertex place fails with the linked program's text.
    const OneRecord swapped(TestSupport::kWadProgramSet, "set",
                            TestSupport::ProgramSetPayload({{ProgramPairSpec{.vertex = AotTest::Linked(0, 1)}}}));
    std::vector<WadProgramPair> pairs;
    EXPECT_EQ(ErrorOf([&] { ReadProgramSet(swapped.file, swapped.record, Formats(), pairs); }), "Invalid linked shader header");
}

TEST(ProgramSetRecord, FetchFormatOfVertexFormatWords) {
    // The low 12 result bits are word bits 12 to 23, the next three are the number format from
    // bits 8 to 10, and the top four are the data format from bits 0 to 3. So 0x00FAC70E gives
    // 0xFAC + (7 << 12) + (14 << 15) = 0x77FAC. A zero word does not follow this rule and gives
    // 0x77200.
    const struct Case {
        u32 word, want;
    } cases[] = {
        {0, 0x77200},
        {0x00FAC70E, 0x77FAC},
        {0x00FAC023, 0x18FAC},
        {0xFF000F0F, 0x7F000}, // bits 4-7 and 11 of the number format, 24-31 are dropped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FetchFormatOf(c.word), c.want) << std::hex << c.word;
    }
}

} // namespace
