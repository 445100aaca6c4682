/*
 * Tests how configurations are built, merged, ordered, digested and multiplied into variants.
 * Programs writes a pixel and a vertex program into a temporary file and maps it. Configurations
 * built over that mapping go into a ConfigurationSet, which appends new content to the caller's
 * list and folds repeats into the entry it already added. The later tests drive AddTargetVariants
 * and AddPixelConfigurations through such a set and inspect the list, often as the short text made
 * by Slots. A configuration points at its LinkedProgram, so the Programs object has to outlive the
 * list.
 */
#include <cstdio>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "contract_fixture.h"
#include "gpu/aot/configuration.h"
#include "record_fixture.h"

namespace {

using namespace Gpu::Aot;
using AotTest::ErrorOf;
using AotTest::HeaderSpec;

// One pixel and one vertex program in one mapped file.
struct Programs {
    // Members are destroyed in reverse order, so the mapping goes before the temporary folder it
    // was made from.
    TestSupport::TempDir dir;
    AotTest::ProgramFile file;
    LinkedProgram pixel, vertex;
    std::unique_ptr<MappedFile> mapped;

    // The defaults make the two programs fit together: the pixel program reads semantic 3 and the
    // vertex program exports it with byte 7, so the pixel input control comes out as 7.
    explicit Programs(const HeaderSpec& pixelSpec = {.stage = 0, .hash = 0x51, .inputs = {{3, 0}}},
                      const HeaderSpec& vertexSpec = {.stage = 1, .hash = 0x52, .exports = {{3, 7}}}) {
        // Add only grows a byte vector and records offsets into it. Map writes that vector to
        // disk, so both programs must be added before it.
        pixel = file.Add(pixelSpec);
        vertex = file.Add(vertexSpec);
        mapped = file.Map(dir, "programs.bin");
    }
    // Pairs the pixel program with the vertex header of the same mapping, handed over as a bare
    // pointer and a size. The size is asked for with stage 1, the vertex layout.
    Configuration Pixel(std::int32_t tag = 0) const {
        return Configuration(*mapped, pixel, tag, mapped->data() + vertex.headerOffset,
                             LinkedHeaderSize(*mapped, vertex.headerOffset, 1));
    }
};

// The 32 hexadecimal digits xxhsum prints for a file of these bytes.
std::string Xxhsum128(const std::vector<u8>& bytes) {
    TestSupport::TempDir dir;
    const auto path = dir.Write("bytes", {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    // The command goes through a shell, hence the quotes around the path. Error output is dropped,
    // so a missing tool shows only in the exit status.
    FILE* pipe = popen(("xxhsum -H2 '" + path.string() + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return "xxhsum could not be started";
    }
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        out += buffer;
    }
    const int status = pclose(pipe);
    // xxhsum prints the digest, a space and then the file name, so the text up to the first space
    // is the digest. A failed run returns text that cannot equal 32 hexadecimal digits, so a
    // machine without the tool fails the test instead of passing it.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out.substr(0, out.find(' ')) : "failed: " + out;
}

// Adds near copies of one configuration and uses the index Add returns to see which fields make a
// new entry; 0 means the copy was merged into the first.
TEST(ConfigurationSet, MergesWhatTheSerialisationLeavesOut) {
    const Programs p;
    std::vector<Configuration> list;
    ConfigurationSet set(list);

    Configuration first = p.Pixel(2);
    first.path = 1;
    first.pairSource = 3;
    EXPECT_EQ(set.Add(first), 0u);

    // Tag, input controls, path, texture slot mask and pair source are not part of the content.
    Configuration same = first;
    same.tag = 9;
    same.pixelInputControls = {7, 8};
    same.path = 0;
    same.textureSlotMask = 0xFF;
    same.pairSource = 5;
    EXPECT_EQ(set.Add(same), 0u);
    // Pair source 5 is added a second time here and must not be listed twice. Paths 1, 0 and 4 set
    // the bits of the same numbers, giving 0b10011, while the tag stays that of the first
    // configuration added.
    same.path = 4;
    EXPECT_EQ(set.Add(same), 0u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tag, 2);
    EXPECT_EQ(list[0].pathMask, 0b10011u);
    EXPECT_EQ(list[0].pairSources, (std::vector<std::int32_t>{3, 5}));
    // Vertex formats count only when the configuration has them.
    same.vertexFormats[3] = 0x1234;
    EXPECT_EQ(set.Add(same), 0u);

    // Each change is applied to a fresh copy of first and must give a new entry. The two slot
    // cases differ only in their key, 1 against 2, so the key alone has to separate them.
    const struct Case {
        const char* name;
        std::function<void(Configuration&)> change;
    } cases[] = {
        {"swizzle", [](Configuration& c) { c.colourSwizzle = kRedBlueSwizzle; }},
        {"slot texture", [](Configuration& c) { c.slotTextures.push_back({1, {}}); }},
        {"slot key", [](Configuration& c) { c.slotTextures.push_back({2, {}}); }},
        {"sampler mask A", [](Configuration& c) { c.samplerMaskA = 1; }},
        {"sampler mask B", [](Configuration& c) { c.samplerMaskB = 1; }},
        {"vertex option", [](Configuration& c) { c.vertexOption = 1; }},
        {"has vertex formats", [](Configuration& c) { c.hasVertexFormats = 1; }},
        {"table list", [](Configuration& c) { c.tableTextures = {{}}; }},
        {"program hash", [&](Configuration& c) { c.program = &p.vertex; }},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Configuration c = first;
        cases[i].change(c);
        // Entry 0 is first itself, so case i lands at i + 1: the swizzle at 1, the program hash at
        // 9. The second Add must find the entry the first one made.
        EXPECT_EQ(set.Add(c), i + 1) << cases[i].name;
        EXPECT_EQ(set.Add(c), i + 1) << cases[i].name;
    }
    EXPECT_EQ(list.size(), std::size(cases) + 1);

    // A set over a list that holds configurations already names the ones it appends by their
    // place in the list.
    ConfigurationSet later(list);
    const std::size_t end = list.size();
    // The list holds ten entries by now, so first becomes entry 10 although entry 0 has the same
    // content: the new set does not match against entries it did not add.
    EXPECT_EQ(later.Add(first), end);
    first.path = 6;
    EXPECT_EQ(later.Add(first), end);
    EXPECT_EQ(list[end].pathMask, 0b1000010u);
    EXPECT_EQ(list[0].pathMask, 0b10011u);
}

TEST(ConfigurationSet, OrderByProgramKeepsEachProgramsAddingOrder) {
    const Programs p;
    std::vector<Configuration> list;
    // The list's size is read before the element is appended, so the tags 0 to 4 record the adding
    // order. Tags 1 and 3 belong to the pixel program, and each program's tags must still ascend
    // after ordering.
    for (const LinkedProgram* program : {&p.vertex, &p.pixel, &p.vertex, &p.pixel, &p.vertex}) {
        list.emplace_back(*p.mapped, *program, static_cast<std::int32_t>(list.size()));
    }
    OrderByProgram(list);
    std::vector<std::int32_t> tags;
    for (const Configuration& c : list) {
        tags.push_back(c.tag);
    }
    // The pixel program's record comes first in memory.
    EXPECT_EQ(tags, (std::vector<std::int32_t>{1, 3, 0, 2, 4}));
}

// Compares DigestOf with the external xxhsum tool rather than with a second copy of the algorithm.
// The size sum comes to 137 bytes beyond the header, so a field lost from the serialisation shows
// up there as well.
TEST(ConfigurationSet, DigestIsXxh128OfTheSerialisedBytes) {
    const Programs p;
    Configuration c = p.Pixel();
    c.slotTextures = {{3, DefaultTextureDescription()}};
    // With this flag set the vertex formats enter the bytes; they are the 64 in the sum below.
    c.hasVertexFormats = 1;
    c.vertexFormats.fill(0x77200);
    c.samplerMaskA = 0x8;
    c.vertexOption = 1;
    c.tableTextures = {{{0, {}}}, {}};
    std::vector<u8> bytes;
    SerialiseConfigurationForTest(c, bytes);
    // Hash, header, swizzle, one slot texture, formats, masks, option, two table lists.
    EXPECT_EQ(bytes.size(), 8 + c.headerSize + 1 + 4 + 20 + 64 + 12 + 4 + 20 + 4);
    // The high half goes first and both halves are padded to 16 digits, as xxhsum prints them.
    // Without the padding a half with leading zeros would not match.
    const ConfigurationDigest d = DigestOf(bytes);
    EXPECT_EQ(Xxhsum128(bytes), fmt::format("{:016x}{:016x}", d.high, d.low));
}

// Each pixel input yields one control, in input order. An exported semantic takes the vertex
// export byte; one that is not exported, or has no vertex header to look in, takes 32. The low
// three flag bits move up to bits 8 to 10: 0x0D has 5 there, which gives 32 | 0x500.
TEST(Configuration, PixelInputControlsFromTheVertexExports) {
    using Pairs = std::vector<std::pair<u8, u8>>;
    const struct Case {
        const char* name;
        bool withVertex;
        Pairs exports, inputs;
        std::vector<u32> controls;
        const char* error;
    } cases[] = {
        {"no vertex header", false, {{1, 4}}, {{1, 0}, {2, 0x0D}}, {32, 32 | 0x500}, ""},
        {"exported", true, {{1, 4}, {2, 0x1F}}, {{2, 0}, {1, 0}, {9, 0}}, {0x1F, 4, 32}, ""},
        {"later export wins", true, {{1, 4}, {1, 6}}, {{1, 0}}, {6}, ""},
        {"flags 16 to 31 add bit 5", true, {{1, 4}}, {{1, 16}, {1, 31}}, {4 | 0x20, 4 | 0x20 | 0x700}, ""},
        {"packed pixel semantic", true, {{1, 4}}, {{1, 32}}, {}, kPackedPixelSemantics},
        {"export bit 6", true, {{1, 0x44}}, {{1, 0}}, {}, kPackedVertexExports},
        {"export bit 7", true, {{1, 0x84}}, {{1, 0}}, {}, kPackedVertexExports},
        {"unread packed export", true, {{1, 0x84}}, {{2, 0}}, {32}, ""},
    };
    // Pixel flag value 32 and export bytes with bit 6 or 7 are refused, but such an export matters
    // only once a pixel input reads it: in the last case semantic 2 finds no export and gets 32
    // without an error.
    for (const Case& c : cases) {
        const Programs p({.stage = 0, .inputs = c.inputs}, {.stage = 1, .exports = c.exports});
        // Declared outside the lambda so that it stays empty when the constructor throws, which is
        // what the error cases expect.
        std::vector<u32> controls;
        const std::string error = ErrorOf([&] {
            const Configuration config = c.withVertex ? p.Pixel() : Configuration(*p.mapped, p.pixel, 0);
            controls = config.pixelInputControls;
        });
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(controls, c.controls) << c.name;
    }
}

TEST(Configuration, HeaderOutsideItsFileFails) {
    Programs p;
    LinkedProgram cut = p.vertex;
    // The fixed part of a vertex header is 40 bytes, so a start 39 bytes before the end leaves it
    // one byte short.
    cut.headerOffset = p.mapped->size() - 39;
    EXPECT_EQ(ErrorOf([&] { Configuration(*p.mapped, cut, 0); }), kOutsideRecord);
    // The tables behind the fixed part must fit too.
    AotTest::ProgramFile file;
    LinkedProgram many = file.Add({.stage = 1});
    // Byte 37 of a vertex header is its export count. 200 exports of two bytes need 400 bytes, and
    // the whole file has 76. The byte has to change before Map writes the vector out.
    file.bytes[many.headerOffset + 37] = 200;
    const TestSupport::TempDir dir;
    const auto mapped = file.Map(dir, "cut.bin");
    EXPECT_EQ(ErrorOf([&] { Configuration(*mapped, many, 0); }), kOutsideRecord);
}

// The image type and sample count of every slot texture of every configuration, as text.
std::vector<std::string> Slots(const std::vector<Configuration>& list) {
    std::vector<std::string> out;
    for (const Configuration& c : list) {
        // Two hexadecimal digits of swizzle, then key:type/samples for each slot, as in "c6
        // 0:9/0".
        std::string s = fmt::format("{:02x}", c.colourSwizzle);
        for (const SlotTexture& t : c.slotTextures) {
            s += fmt::format(" {}:{}/{}", t.key, t.texture.imageType, t.texture.samples);
        }
        out.push_back(s);
    }
    return out;
}

// At level 2 with a = 0b11 and c2 = 0b1, slots 0 and 1 come out as types 9 and 9, then 14 and 14,
// then 9 and 14; slot 2 is outside a and keeps 9. When c2 covers all of a, the third variant would
// repeat the first, and the list has two entries. Type 14 gets 2 samples at level 2 and 1 at level
// 0.
TEST(Configuration, TargetVariants) {
    const Programs p;
    Configuration c = p.Pixel();
    for (const u32 slot : {0u, 1u, 2u}) {
        c.slotTextures.push_back({slot, {}});
    }
    const struct Case {
        const char* name;
        u32 msaa;
        u32 a;
        u64 types;
        u32 c2;
        std::vector<std::string> want;
    } cases[] = {
        {"level 0", 0, 0b11, kBothImageTypes, 0b1, {"c6 0:9/0 1:9/0 2:9/0"}},
        {"level 2", 2, 0b11, kBothImageTypes, 0, {"c6 0:9/0 1:9/0 2:9/0", "c6 0:14/2 1:14/2 2:9/0"}},
        {"c covers part of a",
         2,
         0b11,
         kBothImageTypes,
         0b1,
         {"c6 0:9/0 1:9/0 2:9/0", "c6 0:14/2 1:14/2 2:9/0", "c6 0:9/0 1:14/2 2:9/0"}},
        {"c covers a", 2, 0b11, kBothImageTypes, 0b11, {"c6 0:9/0 1:9/0 2:9/0", "c6 0:14/2 1:14/2 2:9/0"}},
        {"no slots", 2, 0, kBothImageTypes, 0, {"c6 0:9/0 1:9/0 2:9/0"}},
        {"one type", 2, 0b100, SingleImageType(kImage2dMsaa), 0, {"c6 0:9/0 1:9/0 2:14/2"}},
        {"level 0 multisampled", 0, 0b100, SingleImageType(kImage2dMsaa), 0, {"c6 0:9/0 1:9/0 2:14/1"}},
    };
    for (const Case& k : cases) {
        // A new list and set for each case, so that variants of one case cannot merge into those
        // of another.
        std::vector<Configuration> list;
        ConfigurationSet set(list);
        AddTargetVariants({k.msaa, &set}, c, k.a, k.types, k.c2);
        EXPECT_EQ(Slots(list), k.want) << k.name;
    }
}

TEST(Configuration, SetupFailuresCountedUnderTheirFirst80Characters) {
    SetupFailures f;
    // The first two messages have 81 characters and differ only in the last, so both are cut to
    // the same key. The total counts failures, not distinct keys: 3 against two entries.
    const std::string longText(80, 'x');
    CountSetupFailure(f, std::runtime_error(longText + "a"));
    CountSetupFailure(f, std::runtime_error(longText + "b"));
    CountSetupFailure(f, std::runtime_error("short"));
    EXPECT_EQ(f.total, 3u);
    EXPECT_EQ(f.counts, (std::map<std::string, u32>{{longText, 2}, {"short", 1}}));
}

// What one AddPixelConfigurations call needs, with its own list and set. The list is declared
// before the set because the set is constructed over it.
struct PixelCase {
    Programs p;
    AotTest::ProgramFile unused;
    EbootTables tables = AotTest::Tables();
    WadTexture fallback = DefaultTextureDescription();
    std::vector<Configuration> list;
    ConfigurationSet set{list};
    WadProgramPair pair;

    PixelCase() {
        pair.pixel = p.pixel;
        pair.vertex = p.vertex;
    }
    // Returns the error text, empty on success. The level is read from the tables here, so tests
    // change tables and pair first and call Run last. The fixed tag 1 and default source 4
    // reappear in the resulting configuration.
    std::string Run(const MaterialTextureMap* material, std::int32_t source = 4) {
        return ErrorOf([&] { AddPixelConfigurations({&tables, &fallback, {tables.msaaLevel, &set}}, *p.mapped, pair, 1, material, source); });
    }
};

// A slot pair holds the slot in its low 32 bits and the semantic in its high 32 bits. A null
// material gives path 1, a material gives path 0.
TEST(PixelConfigurations, SlotTexturesAndMasks) {
    PixelCase k;
    // Semantic 7 has no engine texture, so slot 3 falls back to the default description, 8 wide,
    // but takes its image type from this table.
    k.tables.semanticImageTypes[7] = 11;
    // Engine texture 1 has semantic 41 and width 101. Its two flags appear as bit 2, the bit of
    // slot 2, in sampler masks A and B.
    k.tables.engineTextures[1].descriptor.ddsFlagBit28 = 1;
    k.tables.engineTextures[1].descriptor.extra = 1;
    // Slot 2 twice: the later description (the engine's) wins, the masks gather both.
    k.pair.slotPairs = {2 | u64{5} << 32, 3 | u64{7} << 32, 2 | u64{41} << 32};
    EXPECT_EQ(k.Run(nullptr), "");
    ASSERT_EQ(k.list.size(), 1u);
    const Configuration& c = k.list[0];
    EXPECT_EQ(c.path, 1);
    EXPECT_EQ(c.pathMask, 0b10u);
    EXPECT_EQ(c.pairSources, std::vector<std::int32_t>{4});
    EXPECT_EQ(c.tag, 1);
    EXPECT_EQ(c.pixelInputControls, std::vector<u32>{7});
    EXPECT_EQ(c.textureSlotMask, 0b1100u);
    EXPECT_EQ(c.samplerMaskA, 0b100u);
    EXPECT_EQ(c.samplerMaskB, 0b100u);
    ASSERT_EQ(c.slotTextures.size(), 2u);
    EXPECT_EQ(c.slotTextures[0].key, 2u);
    EXPECT_EQ(c.slotTextures[0].texture.width, 101);
    EXPECT_EQ(c.slotTextures[1].texture.imageType, 11);
    EXPECT_EQ(c.slotTextures[1].texture.width, 8);

    // A material that binds nothing for a semantic without engine texture leaves that slot out.
    PixelCase m;
    WadTexture bound;
    bound.width = 77;
    const MaterialTextureMap material = {{5, bound}};
    // Semantic 5 is bound by the material, semantic 6 by nothing. Slot 40 is beyond the sampler
    // range, yet gives no error, because a slot without a texture is skipped.
    m.pair.slotPairs = {1 | u64{5} << 32, 3 | u64{6} << 32, 40 | u64{6} << 32};
    EXPECT_EQ(m.Run(&material), "");
    ASSERT_EQ(m.list.size(), 1u);
    EXPECT_EQ(m.list[0].path, 0);
    EXPECT_EQ(m.list[0].textureSlotMask, 0b10u);
    ASSERT_EQ(m.list[0].slotTextures.size(), 1u);
    EXPECT_EQ(m.list[0].slotTextures[0].texture.width, 77);

    PixelCase outside;
    // Semantic 40 is an engine texture, so this slot is not skipped, and 32 is the first slot
    // number without a bit in a 32-bit mask. The call fails and leaves the list empty.
    outside.pair.slotPairs = {32 | u64{40} << 32};
    EXPECT_EQ(outside.Run(nullptr), kSlotOutsideSamplers);
    EXPECT_TRUE(outside.list.empty());
}

TEST(PixelConfigurations, TypeSelectionFollowsMaterialMaskAndLevel) {
    const struct Case {
        u32 msaa;
        u64 mask;
        bool material;
        std::vector<std::string> want;
    } cases[] = {
        {2, 0, false, {"c6 0:9/0", "c6 0:14/2"}},
        {0, 0, false, {"c6 0:9/0"}},
        {2, 2, true, {"c6 0:14/2"}},
        {2, 0, true, {"c6 0:9/0"}},
        {2, ~u64{0}, true, {"c6 0:9/0"}},
        {0, 2, true, {"c6 0:9/0"}},
    };
    // Without a material the level decides: both image types at level 2, one at level 0. With a
    // material, bit 1 of the pair's mask selects the multisampled type alone, but not at level 0
    // and not when the mask is all ones.
    for (const Case& c : cases) {
        PixelCase k;
        k.tables.msaaLevel = c.msaa;
        k.tables.engineTextures[0].explicitType = 0; // follows the level
        k.pair.mask = c.mask;
        k.pair.slotPairs = {0 | u64{40} << 32};
        const MaterialTextureMap material;
        EXPECT_EQ(k.Run(c.material ? &material : nullptr), "");
        EXPECT_EQ(Slots(k.list), c.want) << c.msaa << " " << c.mask << " " << c.material;
    }
}

TEST(PixelConfigurations, EveryConditionSubsetGivesOneConfiguration) {
    PixelCase k;
    // Textures 1 and 3 share a condition, so there are two distinct conditions and four subsets,
    // not eight.
    k.tables.engineTextures[1].condition = "fog_mode == 1";
    k.tables.engineTextures[1].descriptor.ddsFlagBit28 = 1;
    k.tables.engineTextures[2].condition = "b";
    k.tables.engineTextures[3].condition = "fog_mode == 1";
    k.pair.mask = 4;
    k.pair.slotPairs = {1 | u64{41} << 32, 2 | u64{42} << 32, 3 | u64{43} << 32, 4 | u64{44} << 32};
    const MaterialTextureMap material;
    EXPECT_EQ(k.Run(&material), "");
    // Condition "b" (slot 2) and "fog_mode == 1" (slots 1 and 3), each replaced by the default.
    std::vector<std::string> widths;
    for (const Configuration& c : k.list) {
        std::string s = fmt::format("A={:x}", c.samplerMaskA);
        for (const SlotTexture& t : c.slotTextures) {
            s += fmt::format(" {}", t.texture.width);
        }
        widths.push_back(s);
    }
    // "b" varies first although slot 1 with the other condition is listed before it. Slot 4 has no
    // condition and keeps 104. Mask A loses bit 1 when slot 1 is replaced, because the flag
    // belonged to the engine texture and not to the default.
    EXPECT_EQ(widths, (std::vector<std::string>{"A=2 101 102 103 104", "A=2 101 8 103 104", "A=0 8 102 8 104",
                                                "A=0 8 8 8 104"}));

    // Without bit 2 of the mask, or with an all-ones mask, the conditions are not applied.
    for (const u64 mask : {u64{3}, ~u64{0}}) {
        PixelCase n;
        n.tables.engineTextures = k.tables.engineTextures;
        n.pair.mask = mask;
        n.pair.slotPairs = k.pair.slotPairs;
        EXPECT_EQ(n.Run(&material), "");
        EXPECT_EQ(n.list.size(), 1u) << mask;
    }
}

} // namespace
