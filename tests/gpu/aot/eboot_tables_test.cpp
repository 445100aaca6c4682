/*
 * Writes synthetic executables from a spec, reads their tables back, and compares programs,
 * textures and failure texts with what the spec implies. Read gathers the outcome in one Tables
 * value, whose error text has to be checked first, because a failed read may leave the other
 * members partly filled. The success tests change a default spec and recompute the expected
 * offsets from the image itself. The fault table changes either the spec before it is written or
 * the bytes afterwards.
 */
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

#include "assembled_programs.h"
#include "gpu/aot/eboot_tables.h"
#include "support/asset_image.h"

namespace {

using namespace Gpu::Aot;
using TestSupport::EbootSpec;
using TestSupport::EmbeddedPair;

struct Tables {
    EbootTables tables;
    std::vector<EmbeddedProgram> embedded;
    std::string error; // empty when read
};

Tables Read(const std::vector<u8>& eboot, u32 msaaLevel) {
    Tables t;
    // Catches std::exception and not just runtime_error, because a missing engine texture name
    // surfaces as the out_of_range of a map lookup, which is a logic_error.
    try {
        ReadEbootTables(eboot, msaaLevel, t.tables, t.embedded);
    } catch (const std::exception& e) {
        t.error = e.what();
    }
    return t;
}

// A patched program is skipped in the second place of a pair, but in the first place it ends the
// whole read with a relocation mismatch.
TestSupport::EmbeddedSlot Slot(u32 stage, u64 hash, bool patched = false) {
    return {AotTest::Linked(stage, hash), patched};
}

TEST(EbootTables, EmbeddedProgramsFollowTheirPairs) {
    EbootSpec spec = TestSupport::DefaultEbootSpec();
    // The outer braces list the entries of a table and the inner ones the pairs of an entry. This
    // table has one entry with two pairs, the first of them without an r0.
    spec.tables[0] = {{EmbeddedPair{{}, Slot(1, 0x10)}, EmbeddedPair{Slot(4, 0x11), Slot(1, 0x12)}}};
    spec.tables[1] = {{EmbeddedPair{Slot(0, 0x20), Slot(1, 0x21, true)}, EmbeddedPair{Slot(0, 0x22), Slot(0, 0x23)}},
                      {EmbeddedPair{Slot(0, 0x24), Slot(1, 0x25)}}};
    // The empty first entry yields no program but still takes index 0, so program 0x70 belongs to
    // entry 1.
    spec.tables[7] = {{}, {EmbeddedPair{Slot(1, 0x70)}}};
    const TestSupport::EbootImage image = TestSupport::WriteEboot(spec);
    const Tables got = Read(image.bytes, 0);
    ASSERT_EQ(got.error, "");

    const u64 t0 = TestSupport::kEmbeddedTables[0], t1 = TestSupport::kEmbeddedTables[1], t7 = TestSupport::kEmbeddedTables[7];
    // Rows follow table, entry, pair and then place in the pair. A tag holds the entry index above
    // the table address, so the two entries of table 1 have the tags t1 and 1 << 32 | t1. Hashes
    // 0x12, 0x21 and 0x23 are absent because their programs are skipped.
    const struct Want {
        u64 hash;
        u32 stage;
        u64 tag;
        u64 relocationBase;
    } want[] = {
        {0x10, 1, t0, 0x3FE600},           // r0 of 0, a vertex r1
        {0x11, 4, t0, 0x3FE600},           // a compute r0 stands alone
        {0x20, 0, t1, 0x3FE800},           // a patched r1 is skipped
        {0x22, 0, t1, 0x3FE800},           // so is a pixel r1
        {0x24, 0, 1ull << 32 | t1, 0x3FE800},
        {0x25, 1, 1ull << 32 | t1, 0x3FE800},
        {0x70, 1, 1ull << 32 | t7, 0x408A00},
    };
    // Has to stop the test on a mismatch, since the loop indexes the result by the expected count.
    ASSERT_EQ(got.embedded.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const EmbeddedProgram& p = got.embedded[i];
        EXPECT_EQ(p.hash, want[i].hash) << i;
        EXPECT_EQ(p.stage, want[i].stage) << i;
        EXPECT_EQ(p.tag, want[i].tag) << i;
        EXPECT_EQ(p.usageSlots, std::vector<u32>{0x00010004u}) << i;
        u32 ref = 0;
        std::memcpy(&ref, image.bytes.data() + p.headerOffset + 8, 4);
        // The word 8 bytes into the header counts in units of 256 bytes from the base: with base
        // 0x3FE600, a reference of 2 would mean 0x3FE800. Widening it first keeps the product from
        // overflowing 32 bits.
        EXPECT_EQ(p.codeOffset, image.Offset(want[i].relocationBase + 256 * u64{ref})) << i;
        u32 first = 0;
        std::memcpy(&first, image.bytes.data() + p.codeOffset, 4);
        // Looks at the code itself, so that the offset is not merely consistent with the formula
        // above.
        EXPECT_EQ(first, 0xBEEB03FFu) << i;
    }
}

TEST(EbootTables, EngineTexturesAndDefaultTargetPerMsaaLevel) {
    EbootSpec spec = TestSupport::DefaultEbootSpec();
    // A redirection picks the material whose format is used. In 0x00F2E00A the low byte is data
    // format 10, the digit above it number format 0, and 0xF2E packs the selects 6, 5, 4, 7 in
    // three bits each, lowest first. The default target and the third engine texture both show
    // these values.
    spec.redirections[6] = 10;
    spec.materials[10].targetFormat = 0x00F2E00A;
    spec.redirections[8] = 19; // a selector material: follows the MSAA level
    spec.materials[19] = {.format = 0x00FAC023, .flag = 2};
    spec.redirections[20] = 5; // multisampled with its own sample level
    spec.materials[5].multisample = 0x0101;
    spec.redirections[13] = 7; // single-sampled
    spec.materials[7] = {.format = 0x00B24003, .flag = 1};
    const TestSupport::EbootImage image = TestSupport::WriteEboot(spec);

    // Holds what is expected at both MSAA levels. The first row's type and samples are
    // placeholders that the loop below fills in for the level at hand.
    const struct Row {
        u8 type, samples, dataFormat, numFormat;
        std::array<u8, 4> selects;
        u16 width, height, depth;
        u8 flagA, flagB, explicitType;
        const char* condition;
    } common[6] = {
        {0, 0, 35, 0, {4, 5, 6, 7}, 8, 8, 1, 1, 1, 0, ""},     // type and samples by level
        {14, 1, 4, 7, {4, 0, 0, 1}, 8, 8, 1, 0, 0, 1, ""},
        {9, 0, 10, 0, {6, 5, 4, 7}, 8, 8, 1, 1, 0, 1, ""},
        {9, 0, 3, 0, {4, 4, 4, 5}, 8, 8, 1, 1, 0, 1, ""},
        {10, 0, 12, 7, {7, 6, 5, 4}, 64, 32, 16, 0, 0, 1, "fog_mode == 1"},
        {11, 0, 10, 0, {4, 5, 6, 7}, 8, 8, 1, 0, 0, 1, ""},
    };
    // The texture that follows the level has type 9 at level 0 and type 14 at level 2, while the
    // second row stays at type 14 with 1 sample throughout.
    for (const auto& [level, whiteType] : {std::pair<u32, u8>{0, 9}, {2, 14}}) {
        const Tables got = Read(image.bytes, level);
        ASSERT_EQ(got.error, "") << level;
        EXPECT_EQ(got.tables.msaaLevel, level);
        EXPECT_EQ(got.tables.vertexFormats, spec.vertexFormats);
        EXPECT_EQ(got.tables.semanticImageTypes[0], 9);
        EXPECT_EQ(got.tables.semanticImageTypes[30], 10);
        EXPECT_EQ(got.tables.semanticImageTypes[31], 11);

        const WadTexture& target = got.tables.defaultTarget;
        // The default target keeps type 9 and 0 samples at level 2 as well, unlike the first
        // engine texture.
        EXPECT_EQ(target.imageType, 9);
        EXPECT_EQ(target.dataFormat, 10);
        EXPECT_EQ(target.numFormat, 0);
        EXPECT_EQ(target.dstSelect, (std::array<u8, 4>{6, 5, 4, 7}));
        EXPECT_EQ(target.width, 64);
        EXPECT_EQ(target.depth, 1);
        EXPECT_EQ(target.samples, 0);

        ASSERT_EQ(got.tables.engineTextures.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) {
            const EngineTexture& t = got.tables.engineTextures[i];
            // A copy, because the first row is adjusted per level and the table must stay as it is
            // for the next one.
            Row w = common[i];
            if (i == 0) {
                w.type = whiteType;
                w.samples = static_cast<u8>(level);
            }
            const std::string what = std::string(TestSupport::kEngineTextureNames[i]) + " at level " + std::to_string(level);
            EXPECT_EQ(t.semantic, TestSupport::kEngineSemantics[i]) << what;
            EXPECT_EQ(t.descriptor.imageType, w.type) << what;
            EXPECT_EQ(t.descriptor.samples, w.samples) << what;
            EXPECT_EQ(t.descriptor.dataFormat, w.dataFormat) << what;
            EXPECT_EQ(t.descriptor.numFormat, w.numFormat) << what;
            EXPECT_EQ(t.descriptor.dstSelect, w.selects) << what;
            EXPECT_EQ(t.descriptor.width, w.width) << what;
            EXPECT_EQ(t.descriptor.height, w.height) << what;
            EXPECT_EQ(t.descriptor.depth, w.depth) << what;
            EXPECT_EQ(t.descriptor.ddsFlagBit28, w.flagA) << what;
            EXPECT_EQ(t.descriptor.extra, w.flagB) << what;
            EXPECT_EQ(t.explicitType, w.explicitType) << what;
            EXPECT_EQ(t.condition, w.condition) << what;
        }
    }
}

// Takes an address in the loaded executable and lets the image translate it, so cases can name
// table addresses instead of file positions.
template <typename T>
void Poke(TestSupport::EbootImage& image, u64 address, T value) {
    std::memcpy(image.bytes.data() + image.Offset(address), &value, sizeof(T));
}

TEST(EbootTables, EachFaultEndsTheTablesWithItsText) {
    const u64 t2 = TestSupport::kEmbeddedTables[2], t3 = TestSupport::kEmbeddedTables[3];
    using Image = TestSupport::EbootImage;
    // `edit` is for faults that a spec can express and `poke` for those it cannot. A table starts
    // with its entry count, then the entry offsets: one entry puts the first at 4 + 4 = 8, so 12
    // is refused. The case with seven entries also sets 4 + 7 * 4 = 32, which leaves the count as
    // the thing at fault. The word at the first entry is its number of pairs.
    const struct Case {
        const char* name;
        std::function<void(EbootSpec&)> edit;
        std::function<void(Image&)> poke;
        u32 msaa;
        std::string want;
    } cases[] = {
        {"second selector", [](auto& s) { s.selectors[1] = 3; }, nullptr, 0, "Unsupported EBOOT material permutation selectors"},
        {"upper half of a 64-bit selector", [](auto& s) { s.selectors[3] = 0x100000004ull; }, nullptr, 0,
         "Unsupported EBOOT material permutation selectors"},
        {"selectors before MSAA", [](auto& s) { s.selectors[0] = 0; s.msaaWord = 0; }, nullptr, 0,
         "Unsupported EBOOT material permutation selectors"},
        {"no entries", nullptr, [&](Image& i) { Poke<u32>(i, t2, 0); }, 0, "Unknown embedded shader table"},
        {"seven entries", nullptr, [&](Image& i) { Poke<u32>(i, t2, 7); Poke<u32>(i, t2 + 4, 32); }, 0,
         "Unknown embedded shader table"},
        {"first entry offset", nullptr, [&](Image& i) { Poke<u32>(i, t3 + 4, 12); }, 0, "Unknown embedded shader table"},
        {"more pairs than the file holds", nullptr, [&](Image& i) { Poke<u32>(i, t3 + 8, 0x40000000); }, 0,
         kRepeatedReferences},
        {"relocated first program", [](auto& s) { s.tables[4] = {{EmbeddedPair{Slot(0, 1, true)}}}; }, nullptr, 0,
         "Embedded shader relocation mismatch"},
        {"code outside the segment", [](auto& s) { s.tables[5] = {{EmbeddedPair{Slot(0, 1)}}}; },
         [](Image& i) {
             u32 pair = 0, ref = 0;
             const u64 t = TestSupport::kEmbeddedTables[5];
             // Follows the table's own offsets, all relative to its start: the second word of the
             // entry at t + 8 leads to the pairs, and the first word there to the program.
             std::memcpy(&pair, i.bytes.data() + i.Offset(t + 8 + 4), 4);
             std::memcpy(&ref, i.bytes.data() + i.Offset(t + pair), 4);
             // The header begins 4 bytes after the place referred to, and its word at 8 is the
             // code reference. 0x00F00000 times 256 is 0xF0000000, far outside the segments.
             Poke<u32>(i, t + ref + 4 + 8, 0x00F00000);
         },
         0, "EBOOT address not mapped"},
        {"MSAA word", [](auto& s) { s.msaaWord = 2; }, nullptr, 0, "Unsupported MSAA configuration"},
        {"MSAA level 3", nullptr, nullptr, 3, "Unsupported MSAA configuration"},
        {"default target redirection", [](auto& s) { s.redirections[6] = 22; }, nullptr, 0, "Invalid EBOOT material table"},
        {"engine texture redirection", [](auto& s) { s.redirections[13] = 0xFFFFFFFF; }, nullptr, 0,
         "Invalid EBOOT material table"},
        {"empty semantic name", [](auto& s) { s.semantics[48].name = ""; }, nullptr, 0, "Invalid EBOOT texture semantic table"},
        {"repeated semantic entry", [](auto& s) { s.semantics[48] = s.semantics[47]; }, nullptr, 0,
         "Invalid EBOOT texture semantic table"},
        {"engine name missing", [](auto& s) { s.semantics[TestSupport::kEngineSemantics[4]].name = "FogTexture"; }, nullptr, 0,
         "invalid unordered_map<K, T> key"},
        {"cut inside the semantic table", nullptr,
         [](Image& i) { i.bytes.resize(i.Offset(TestSupport::kSemanticsAddress) + 100); }, 0, kOutsideRecord},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh default spec, so faults do not add up.
        EbootSpec spec = TestSupport::DefaultEbootSpec();
        if (c.edit) {
            c.edit(spec);
        }
        // Writing comes between the two changes: `edit` has to be in the spec by now, and `poke`
        // needs the finished layout to find its addresses.
        Image image = TestSupport::WriteEboot(spec);
        if (c.poke) {
            c.poke(image);
        }
        EXPECT_EQ(Read(image.bytes, c.msaa).error, c.want) << c.name;
    }
    // The untouched default spec reads without error at level 2, so the refusal of level 3 above
    // is due to the level alone.
    EXPECT_EQ(Read(TestSupport::WriteEboot(TestSupport::DefaultEbootSpec()).bytes, 2).error, "");
}

} // namespace
