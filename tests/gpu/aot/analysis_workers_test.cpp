/*
 * Runs the analysis worker on small assembled programs and checks the variants, pair halves and
 * failure counts it returns. ProgramFixture writes a linked program to a temporary file, maps it
 * and reads its record back; a Configuration then binds that program to textures, sampler masks or
 * vertex formats, and RunOne passes a list of them to one worker on the calling thread. The
 * variants point into the fixture's mapping, so a fixture has to outlive the output checked
 * against it. Two tests also rebuild the key from the recipe, and one computes it through the draw
 * path, so a key built ahead of time has to match the one a draw looks up.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "assembled_programs.h"
#include "gpu/aot/analysis_workers.h"
#include "gpu/aot/eboot_image.h"
#include "gpu/gcn/input.h"
#include "gpu/vulkan/stages/fake_guest.h"
#include "gpu/vulkan/stages/prepare.h"
#include "support/embedded_catalog.h"
#include "support/shader_image.h"
#include "support/temp_dir.h"

namespace {

using namespace Gpu::Aot;

// The arguments are the usage type, the API slot, the first user data register and a last field.
// DescribeUsageSlots prints three of them: Usage(19, 0, 2, 0) becomes 13@2/0, the type in hex.
constexpr auto Usage = TestSupport::UsageSlot;

using AotTest::AssembleOrFail;

// One linked program in a file of its own, read back as the catalog reads it.
struct ProgramFixture {
    // Members are destroyed in reverse order, so the mapping goes before the folder that holds its
    // file. Keep dir declared first.
    TestSupport::TempDir dir;
    std::unique_ptr<MappedFile> file;
    LinkedProgram program;

    // Builds the image in memory, patches it, writes it and then maps the written file, so the
    // program's offsets refer to the same bytes that the worker reads through the mapping.
    explicit ProgramFixture(const TestSupport::LinkedProgramSpec& spec, u32 colFormat = 0) {
        auto image = TestSupport::WriteLinkedProgram(spec);
        // The colour format sits at byte 28 of a pixel program's image and has to be patched
        // before the write. For the other stages the argument is ignored.
        if (spec.stage == 0) {
            std::memcpy(image.bytes.data() + 28, &colFormat, 4);
        }
        file = std::make_unique<MappedFile>(
            dir.Write("p.bin", {reinterpret_cast<const char*>(image.bytes.data()), image.bytes.size()}));
        ReadLinkedProgram(program, file->bytes(), 0, spec.stage, file->size(), 0);
    }
};

// Runs the worker synchronously with a single output and a work counter starting at zero. The job
// holds plain pointers to the counter, the list, the fallback and the outputs, which is enough
// because they all live until AnalysisWorker has returned; a worker left running past this
// function would read dead objects.
WorkerOutput RunOne(const std::vector<Configuration>& list, const WadTexture& fallback = DefaultTextureDescription()) {
    std::vector<WorkerOutput> outputs(1);
    std::atomic<u64> next{0};
    AnalysisJob job;
    job.next = &next;
    job.configurations = &list;
    job.defaultTexture = &fallback;
    job.outputs = &outputs;
    // Asks for the halves as well, which the pixel test reads next to its variant.
    job.pairHalves = true;
    AnalysisWorker(job);
    // An element of a vector is not moved implicitly on return, so without the explicit move the
    // whole output would be copied.
    return std::move(outputs[0]);
}

// Checks that descriptors reached directly and through tables end up with the right API slot. The
// table image is loaded from dword 0x10, byte 64, and 64 / 32 bytes per image descriptor gives
// slot 2. The table sampler is at dword 8, byte 32, and 32 / 16 gives index 2, which on top of the
// table's API slot 30 makes 32.
TEST(AnalysisWorkers, PixelSlotsTraceToTheConfigurationsTexturesAndSamplers) {
    // Tests that compare keys install the key function before the worker runs. The failure test
    // further down expects no variant and does without it.
    Gpu::InstallRecipeKeyFunction();
    // A direct image (user data 4) with a direct sampler (12); a table image at byte 64 of the
    // table in s[0:1] with a sampler at index 2 of the sampler table in s[2:3] (API slot 30).
    const auto body = AssembleOrFail("s_load_dwordx8 s[20:27], s[0:1], 0x10\n"
                               "s_load_dwordx4 s[28:31], s[2:3], 0x8\n"
                               "s_waitcnt lgkmcnt(0)\n"
                               "image_sample v[0:3], v[0:1], s[4:11], s[12:15] dmask:0xf\n"
                               "image_sample v[4:7], v[0:1], s[20:27], s[28:31] dmask:0xf\n"
                               "v_add_f32 v0, v0, v4\n"
                               "v_cvt_pkrtz_f16_f32 v0, v0, v1\n"
                               "exp mrt0 v0, v0, v0, v0 done compr vm\n"
                               "s_endpgm\n");
    ProgramFixture p({.stage = 0,
                      .body = body,
                      .usage = {Usage(0, 3, 4, 2), Usage(1, 5, 12, 0), Usage(19, 0, 0, 0), Usage(21, 30, 2, 0)},
                      .pgmRsrc2 = 16 << 1,
                      .hash = 0x77},
                     0x4);
    Configuration c(*p.file, p.program, 2);
    WadTexture big;
    big.dataFormat = 10;
    big.width = 0;       // clamped to 1
    big.height = 20000;  // clamped to 16384
    WadTexture table;
    table.dataFormat = 5;
    table.numFormat = 4;
    // Slot 3 is the direct image's API slot and slot 2 the one derived from the table offset, so a
    // wrong offset calculation would miss the entry and pick up another description.
    c.slotTextures = {{3, big}, {2, table}};
    // Mask A carries the degamma bit and mask B the unnormalized bit, one bit per API slot. Mask B
    // is full to show that slot 32, which lies beyond a 32-bit mask, still gets nothing.
    c.samplerMaskA = 1u << 5;
    c.samplerMaskB = ~0u;
    c.colourSwizzle = 0xC6;
    c.pathMask = 0x9;
    c.pairSources = {4};
    const WorkerOutput out = RunOne({c});
    // The streamed message is evaluated only when the assertion fails, so begin() is not
    // dereferenced on an empty map.
    ASSERT_TRUE(out.failures.empty()) << out.failures.begin()->first;
    ASSERT_EQ(out.variants.size(), 1u);
    const Variant& v = out.variants[0];
    EXPECT_EQ(v.tag, 2);
    EXPECT_EQ(v.pathMask, 0x9u);
    // The variant refers to the mapped file itself: an equal pointer, not just equal bytes, is
    // expected. The size runs from the code's start up to the footer and leaves the footer out.
    EXPECT_EQ(v.code, p.file->data() + p.program.codeOffset);
    EXPECT_EQ(v.codeBytes, p.program.footerOffset - p.program.codeOffset);
    // The draw path's key function finds the same key from the recipe alone.
    EXPECT_EQ(v.inputKey, v.recipe.RebuildKey(v.recipe.Salt1(), v.recipe.Salt2()));
    EXPECT_EQ(v.recipe.header[Gpu::Recipe::kTargetSwizzle], 0xC6);
    const auto specs = v.recipe.UnpackSlots();
    ASSERT_EQ(specs.size(), 4u);
    // Analysis order: the images and samplers as the program uses them.
    int images = 0, samplers = 0;
    // Counting matches instead of indexing keeps the checks independent of the order of the specs.
    // Each counter has to end at one: a zero means a description was lost, a two that it was
    // applied to the wrong slot as well.
    for (const Gcn::SlotSpec& s : specs) {
        if (s.numClass == 1) {
            ++images; // the table texture of number format 4
        }
        if (s.degamma == 1 && s.unnormalized == 1) {
            ++samplers; // API slot 5 in both masks; index 32 leaves its descriptor zero
        }
    }
    EXPECT_EQ(images, 1);
    EXPECT_EQ(samplers, 1);
    // The single pair source of the configuration gives a single half. It repeats the variant's
    // key and takes the colour format that the fixture patched into the image.
    ASSERT_EQ(out.halves.size(), 1u);
    EXPECT_EQ(out.halves[0].pairSource, 4);
    EXPECT_EQ(out.halves[0].key, v.inputKey);
    EXPECT_EQ(out.halves[0].colourFormat, 0x4u);
}

// Feeds one program through both routes, once as guest memory and user data prepared like a draw
// and once as a Configuration, and expects the same input key and code hash. Any field set on one
// side has to be set to match on the other, or the keys part for a reason that has nothing to do
// with the code under test.
TEST(AnalysisWorkers, ADrawOfTheProgramComputesTheVariantsKey) {
    Gpu::InstallRecipeKeyFunction();
    const auto body = AssembleOrFail("image_sample v[0:3], v[0:1], s[4:11], s[12:15] dmask:0xf\n"
                               "v_cvt_pkrtz_f16_f32 v0, v0, v1\n"
                               "exp mrt0 v0, v0, v0, v0 done compr vm\n"
                               "s_endpgm\n");
    const TestSupport::LinkedProgramSpec spec{
        .stage = 0, .body = body, .usage = {Usage(0, 0, 4, 2), Usage(1, 0, 12, 0)}, .pgmRsrc2 = 16 << 1, .hash = 9};
    ProgramFixture p(spec, 0x4);
    WadTexture t;
    t.dataFormat = 10;
    t.numFormat = 9; // sRGB
    t.width = 256;
    t.height = 128;
    t.dstSelect = {4, 5, 6, 7};

    // The draw: the program in guest memory, the image's T# and a sampler in user data.
    Gpu::Testing::FakeGuest guest;
    constexpr u64 kAddress = 0x100000;
    // The copy takes the 28 bytes of footer along with the code, so that the program in guest
    // memory is complete.
    const u64 length = p.program.footerOffset + 28 - p.program.codeOffset;
    std::memcpy(guest.Map(kAddress, length), p.file->data() + p.program.codeOffset, length);
    u32 userData[16] = {};
    // Data format 10 goes in from bit 20 and number format 9 from bit 26, the same two values as
    // in the WadTexture above.
    userData[4 + 1] = 10u << 20 | 9u << 26;
    // For 256 x 128 the word is 255 | 127 << 14, which is 0x1FC0FF.
    userData[4 + 2] = ImageSizeWord(256, 128);
    // The four selects take three bits each: 4, 5, 6 and 7 pack to 0xFAC in the low twelve bits,
    // matching dstSelect.
    userData[4 + 3] = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 9u << 28;
    userData[12] = 1u << 20; // forced degamma
    Gpu::StageServices services;
    services.read = guest.Reader();
    Gpu::ProgramCache programs;
    Gpu::ScanMap scans;
    Gpu::StageRequest draw;
    ASSERT_TRUE(Gpu::PrepareStage(services, programs, scans, 1, kAddress, userData, 0, 16 << 1, false, draw));
    Gpu::PixelInterfaceRegisters regs;
    // Has to equal the colour format given to the fixture, since the configuration's side takes it
    // from the file.
    regs.colFormat = 0x4;
    const u32 threads[3] = {1, 1, 1};
    Gpu::FillPixelInterface(draw, regs, threads);

    // The contract's configuration of the same program, bound the same way.
    Configuration c(*p.file, p.program, 0);
    c.slotTextures = {{0, t}};
    c.samplerMaskA = 1;
    // The swizzle is taken from the draw after FillPixelInterface has run, so both sides use one
    // value.
    c.colourSwizzle = draw.input.targetSwizzle[0];
    const WorkerOutput out = RunOne({c});
    ASSERT_EQ(out.variants.size(), 1u);
    EXPECT_EQ(out.variants[0].inputKey, draw.inputKey);
    EXPECT_EQ(out.variants[0].recipe.CodeHash(), draw.codeHash);
}

// Width and height are stored minus one in 14-bit fields, the height from bit 14. Inputs are first
// held to 1..16384: 0 gives 0 instead of wrapping below zero, and 65535 gives 0x3FFF instead of
// spilling into the height.
TEST(AnalysisWorkers, ImageSizesAreClampedIntoTheirFields) {
    const struct {
        u32 w, h, word;
    } cases[] = {{8, 8, 7 | 7 << 14}, {0, 1, 0}, {16384, 16384, 0x3FFF | 0x3FFFu << 14}, {65535, 2, 0x3FFF | 1 << 14}};
    for (const auto& c : cases) {
        EXPECT_EQ(ImageSizeWord(c.w, c.h), c.word) << c.w << "x" << c.h;
    }
}

// A configuration that cannot be analysed adds one to the count of its message and leaves no
// variant, and the worker goes on with the next one. Equal messages share an entry, so two runs of
// the same program give one entry with count 2.
TEST(AnalysisWorkers, FailuresAreCountedPerMessage) {
    // The image's descriptor is two pointers away from user data.
    const auto body = AssembleOrFail("s_load_dwordx2 s[20:21], s[2:3], 0x0\n"
                               "s_waitcnt lgkmcnt(0)\n"
                               "s_load_dwordx8 s[24:31], s[20:21], 0x0\n"
                               "s_waitcnt lgkmcnt(0)\n"
                               "image_load v[0:3], v[0:1], s[24:31] dmask:0xf unorm\n"
                               "s_waitcnt 0\n"
                               "s_endpgm\n");
    ProgramFixture deep({.stage = 4, .body = body, .usage = {Usage(19, 0, 2, 0), Usage(0, 0, 4, 2)},
                         .pgmRsrc2 = 8 << 1, .hash = 1});
    const Configuration c(*deep.file, deep.program, -1);
    const WorkerOutput out = RunOne({c, c});
    ASSERT_EQ(out.failures.size(), 1u);
    // The depth counts the two loads between user data and the descriptor, and reg 2 is where the
    // chain starts. The rest of the text is the program's usage slots as DescribeUsageSlots prints
    // them.
    EXPECT_EQ(out.failures.begin()->first,
              "Image slot from an unknown source (path depth 2 reg 2, usage 13@2/0 0@4/2)");
    EXPECT_EQ(out.failures.begin()->second, 2u);
    EXPECT_TRUE(out.variants.empty());

    // A program without its header word fails once per configuration, read once.
    ProgramFixture bare({.stage = 4, .body = {0xBF810000}, .hash = 2});
    // A copy of the record is moved on by one word while the file stays as it is, so the reader
    // finds the second word where it expects the header.
    LinkedProgram headless = bare.program;
    headless.codeOffset += 4; // past the header word
    const Configuration h(*bare.file, headless, -1);
    const WorkerOutput failed = RunOne({h, h, h});
    ASSERT_EQ(failed.failures.size(), 1u);
    EXPECT_EQ(failed.failures.begin()->first, "Program without its header word");
    EXPECT_EQ(failed.failures.begin()->second, 3u);
}

// A fetch shader's loads are matched to the format table by byte offset. The first load reads byte
// 0 and takes the table's word; the second reads dword 0x40, byte 256, one past the last offset
// covered, and has to fall back to the unknown-buffer word.
TEST(AnalysisWorkers, VertexBuffersTakeTheTablesFormatsUpToByte255) {
    Gpu::InstallRecipeKeyFunction();
    const auto body = AssembleOrFail("s_swappc_b64 s[0:1], s[4:5]\n"
                               "exp pos0 v4, v5, v6, v7 done\n"
                               "exp param0 v8, v9, v10, v11\n"
                               "s_endpgm\n");
    const auto fetch = AssembleOrFail("s_load_dwordx4 s[8:11], s[2:3], 0x0\n"
                                "s_load_dwordx4 s[12:15], s[2:3], 0x40\n"
                                "s_waitcnt lgkmcnt(0)\n"
                                "buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen\n"
                                "buffer_load_format_xyzw v[8:11], v0, s[12:15], 0 idxen\n"
                                "s_waitcnt 0\n"
                                "s_setpc_b64 s[0:1]\n");
    // The usage slot names s[2:3] as the vertex buffer table, the same pair that the fetch shader
    // loads from.
    ProgramFixture p({.stage = 1, .body = body, .usage = {Usage(0x12, 0, 2, 0)},
                      .vertexInputs = {{0, 4, 3, 0}}, .exports = 1, .pgmRsrc2 = 6 << 1, .hash = 3, .fetch = fetch});
    Configuration c(*p.file, p.program, 0);
    // With every entry equal, the first spec shows that the table was used, whatever index the
    // offset maps to.
    c.vertexFormats.fill(0x4A105); // data format 9, number format 4, selects 5, 0, 2, 0
    const WorkerOutput out = RunOne({c});
    ASSERT_TRUE(out.failures.empty()) << out.failures.begin()->first;
    ASSERT_EQ(out.variants.size(), 1u);
    const Variant& v = out.variants[0];
    // The fetch code follows the 28-byte footer in the file, and the variant points at it there.
    // The recipe's own fetch words stay empty.
    EXPECT_EQ(v.fetch, p.file->data() + p.program.footerOffset + 28);
    EXPECT_EQ(v.fetchBytes, fetch.size() * 4);
    EXPECT_TRUE(v.recipe.fetch_words.empty());
    const auto specs = v.recipe.UnpackSlots();
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[0], Gcn::TypedBufferSlotSpec(0x4A105));
    EXPECT_EQ(specs[1], Gcn::TypedBufferSlotSpec(kUnknownBufferWord3)); // byte 256
    EXPECT_EQ(v.inputKey, v.recipe.RebuildKey(v.recipe.Salt1(), v.recipe.Salt2()));
}

// Entries start with a space, which lets the failure message put the text straight after the word
// "usage"; an empty list therefore gives an empty string. The type is printed in hex, so 19 reads
// 13.
TEST(AnalysisWorkers, DescribesUsageSlots) {
    EXPECT_EQ(DescribeUsageSlots(std::vector<u32>{Usage(19, 0, 2, 0), Usage(0, 0, 4, 2)}), " 13@2/0 0@4/2");
    EXPECT_EQ(DescribeUsageSlots({}), "");
}

} // namespace
