/*
 * Builds small catalogs of WAD and embedded programs by hand, runs SetUpConfigurations over them
 * and compares the resulting configurations as short texts. Each case fills a Game through its
 * helper methods, RunSetup turns it into a catalog once, and Describe writes a configuration as
 * one line that leaves out values equal to the defaults. Configurations point at programs inside
 * the catalog, so the Game must outlive them. A second test follows the numbers that tie
 * configurations back to the pair or embedded group they came from.
 */
#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <set>

#include "contract_fixture.h"
#include "gpu/aot/configuration_setup.h"

namespace {

using namespace Gpu::Aot;
using AotTest::HeaderSpec;

constexpr u64 kAllOnes = ~u64{0};

// A catalog built record by record: WADs with their programs in files of their own, and the
// executable's embedded programs.
struct Game {
    TestSupport::TempDir dir;
    std::vector<AotTest::ProgramFile> files;
    std::vector<WadScan> scans;
    AotTest::ProgramFile ebootFile;
    std::vector<EmbeddedProgram> embedded;
    std::set<std::size_t> failedWalks; // WADs left without their file
    Catalog catalog;

    // Grows scans and files together, so index w is valid in both afterwards. Growth may move the
    // elements, so a returned reference must not be kept across a call with a higher index.
    WadScan& Wad(std::size_t w) {
        while (scans.size() <= w) {
            scans.emplace_back();
            files.emplace_back();
        }
        return scans[w];
    }
    // A pair whose vertex program (hash v) declares `vertexInputs` inputs; no pixel program for p = 0.
    WadProgramPair& Pair(std::size_t w, u32 id, u64 mask, u64 v, u64 p, std::vector<WadVertexInput> inputs = {},
                         u8 vertexInputs = 1) {
        // Wad must run before files[w] is used below, as it creates that entry too. The returned
        // pair is good only until the next pair is added to the same WAD.
        WadProgramPair& pair = Wad(w).pairs.emplace_back();
        pair.shaderId = id;
        pair.mask = mask;
        pair.inputs = std::move(inputs);
        if (v != 0) {
            // The declared input count is separate from the input list: a program that declares 0
            // inputs is set up with both vertex option 0 and 1, one that declares some with option
            // 0 only.
            pair.vertex = files[w].Add({.stage = 1, .hash = v, .vertexInputs = vertexInputs});
        }
        if (p != 0) {
            pair.pixel = files[w].Add({.stage = 0, .hash = p});
        }
        return pair;
    }
    WadMaterial& Material(std::size_t w, u32 flags, u8 bit12, std::vector<WadMaterialPass> passes) {
        WadMaterial& m = Wad(w).materials.emplace_back();
        m.flags = flags;
        m.flagBit12 = bit12;
        m.passes = std::move(passes);
        return m;
    }
    // Submeshes of one more model, each a list of attribute ids.
    void Model(std::size_t w, const std::vector<std::vector<u32>>& submeshes) {
        auto& model = Wad(w).layouts.emplace_back();
        for (const auto& ids : submeshes) {
            auto& streams = model.emplace_back();
            for (const u32 id : ids) {
                // The attribute id takes the low 32 bits below a fixed high part: id 5 becomes
                // 0x3FF00000005.
                streams.push_back(id | u64{0x3FF} << 32);
            }
        }
    }
    void Bind(std::size_t w, u32 model, u32 submesh, u32 material) { Wad(w).bindings.push_back({model, submesh, material}); }
    void Embed(u32 stage, u64 hash, u32 table, u32 entry, std::vector<u32> usage = {}) {
        EmbeddedProgram& p = embedded.emplace_back();
        // Assigns only the base part of the embedded program; the tag is its own field and is set
        // next.
        static_cast<LinkedProgram&>(p) = ebootFile.Add({.stage = stage, .hash = hash, .usage = std::move(usage)});
        // Entry in the high half, table in the low half: entry 2 of table 0x3C3508 gives
        // 0x2003C3508.
        p.tag = u64{entry} << 32 | table;
    }

    // Call it once per Game: scans and embedded are moved into the catalog and are not filled
    // again. The reference it returns is to a member of the Game.
    const Catalog& Build() {
        catalog.tables = AotTest::Tables();
        // These two entries must match the values that the glyph case passes to FetchFormatOf.
        catalog.tables.vertexFormats[5] = 0x0000A70D;
        catalog.tables.vertexFormats[6] = 0x0000230C;
        for (std::size_t w = 0; w < scans.size(); ++w) {
            // A skipped WAD keeps its pairs in the catalog but has no mapped file, which is how a
            // failed walk is represented.
            if (failedWalks.count(w) == 0) {
                scans[w].file = files[w].Map(dir, fmt::format("{}.wad", w));
            }
        }
        catalog.wads = std::move(scans);
        if (!embedded.empty()) {
            catalog.eboot = ebootFile.Map(dir, "eboot.bin");
            catalog.embedded = std::move(embedded);
        }
        return catalog;
    }
};

// One configuration as text: program hash, path mask, vertex option and tag, then what differs
// from the defaults, then its pair sources.
std::string Describe(const Configuration& c) {
    // Hash and path mask are hexadecimal, option and tag decimal: "c1 10 o0 t0 r2" is program 0xC1
    // with path mask 0x10 and pair source 2.
    std::string s = fmt::format("{:x} {:x} o{} t{}", c.program->hash, c.pathMask, c.vertexOption, c.tag);
    if (c.hasVertexFormats != 0) {
        for (std::size_t slot = 0; slot < c.vertexFormats.size(); ++slot) {
            // Slots with the default format are left out, so a configuration that has vertex
            // formats but none that differ reads like one without them.
            if (c.vertexFormats[slot] != kDefaultVertexFormat) {
                s += fmt::format(" f{}={:x}", slot, c.vertexFormats[slot]);
            }
        }
    }
    for (const SlotTexture& t : c.slotTextures) {
        s += fmt::format(" s{}:{}:{}:{}", t.key, t.texture.imageType, t.texture.numFormat, t.texture.width);
    }
    if (c.textureSlotMask != 0) {
        s += fmt::format(" m{:x}", c.textureSlotMask);
    }
    for (const auto& list : c.tableTextures) {
        // One entry for each list, giving its length, so two tables of one texture each read "L1
        // L1".
        s += fmt::format(" L{}", list.size());
    }
    if (c.colourSwizzle != kIdentitySwizzle) {
        s += " c6";
    }
    for (const std::int32_t r : c.pairSources) {
        s += fmt::format(" r{}", r);
    }
    return s;
}

struct Result {
    std::vector<std::string> configurations; // sorted
    std::map<std::string, u32> failures;
    std::vector<PairSource> sources;
};

Result RunSetup(Game& game, const std::set<u64>& only) {
    const Catalog& catalog = game.Build();
    std::vector<Configuration> list;
    ConfigurationSet set(list);
    SetupFailures failures;
    Result r;
    SetUpConfigurations(catalog, set, failures, &r.sources, DefaultTextureDescription());
    // Repeated configurations are kept, so a missing merge in the set shows up as an extra line.
    for (const Configuration& c : list) {
        if (only.empty() || only.count(c.program->hash) != 0) {
            r.configurations.push_back(Describe(c));
        }
    }
    // Makes the comparison independent of the order in which the paths produce configurations; the
    // expected lists must therefore be in text order.
    std::sort(r.configurations.begin(), r.configurations.end());
    r.failures = failures.counts;
    // The total must equal the sum over the texts, so a failure cannot be counted without being
    // named.
    EXPECT_EQ(failures.total, [&] {
        u64 n = 0;
        for (const auto& [text, count] : failures.counts) {
            n += count;
        }
        return n;
    }());
    return r;
}

// Slot 0, attribute id 5, format 0x1111: a layout that holds id 5 shows up as f0=1111.
const WadVertexInput kInput5{0, 5, 0x1111};

TEST(ConfigurationSetup, PathsOfEachAssetCase) {
    const u32 glyphA = FetchFormatOf(0x0000A70D), glyphB = FetchFormatOf(0x0000230C);
    const struct Case {
        const char* name;
        std::function<void(Game&)> build;
        std::set<u64> only; // program hashes looked at; empty: all
        // The path masks tell how a program was reached. Vertex programs: 10 through a bound
        // material, 20 through one with flag 0x40, 40 as an unnamed pair with its full input list,
        // 80 as an unnamed pair with a model's layout, 100 embedded. Pixel programs: 1 through a
        // material pass, 2 as an unnamed pair, 8 embedded. Embedded compute programs have 200.
        std::vector<std::string> want;
        std::map<std::string, u32> failures;
    } cases[] = {
        {"an all-ones mask with both kinds of its id",
         [](Game& g) {
             // Three pairs share the id and differ in mask. Material 0 is bound to the layout with
             // id 5, material 1 to the empty one. The expected line has no f0=1111, so the
             // all-ones pair is reached only through material 1, whose bit 12 value is 1.
             g.Pair(0, 1, 0, 0xA1, 0xA2, {kInput5});
             g.Pair(0, 1, 2, 0xB1, 0xB2, {kInput5});
             g.Pair(0, 1, kAllOnes, 0xC1, 0xC2, {kInput5});
             g.Material(0, 0, 0, {{.shaderId = 1}});
             g.Material(0, 0, 1, {{.shaderId = 1}});
             g.Model(0, {{5}, {}});
             g.Bind(0, 0, 0, 0);
             g.Bind(0, 0, 1, 1);
         },
         {0xC1, 0xC2},
         {"c1 10 o0 t0 r2"}},
        {"mask 1 on a named id",
         [](Game& g) {
             // The same bindings as above with a single pair: again only the material with bit 12
             // set reaches it, and its empty layout leaves the formats at their defaults.
             g.Pair(0, 2, 1, 0xD1, 0xD2, {kInput5});
             g.Material(0, 0, 0, {{.shaderId = 2}});
             g.Material(0, 0, 1, {{.shaderId = 2}});
             g.Model(0, {{5}, {}});
             g.Bind(0, 0, 0, 0);
             g.Bind(0, 0, 1, 1);
         },
         {},
         {"d1 10 o0 t0 r0"}},
        {"one layout bound twice to one material",
         [](Game& g) {
             // Three bindings give one configuration: the repeat adds nothing, and the two layouts
             // differ only in order and in id 7, which the program does not read.
             g.Pair(0, 3, 0, 0xE1, 0, {kInput5});
             g.Material(0, 0, 0, {{.shaderId = 3}});
             g.Model(0, {{5, 7}, {7, 5}});
             g.Bind(0, 0, 0, 0);
             g.Bind(0, 0, 0, 0);
             g.Bind(0, 0, 1, 0);
         },
         {},
         {"e1 10 o0 t0 f0=1111 r0"}},
        {"glyph and plain materials",
         [](Game& g) {
             // The glyph material ignores the model's layout and takes a fixed set of formats, so
             // one submesh bound to both materials gives two configurations of the same pair.
             g.Pair(0, 4, 0, 0xF1, 0, {kInput5});
             g.Material(0, 0x40, 0, {{.shaderId = 4}});
             g.Material(0, 0, 0, {{.shaderId = 4}});
             g.Model(0, {{5}});
             g.Bind(0, 0, 0, 0);
             g.Bind(0, 0, 0, 1);
         },
         {},
         {"f1 10 o0 t0 f0=1111 r0", fmt::format("f1 20 o0 t0 f0={:x} f1={:x} f2={:x} f3={:x} f12={:x} r0", glyphA, glyphB,
                                                 glyphA, glyphA, glyphB)}},
        {"33 inputs wrap to bit 0",
         [](Game& g) {
             std::vector<WadVertexInput> inputs;
             for (u32 j = 0; j < 33; ++j) {
                 // Input 32 has slot 0, id 132 and format 33, printed as 21; its bit wraps from 32
                 // to 0, the bit of input 0. Layouts {132} and {100} thus select the same two
                 // inputs, both write slot 0, and the later format wins, leaving a single
                 // configuration.
                 inputs.push_back({j % 16, 100 + j, j + 1});
             }
             g.Pair(0, 5, 0, 0x61, 0, inputs);
             g.Material(0, 0, 0, {{.shaderId = 5}});
             g.Model(0, {{132}, {100}});
             g.Bind(0, 0, 0, 0);
             g.Bind(0, 0, 1, 0);
         },
         {},
         {"61 10 o0 t0 f0=21 r0"}},
        {"a repeated input slot",
         [](Game& g) {
             // Both inputs write slot 2. With the full list the later one wins, giving bbb; the
             // layout {5} selects only the first, giving aaa. No material names the id, so the
             // pair takes the unnamed paths.
             g.Pair(0, 6, 0, 0x71, 0, {{2, 5, 0xAAA}, {2, 6, 0xBBB}});
             g.Model(0, {{5}});
         },
         {},
         {"71 40 o0 t0 f2=bbb r0", "71 80 o0 t0 f2=aaa r0"}},
        {"a vertex program without inputs",
         [](Game& g) { g.Pair(0, 7, 0, 0x81, 0, {}, 0); },
         {},
         {"81 40 o0 t0 r0", "81 40 o1 t0 r0"}},
        {"an unresolved texture in a second pass",
         [](Game& g) {
             // A slot pair holds the slot in the low half and the texture key in the high half, so
             // key 5 feeds slot 0 of one program and slot 1 of the other.
             g.Pair(0, 8, 0, 0x91, 0x92).slotPairs = {0 | u64{5} << 32};
             g.Pair(0, 9, 0, 0x93, 0x94).slotPairs = {1 | u64{5} << 32};
             g.Material(0, 0, 0, {{8, {{5, "tex"}}}, {9, {{5, "missing"}}}});
             // This pass lists no texture for key 5, which is not counted as a failure; the single
             // failure comes from the name "missing" in the material before.
             g.Material(0, 0, 0, {{.shaderId = 9}});
             WadTexture t;
             // An unusual width, so that the 33 in the expected text can only come from this
             // texture.
             t.width = 33;
             g.Wad(0).textures["tex"] = t;
         },
         {0x92, 0x94},
         {"92 1 o0 t0 s0:9:7:33 m1 c6 r0", "94 1 o0 t0 c6 r1"},
         {{"Material texture source unresolved: missing", 1}}},
        {"a binding past the models",
         [](Game& g) {
             // The first three bindings point past the models, the submeshes and the materials in
             // turn, and each costs one failure. The valid one comes last to show that a bad
             // binding does not stop the ones after it.
             g.Pair(0, 10, 0, 0xA1, 0, {kInput5});
             g.Material(0, 0, 0, {{.shaderId = 10}});
             g.Model(0, {{5}});
             g.Bind(0, 1, 0, 0);
             g.Bind(0, 0, 1, 0);
             g.Bind(0, 0, 0, 1);
             g.Bind(0, 0, 0, 0);
         },
         {},
         {"a1 10 o0 t0 f0=1111 r0"},
         {{"invalid vector subscript", 3}}},
        {"an unnamed pair across two WADs",
         [](Game& g) {
             g.Pair(0, 11, 0, 0xB1, 0xB2, {{0, 5, 0x1}, {1, 6, 0x2}});
             g.Model(0, {{5}});
             // The layouts of this WAD also count for the pair in the other one. {5, 6} and {6, 5}
             // select both inputs and equal the full-list configuration, so the masks join: 40 |
             // 80 = c0. {9} selects none and keeps the default formats, and {5} repeats the layout
             // of the first WAD.
             g.Model(1, {{5, 6}, {6, 5}, {9}, {5}});
         },
         {},
         {"b1 80 o0 t0 f0=1 r0", "b1 80 o0 t0 r0", "b1 c0 o0 t0 f0=1 f1=2 r0", "b2 2 o0 t0 c6 r0"}},
        {"embedded compute programs",
         [](Game& g) {
             // The first and third programs are each set up twice, with number formats 0 and 4 in
             // slot 3. The second yields only the failure and no configuration.
             g.Embed(4, 0xC1, 0x3C3508, 0, {0x02280300, 0x00050000});
             g.Embed(4, 0xC2, 0x3C3508, 2, {0x02002800});
             g.Embed(4, 0xC3, 0x3C3B14, 0, {0x02000304});
         },
         {},
         {"c1 200 o0 t-1 s3:9:0:8 L1 L1", "c1 200 o0 t-1 s3:9:4:8 L1 L1", "c3 200 o0 t-1 s3:9:0:8 L1",
          "c3 200 o0 t-1 s3:9:4:8 L1"},
         {{kSlotOutsideSamplers, 1}}},
        {"embedded vertex and pixel entries",
         [](Game& g) {
             // Programs with the same table and entry form one group and share a pair source, as
             // 0xD3 and 0xD5 share number 2. The pixel program 0xD2 has no vertex program at its
             // entry and gets no configuration, so number 1 does not appear.
             g.Embed(1, 0xD1, 0x3C2B84, 0);
             g.Embed(0, 0xD2, 0x3C2B84, 1, {0x00000201, 0x00002801, 0x00000300});
             g.Embed(0, 0xD3, 0x3C2C98, 0, {0x00000201, 0x00002801, 0x00000300});
             g.Embed(1, 0xD4, 0x3C2C98, 0);
             g.Embed(1, 0xD5, 0x3C2C98, 0); // replaces the one before
         },
         {},
         {"d1 100 o0 t-1 r0", "d3 8 o0 t-1 m4 c6 r2", "d5 100 o0 t-1 r2"}},
    };
    for (const Case& c : cases) {
        // A new Game for each case, because Build empties the lists it reads from.
        Game game;
        c.build(game);
        const Result r = RunSetup(game, c.only);
        EXPECT_EQ(r.configurations, c.want) << c.name;
        EXPECT_EQ(r.failures, c.failures) << c.name;
    }
}

TEST(ConfigurationSetup, PairSourcesOfEveryPairAndEmbeddedGroup) {
    Game game;
    game.Pair(0, 1, 0, 0x11, 0x12);
    game.Pair(1, 2, 0, 0x21, 0);
    game.Pair(1, 3, 0, 0x31, 0x32);
    game.Pair(2, 4, 0, 0x41, 0);
    game.Embed(1, 0x51, 0x3C2B84, 0);
    game.Embed(0, 0x52, 0x3C2C98, 0);
    // The pair of WAD 2 must then get neither a source nor a configuration: 0x41 is absent from
    // the expected map.
    game.failedWalks = {2};
    const Catalog& built = game.Build();
    std::vector<Configuration> list;
    ConfigurationSet set(list);
    SetupFailures failures;
    std::vector<PairSource> sources;
    SetUpConfigurations(built, set, failures, &sources, DefaultTextureDescription());
    // Three pairs from the two readable WADs, then one for each of the two embedded groups.
    ASSERT_EQ(sources.size(), 5u);
    EXPECT_EQ(sources[0].source, 0);
    EXPECT_EQ(sources[1].source, 1);
    EXPECT_EQ(sources[2].source, 1);
    // Embedded groups belong to no WAD and carry -1 where a pair has its WAD's index.
    EXPECT_EQ(sources[3].source, -1);
    EXPECT_EQ(sources[4].source, -1);
    std::map<u64, std::vector<std::int32_t>> byProgram;
    for (const Configuration& c : list) {
        for (const std::int32_t r : c.pairSources) {
            byProgram[c.program->hash].push_back(r);
        }
        // The single field repeats the first entry of the list, or -1 when the list is empty.
        EXPECT_EQ(c.pairSource, c.pairSources.empty() ? -1 : c.pairSources[0]);
    }
    // Source 4 is missing here: 0x52 is a pixel program alone in its group, which takes a number
    // but yields no configuration.
    EXPECT_EQ(byProgram, (std::map<u64, std::vector<std::int32_t>>{
                             {0x11, {0}}, {0x12, {0}}, {0x21, {1}}, {0x31, {2}}, {0x32, {2}}, {0x51, {3}}}));

    // Without pair sources no configuration names one, and the configurations are the same.
    std::vector<Configuration> plain;
    ConfigurationSet plainSet(plain);
    // Runs on the same catalog, so program pointers can be compared directly. The null argument
    // switches the pair sources off; equal size and order show that they play no part in telling
    // configurations apart.
    SetUpConfigurations(built, plainSet, failures, nullptr, DefaultTextureDescription());
    ASSERT_EQ(plain.size(), list.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_TRUE(plain[i].pairSources.empty());
        EXPECT_EQ(plain[i].pathMask, list[i].pathMask);
        EXPECT_EQ(plain[i].program, list[i].program);
    }
}

} // namespace
