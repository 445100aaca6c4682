/*
 * Checks the steps that derive pipeline pairs: KeyListsOf sorts shader halves into key lists per
 * source, JoinPairs turns sources and halves into candidate pairs, and AddWadPairSources and
 * AddEmbeddedPairSource make the sources. The join tests build their input with the small helpers
 * below and go mainly through Join, which hands JoinPairs a vector that already holds an entry. A
 * half's source is an index into the source list, while PairSource::source is the number copied
 * into the result, so the two must not be mixed up.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <vulkan/vulkan_core.h>

#include "contract_fixture.h"
#include "gpu/aot/pair_derivation.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"

namespace {

using namespace Gpu::Aot;

constexpr u32 kPathMask0 = 1u << 0, kPathMask1 = 1u << 1, kPathMask2 = 1u << 2, kPathMask3 = 1u << 3;
constexpr u32 kMesh = 1u << 4, kGlyph = 1u << 5, kProcedural = 1u << 6, kLayouts = 1u << 7, kEmbedded = 1u << 8;

// The fifth field tells the stages apart, 0 here and 1 in Pixel; a vertex half leaves the colour
// format at 0.
PairHalf Vertex(std::int32_t source, u64 key, u32 mask, u8 option = 0) {
    return {source, key, 0, mask, 0, option};
}
// The colour format has four bits per target, so the default 0x4 means one target and 0x44 means
// two.
PairHalf Pixel(std::int32_t source, u64 key, u32 mask, u32 colourFormat = 0x4) {
    return {source, key, colourFormat, mask, 1, 0};
}

// A named source gets one material state and an unnamed one gets none. JoinPairs walks the two
// differently, so the flag changes which lists are used.
PairSource Source(std::int32_t wad, u64 pixelCodeHash = 0, bool named = false) {
    PairSource s;
    s.source = wad;
    s.pixelCodeHash = pixelCodeHash;
    if (named) {
        s.states = {{0, {0xFF, 0, 0, 0, 0, 0}}};
    }
    return s;
}

std::vector<PipelinePair> Join(const std::vector<PairSource>& sources, const std::vector<std::vector<PairHalf>>& halves) {
    std::vector<PipelinePair> pairs = {PipelinePair{}}; // emptied first
    JoinPairs(sources, halves, AotTest::Tables(), pairs);
    return pairs;
}

TEST(PairKeyLists, HalvesGoToTheirLists) {
    // The inner vectors are only batches: a half is filed by its own source index, so keys 1 and 2
    // of the second batch repeat those of the first and are stored once. The pixel halves with
    // source -1 and 2 lie outside the two sources and are dropped.
    const std::vector<std::vector<PairHalf>> halves = {
        {Vertex(0, 1, kMesh | kLayouts), Vertex(0, 2, kLayouts), Vertex(0, 3, kGlyph), Vertex(0, 4, kGlyph | kProcedural),
         Vertex(0, 5, kEmbedded, 1), Pixel(0, 6, kPathMask0), Pixel(0, 7, kPathMask2), Pixel(0, 6, kPathMask3, 0x44),
         Pixel(-1, 9, kPathMask1), Pixel(2, 9, kPathMask1), Vertex(1, 10, kEmbedded)},
        {Vertex(0, 2, kLayouts), Pixel(0, 6, kPathMask1), Vertex(0, 1, kMesh), Pixel(0, 7, kPathMask2), Vertex(0, 11, 0)},
    };
    const auto lists = KeyListsOf(2, halves);
    ASSERT_EQ(lists.size(), 2u);
    const PairKeyLists& k = lists[0];
    // Key 4 has kGlyph and kProcedural and goes to A, so kProcedural outranks kGlyph, just as
    // kMesh outranks kLayouts for key 1. Key 5 has kEmbedded but option 1 and lands in no list,
    // while key 10 with option 0 reaches list A of source 1.
    EXPECT_EQ(k.vertexA, (std::vector<u64>{1, 4}));
    // Key 11 has an empty mask and still lands in B, so this list does not require the kLayouts
    // bit.
    EXPECT_EQ(k.vertexB, (std::vector<u64>{2, 11}));
    EXPECT_EQ(k.vertexC, (std::vector<u64>{3}));
    // Entries are unique by key and colour format together: key 6 stays twice, for 0x4 and 0x44,
    // but its second 0x4 half adds nothing although its path bit differs.
    EXPECT_EQ(k.pixelA, (std::vector<PixelEntry>{{6, 0x4}, {6, 0x44}}));
    EXPECT_EQ(k.pixelB, (std::vector<PixelEntry>{{7, 0x4}}));
    EXPECT_EQ(lists[1].vertexA, (std::vector<u64>{10}));
    EXPECT_TRUE(lists[1].pixelA.empty() && lists[1].pixelB.empty());
}

TEST(PairJoin, VertexOnlyTemplatesForTheFirstEightKeys) {
    // Each key used gives two pairs, and keys past the eighth are ignored: 3 keys give 6 pairs, 10
    // keys give 8 * 2 = 16.
    for (const auto& [keys, want] : {std::pair{3u, 6u}, std::pair{10u, 16u}}) {
        std::vector<PairHalf> halves;
        for (u32 k = 0; k < keys; ++k) {
            // Keys run downward from 100 so that the first met are not the smallest. Of ten keys
            // 100 to 93 must survive, which makes the smallest 100 - 8 + 1 = 93; taking the
            // smallest eight would give 91.
            halves.push_back(Vertex(0, 100 - k, kProcedural));
        }
        const auto pairs = Join({Source(4, 0x99)}, {halves});
        ASSERT_EQ(pairs.size(), want) << keys;
        std::set<u64> used;
        for (const PipelinePair& p : pairs) {
            used.insert(p.vertexKey);
            EXPECT_EQ(p.pixelKey, 0u);
            EXPECT_EQ(p.pixelCodeHash, 0x99u);
            EXPECT_EQ(p.source, 4);
        }
        EXPECT_EQ(used.size(), want / 2);
        EXPECT_EQ(*used.begin(), 100 - want / 2 + 1) << "the first keys met";
    }

    const auto pairs = Join({Source(0)}, {{Vertex(0, 7, kMesh)}});
    ASSERT_EQ(pairs.size(), 2u);
    // The order matters here: the template with a stencil format and samples 0 comes before the
    // depth-only one with samples 1.
    for (const auto& [p, depth, stencil, samples] :
         {std::tuple{pairs[0], 130u, 130u, 0}, std::tuple{pairs[1], 126u, 0u, 1}}) {
        Gpu::FixedPipelineState want;
        want.depthFormat = depth;
        want.stencilFormat = stencil;
        want.samples = static_cast<u8>(samples);
        want.flags = 0x01;
        want.topologyClass = 2;
        // Comparing the bytes covers the whole state, so a field set by mistake, such as a colour
        // format, fails too.
        EXPECT_EQ(p.state.Bytes(), want.Bytes());
    }
}

TEST(PairJoin, EqualCandidatesKeepTheFirstSourceAndAZeroCodeHash) {
    const struct Case {
        std::vector<PairSource> sources;
    } cases[] = {
        {{Source(2, 0xABC), Source(5, 0)}},
        {{Source(5, 0), Source(2, 0xABC)}},
        {{Source(2, 0), Source(5, 0xABC)}},
        {{Source(5, 0xABC), Source(2, 0)}},
    };
    for (const Case& c : cases) {
        // Both sources offer key 7, so four candidates collapse into two. Source and code hash are
        // settled separately: for source 2 with 0xABC and source 5 with 0, the result is source 2
        // with hash 0, whichever source is listed first.
        const auto pairs = Join(c.sources, {{Vertex(0, 7, kMesh), Vertex(1, 7, kMesh)}});
        ASSERT_EQ(pairs.size(), 2u);
        for (const PipelinePair& p : pairs) {
            EXPECT_EQ(p.source, 2);
            EXPECT_EQ(p.pixelCodeHash, 0u);
        }
    }
    // Embedded sources sort first.
    const auto pairs = Join({Source(0, 5), Source(-1, 6)}, {{Vertex(0, 7, kMesh), Vertex(1, 7, kEmbedded)}});
    ASSERT_EQ(pairs.size(), 2u);
    // Without a zero hash the first source in sorted order supplies the hash too: -1 comes before
    // 0, so 6 is kept and not the smaller 5.
    EXPECT_EQ(pairs[0].source, -1);
    EXPECT_EQ(pairs[0].pixelCodeHash, 6u);
}

TEST(PairJoin, UnnamedSourceWalksAllThreeModes) {
    // Vertex key 1 (list A) and 2 (list B); pixel entries 10 (A) and 11 (B), one target each.
    const std::vector<std::vector<PairHalf>> halves = {
        {Vertex(0, 1, kProcedural), Vertex(0, 2, kLayouts), Pixel(0, 10, kPathMask1), Pixel(0, 11, kPathMask2)}};
    // Mode 0 joins vertex list A with pixel list A, mode 1 vertex B with pixel A, and mode 2
    // vertex A with pixel B. Vertex B with pixel B, here (2, 11), is not tried.
    const auto pairs = Join({Source(0)}, halves);
    // A multiset keeps repeated keys, so the number of candidates per key pair is checked as well.
    std::multiset<std::pair<u64, u64>> keys;
    for (const PipelinePair& p : pairs) {
        keys.insert({p.vertexKey, p.pixelKey});
    }
    // Mode 0: five of (1, 10); mode 1: three of (2, 10); mode 2: one of (1, 11).
    EXPECT_EQ(keys, (std::multiset<std::pair<u64, u64>>{{1, 10}, {1, 10}, {1, 10}, {1, 10}, {1, 10}, {1, 11}, {2, 10},
                                                        {2, 10}, {2, 10}}));
    EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end(), [](const PipelinePair& a, const PipelinePair& b) {
        return std::pair{a.vertexKey, a.pixelKey} < std::pair{b.vertexKey, b.pixelKey};
    }));

    // A named source does not walk list B, and takes it only when A and C are empty.
    const auto named = Join({Source(0, 0, true)}, halves);
    EXPECT_EQ(named.size(), 1u);
    // With no pixel halves the key from list B gets the two vertex-only templates.
    const auto onlyB = Join({Source(0, 0, true)}, {{Vertex(0, 2, kLayouts)}});
    ASSERT_EQ(onlyB.size(), 2u);
    EXPECT_EQ(onlyB[0].vertexKey, 2u);

    // Sources without derive or without vertex keys make nothing.
    PairSource off = Source(0);
    off.derive = false;
    // Join starts with one stale pair, so an empty result also shows that the output is cleared
    // when nothing is derived.
    EXPECT_TRUE(Join({off}, halves).empty());
    EXPECT_TRUE(Join({Source(0)}, {{Pixel(0, 10, kPathMask1)}}).empty());
}

TEST(PairJoin, TargetFormatsThroughTheFormatTable) {
    const struct Case {
        u8 data, number;
        u32 target, srgb;
    } cases[] = {
        {10, 0, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB},
        {1, 0, VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SRGB},
        {4, 7, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R8G8B8A8_SRGB},
        {0, 0, 0, VK_FORMAT_R8G8B8A8_SRGB},
        {10, 2, 0, VK_FORMAT_R8G8B8A8_SRGB}, // no entry before normalising
    };
    for (const Case& c : cases) {
        WadTexture t;
        t.dataFormat = c.data;
        t.numFormat = c.number;
        // A target with no sRGB counterpart, such as R32_SFLOAT, falls back to R8G8B8A8_SRGB, and
        // so does one with no known format, whose target stays 0.
        const TargetFormats f = TargetFormatsOf(t);
        EXPECT_EQ(f.target, c.target) << int(c.data) << "/" << int(c.number);
        EXPECT_EQ(f.srgb, c.srgb) << int(c.data) << "/" << int(c.number);
    }
    // The walk's candidates carry them: an embedded source with one target.
    EbootTables tables = AotTest::Tables();
    tables.defaultTarget.dataFormat = 1;
    std::vector<PipelinePair> pairs;
    JoinPairs({Source(-1)}, std::vector<std::vector<PairHalf>>{{Vertex(0, 1, kEmbedded), Pixel(0, 2, kPathMask3)}}, tables,
              pairs);
    std::set<u32> formats;
    // A candidate without a colour target would put 0 into the set and fail the comparison.
    for (const PipelinePair& p : pairs) {
        formats.insert(p.state.colorFormats[0]);
    }
    EXPECT_EQ(formats, (std::set<u32>{VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SRGB}));
}

TEST(PairSources, FromTheWadsMaterialsAndPairs) {
    // Declared before scan, so the directory is destroyed after it.
    const TestSupport::TempDir dir;
    AotTest::ProgramFile file;
    const LinkedProgram pixel = file.Add({.stage = 0, .hash = 0x30});
    LinkedProgram outside = pixel;
    // Ends the code range one byte past the file, which must leave both hashes at 0 and derive
    // off.
    outside.footerOffset = file.bytes.size() + 1;
    WadScan scan;
    scan.file = file.Map(dir, "a.wad");
    // The expected hash covers the bytes from the code offset up to, but not including, the
    // footer.
    const u64 codeHash = Zeph::PieceHash::Hash64(scan.file->data() + pixel.codeOffset, pixel.footerOffset - pixel.codeOffset);

    const auto material = [](u32 id, std::array<u8, 6> extension, u32 flags = 0, u8 bit12 = 0) {
        WadMaterial m;
        m.flags = flags;
        m.flagBit12 = bit12;
        m.extension = extension;
        m.passes = {{.shaderId = id}};
        return m;
    };
    const std::array<u8, 6> none = {0xFF, 1, 2, 3, 4, 5}, own = {0, 1, 4, 4, 5, 5};
    // The two equal materials of id 1 must merge into one state. Ids 2 and 3 reuse the same
    // extension to isolate the effect of flag 0x8000 and of bit 12.
    scan.materials = {material(1, none), material(1, none), material(1, own), material(2, none, 0x8000),
                      material(3, own, 0, 1)};
    const auto pair = [](u32 id, u64 mask, std::optional<LinkedProgram> p) {
        WadProgramPair w;
        w.shaderId = id;
        w.mask = mask;
        w.pixel = p;
        return w;
    };
    scan.pairs = {pair(1, 2, pixel), pair(1, 0, pixel), pair(1, 2, outside), pair(1, 1, pixel),
                  pair(2, 2, std::nullopt), pair(3, 0, pixel), pair(1, ~u64{0}, pixel)};

    // Sources are appended, unlike the pairs of JoinPairs: the entry already present stays at
    // index 0 and the seven new ones follow in the order of scan.pairs.
    std::vector<PairSource> sources = {PairSource{}};
    AddWadPairSources(sources, 6, scan, KindsOf(scan.pairs));
    ASSERT_EQ(sources.size(), 8u);
    const struct Want {
        std::size_t states;
        bool derive;
        u64 codeHash, pixelCodeHash;
    } want[] = {
        {2, true, codeHash, codeHash}, // mask 2: E1
        {2, true, codeHash, 0},
        {2, false, 0, 0},               // E1 with its code outside the file
        {2, false, codeHash, 0},        // E0
        {1, true, 0, 0},                // E1 without a pixel program
        {0, true, 0, 0},                // only a material with bit 12 names it
        {2, false, codeHash, codeHash}, // all ones in an id with pairs of mask 0 and 2: E0 and E1
    };
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const PairSource& s = sources[1 + i];
        EXPECT_EQ(s.source, 6) << i;
        EXPECT_EQ(s.states.size(), want[i].states) << i;
        EXPECT_EQ(s.derive, want[i].derive) << i;
        EXPECT_EQ(s.codeHash, want[i].codeHash) << i;
        EXPECT_EQ(s.pixelCodeHash, want[i].pixelCodeHash) << i;
    }
    // An extension that starts with 0xFF has its other five bytes cleared, so differing leftovers
    // cannot split a state. The leading number is 1 for the material with its own blending and, in
    // the next check, for the one with flag 0x8000.
    EXPECT_EQ(sources[1].states,
              (std::vector<MaterialStates>{{0, {0xFF, 0, 0, 0, 0, 0}}, {1, {0, 1, 4, 4, 5, 5}}}));
    EXPECT_EQ(sources[5].states, (std::vector<MaterialStates>{{1, {0xFF, 0, 0, 0, 0, 0}}}));

    // The return value is the index of the new entry, here the old size.
    EXPECT_EQ(AddEmbeddedPairSource(sources), 8);
    EXPECT_EQ(sources[8].source, -1);
    EXPECT_TRUE(sources[8].derive && sources[8].states.empty());
}

} // namespace
