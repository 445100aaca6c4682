// Stage preparation: reading programs, the fetch-shader call, recognition and the stage keys.
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/stages/prepare.h"
#include "gpu/vulkan/stages/program.h"
#include "gpu/vulkan/stages/fake_guest.h"

namespace Gpu {
namespace {

using Testing::FakeGuest;

// Words from llvm-mc-14 -arch=amdgcn -mcpu=bonaire.
constexpr u32 kEnd = 0xBF810000;            // s_endpgm
// The low byte names the first register of the source pair, 4 here, and that is the number
// FindFetchRegister returns.
constexpr u32 kSwapS4 = 0xBE822104;         // s_swappc_b64 s[2:3], s[4:5]
constexpr u32 kSwapS6 = 0xBE822106;         // s_swappc_b64 s[2:3], s[6:7]
constexpr u32 kSwapS15 = 0xBE82210F;        // s_swappc_b64 s[2:3], s[15:16]
// The source byte 0xFF says that the next word is a literal and not an instruction.
constexpr u32 kMovLiteral = 0xBE8003FF;     // s_mov_b32 s0, <literal>
// The low byte is 0xFF here too, but as part of a 16-bit immediate inside the word; no literal
// follows.
constexpr u32 kMovkMinusOne = 0xB000FFFF;   // s_movk_i32 s0, -1
constexpr u32 kNop = 0xBF800000;            // s_nop 0
// The offset counts words from the following instruction, so -2 at word 1 leads back to word 0.
constexpr u32 kBranchBack = 0xBF82FFFE;     // s_branch two words back
constexpr u32 kVMovLiteral = 0x7E0002FF;    // v_mov_b32 v0, <literal>
// The literal marker is in the second source, bits 8 to 15, so looking at the low byte alone would
// miss it.
constexpr u32 kCmpLiteral = 0xBF06FF00;     // s_cmp_eq_u32 s0, <literal>
constexpr u32 kSetPc = 0xBE802000;          // s_setpc_b64 s[0:1]

// The search walks the words in order, does not follow branches and stops at s_endpgm. Missing a
// literal would make its value pass for a call; seeing one after s_movk_i32 would swallow the real
// call. A literal announced by the last word must not lead to a read past the end. The result is
// the register holding the fetch shader's address, or -1.
TEST(FetchCall, StepsOverLiteralsAndOnlyOverLiterals) {
    struct Case {
        const char* name;
        std::vector<u32> code;
        s32 want;
    } cases[] = {
        {"after a scalar literal", {kMovLiteral, 0x12345678, kSwapS4, kEnd}, 4},
        {"after s_movk_i32 -1", {kMovkMinusOne, kSwapS4, kEnd}, 4},
        {"after a backward branch", {kNop, kBranchBack, kSwapS6, kEnd}, 6},
        {"a vector literal that looks like the call", {kVMovLiteral, kSwapS4, kEnd}, -1},
        {"a compare literal that looks like the call", {kCmpLiteral, kSwapS4, kEnd}, -1},
        {"the call after s_endpgm", {kEnd, kSwapS4}, -1},
        {"a literal cut off at the end", {kMovLiteral}, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindFetchRegister(c.code), c.want) << c.name;
    }
}

// A program at `address`: the header, `body`, padded to whole qwords, then an optional footer.
void PutProgram(FakeGuest& g, u64 address, std::vector<u32> body, const u8* signature = nullptr,
                u64 footerHash = 0) {
    // The header gives the length in qwords, so an odd body gets one more s_endpgm.
    if (body.size() % 2 != 0) {
        body.push_back(kEnd);
    }
    const u64 bytes = 8 + body.size() * 4;
    // The 24 bytes after the code are the footer's room: the signature at its start and the hash
    // in its last 8 bytes. They are mapped and zero even when no footer is written.
    u8* p = g.Map(address, bytes + 24);
    const u32 head[2] = {kProgramHeader, static_cast<u32>(body.size() / 2)};
    std::memcpy(p, head, 8);
    std::memcpy(p + 8, body.data(), body.size() * 4);
    if (signature != nullptr) {
        std::memcpy(p + bytes, signature, 7);
        std::memcpy(p + bytes + 16, &footerHash, 8);
    }
}

// The seven bytes ReadProgram requires before it believes a footer's hash.
constexpr u8 kSignature[7] = {0x4F, 0x72, 0x62, 0x53, 0x68, 0x64, 0x72};
// The same length as the signature with other contents, to go in front of a valid-looking hash.
constexpr u8 kOtherWord[7] = {'Z', 'u', 'r', 'A', 'd', 'u', 'r'};

// A good program counts 4 dwords, two of header and two of code. The footer hash is reported only
// behind the right signature and is 0 otherwise. A wrong header word, a length that runs past
// readable memory and an unmapped address all give no code and a length of 0.
TEST(ReadProgram, HeaderLengthAndFooter) {
    FakeGuest g;
    PutProgram(g, 0x10000, {kNop, kEnd}, kSignature, 0x1122334455667788);
    PutProgram(g, 0x20000, {kNop, kEnd}, kOtherWord, 0x1122334455667788);
    PutProgram(g, 0x30000, {kNop, kEnd});
    u8* bad = g.Map(0x40000, 16);
    const u32 badHead[2] = {0xBEEB03FE, 1};
    std::memcpy(bad, badHead, 8);
    u8* longer = g.Map(0x50000, 16);
    // The byte count is 0x40000000 * 8, or 2^33, which would wrap to 0 in 32 bits and let the
    // program through; the size has to be computed in 64 bits.
    const u32 longHead[2] = {kProgramHeader, 0x40000000}; // 8 GiB of code past 16 readable bytes
    std::memcpy(longer, longHead, 8);
    struct Case {
        u64 address;
        u64 dwords;
        u64 footer;
    } cases[] = {
        {0x10000, 4, 0x1122334455667788}, {0x20000, 4, 0}, {0x30000, 4, 0}, {0x40000, 0, 0}, {0x50000, 0, 0},
        {0x90000, 0, 0},
    };
    for (const Case& c : cases) {
        const ProgramCode p = ReadProgram(g.Reader(), c.address, false);
        EXPECT_EQ(p.dwords, c.dwords) << std::hex << c.address;
        EXPECT_EQ(p.footerHash, c.footer) << std::hex << c.address;
        EXPECT_EQ(p.code == nullptr, c.dwords == 0) << std::hex << c.address;
    }
}

// Pixel programs behind their header, the words llvm-mc-14 gives:
//   s_buffer_load_dwordx4 s[4:7], s[0:3], 0x0 / s_waitcnt lgkmcnt(0) / v_mov_b32 v0..v3, s4..s7
//   exp mrt0 v0, v1, v2, v3 done vm / s_endpgm
// with a buffer_load_format_xyzw, a second export or a branch in place of the scalar load.
TEST(InterlockBlendShader, OneStraightExportThatReadsNoBuffer) {
    // In the export word bit 11 is `done`. The case with two exports clears it in the first
    // (0xF800100F) and sets it in the second, as only the last export of a program carries it.
    constexpr u32 kLoad = 0xC2820100, kWait = 0xBF8C007F, kExport = 0xF800180F, kExportData = 0x03020100;
    constexpr u32 kMovs[] = {0x7E000204, 0x7E020205, 0x7E040206, 0x7E060207};
    struct Case {
        const char* name;
        std::vector<u32> body;
        bool blendable;
    } cases[] = {
        {"constants exported",
         {kLoad, kWait, kMovs[0], kMovs[1], kMovs[2], kMovs[3], kExport, kExportData, kEnd},
         true},
        {"a buffer read", {0xE00C2000, 0x80000100, 0xBF8C0F70, kExport, 0x04030201, kEnd}, false},
        {"two exports",
         {kLoad, kWait, kMovs[0], kMovs[1], kMovs[2], kMovs[3], 0xF800100F, kExportData, kExport, kExportData, kEnd},
         false},
        {"a branch", {kLoad, kWait, kBranchBack, kMovs[0], kMovs[1], kMovs[2], kMovs[3], kExport, kExportData, kEnd},
         false},
    };
    u64 hash = 0x51;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The length is rounded up to whole qwords and the code padded to match: the first body's
        // 9 words become 5 qwords, 12 words with the header.
        std::vector<u32> code{kProgramHeader, static_cast<u32>((c.body.size() + 1) / 2)};
        code.insert(code.end(), c.body.begin(), c.body.end());
        code.resize(2 + 2 * code[1], kEnd);
        // The answer is kept per hash: each program has its own.
        EXPECT_EQ(IsInterlockBlendShader(code, ++hash, 0, 2), c.blendable);
    }
}

// The program cache, the scans and the request persist between Prepare calls of one test, as they
// would between draws. A test that prepares changed code at the same address therefore has to deal
// with the cached record.
struct PrepareFixture : ::testing::Test {
    FakeGuest guest;
    StageServices services;
    ProgramCache cache;
    ScanMap scans;
    StageRequest request;
    u32 userData[16] = {};
    std::vector<std::string> issues;

    void SetUp() override {
        services.read = guest.Reader();
        services.noteIssue = [this](const std::string& s) { issues.push_back(s); };
    }
    // Both register words are 0 and the last flag is false, the same values the key checks below
    // pass to StageKey.
    bool Prepare(u8 stage, u64 address) {
        return PrepareStage(services, cache, scans, stage, address, userData, 0, 0, false, request);
    }
};

// The fetch shader ends at its s_setpc_b64, which counts, so 3 of the 4 mapped words are taken. A
// call through s[15:16] needs a second half beyond the 16 user-data registers; preparation still
// succeeds, but with no fetch code and a fetch hash of 0.
TEST_F(PrepareFixture, FetchShaderFromTheCalledRegisterButNeverRegister15) {
    guest.Map(0x70000, 64);
    guest.Words(0x70000, {kNop, kNop, kSetPc, kEnd});
    struct Case {
        u32 call;
        u32 reg;
        u64 fetchDwords;
    } cases[] = {{kSwapS4, 4, 3}, {kSwapS15, 15, 0}};
    for (const Case& c : cases) {
        // Clears the pointer of the previous case and leaves the high half, in the next register,
        // at zero.
        std::memset(userData, 0, sizeof(userData));
        userData[c.reg] = 0x70000;
        // Each case has its own address, 0x104000 and 0x10F000, because a program already read
        // this frame would be served from the cache.
        const u64 address = 0x100000 + c.reg * 0x1000;
        PutProgram(guest, address, {c.call, kEnd});
        ASSERT_TRUE(Prepare(0, address));
        EXPECT_EQ(request.input.fetchCode.size(), c.fetchDwords) << c.reg;
        EXPECT_EQ(request.fetchHash != 0, c.fetchDwords != 0) << c.reg;
    }
}

// A probed vertex stage records at the program offset a developer names in ZEPH_PROBE_PC (its
// second run sets "1c" at debug level 1); other stages, and unprobed ones, record nowhere.
TEST_F(PrepareFixture, AProbedVertexStageRecordsAtTheDevelopersPc) {
    // The expected value follows the environment, so the same test covers both runs; 0xFFFFFFFF
    // stands for no probe.
    const u32 named = std::getenv("ZEPH_PROBE_PC") != nullptr ? 0x1C : 0xFFFFFFFF;
    const auto renderer = std::make_unique<Renderer::Impl>();
    PutProgram(guest, 0x300000, {kNop, kEnd});
    struct Case {
        u8 stage;
        bool probe;
        u32 pc;
    } cases[] = {{0, true, named}, {0, false, 0xFFFFFFFF}, {1, true, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        // This replaces the whole set of services, so the probe flag has to be set after it.
        services = RendererStageServices(*renderer, guest.Reader());
        services.probe = c.probe;
        ASSERT_TRUE(Prepare(c.stage, 0x300000));
        EXPECT_EQ(request.input.probePc, c.pc) << int{c.stage} << c.probe;
    }
}

// Nothing is mapped, so the first read fails. The request is refused, not filled with an empty
// program, and the note gives the address in plain hex.
TEST_F(PrepareFixture, AnUnreadableProgramIsRefusedAndNoted) {
    EXPECT_FALSE(Prepare(1, 0xABC00));
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0], "program abc00 unreadable");
}

// Changes are found through the page's stored value, not by hashing the code each time. Within a
// frame the record is used without a check; in a later frame it stands as long as the value is
// still 7. Only when the value becomes 8 is the code read again and the key changed. Whoever
// changes code must therefore see to it that the page value changes too.
TEST_F(PrepareFixture, AChangedCodeByteIsReadAgainNextFrameWithANewKey) {
    PutProgram(guest, 0x200000, {kNop, kEnd});
    std::map<u64, u64> pageValues{{0x200000 / 4096, 7}};
    // Pages the test does not list report 0, and looking them up does not add them to the map.
    services.pageValue = [&](u64 page) { return pageValues.count(page) ? pageValues[page] : 0; };
    services.noteRead = [](u64, u64) {};
    ASSERT_TRUE(Prepare(1, 0x200000));
    const u64 first = request.stageKey;

    // The header takes 8 bytes, so this overwrites the first instruction and leaves the length
    // alone.
    guest.Words(0x200008, {0xBF800001}); // s_nop 1
    ASSERT_TRUE(Prepare(1, 0x200000));
    EXPECT_EQ(request.stageKey, first) << "read once per frame";
    services.frameNumber = 1;
    ASSERT_TRUE(Prepare(1, 0x200000));
    EXPECT_EQ(request.stageKey, first) << "the page kept its stored value, so the record stands";

    pageValues[0x200000 / 4096] = 8; // the upload saw the new bytes
    services.frameNumber = 2;
    ASSERT_TRUE(Prepare(1, 0x200000));
    EXPECT_NE(request.stageKey, first);
}

// Each entry holds two hashes of the same bytes, one per implementation, since the code hash
// depends on which one is active. The swapped table has both values in the wrong field: comparing
// against either field would still recognise the program, and the test would fail.
TEST_F(PrepareFixture, CodeRecognitionHoldsForBothPieceHashes) {
    PutProgram(guest, 0x300000, {kNop, kEnd});
    // The 16 bytes begin at the header, so the hash covers the header as well as the two
    // instructions.
    const u8* code = guest.Find(0x300000, 16);
    const Recognition table[] = {{1, Recognition::Code, Zeph::PieceHash::AesHash(code, 16), XXH3_64bits(code, 16),
                                  Tag("motion01"), kMotionShader}};
    const Recognition swapped[] = {{1, Recognition::Code, XXH3_64bits(code, 16), Zeph::PieceHash::AesHash(code, 16),
                                    Tag("motion01"), kMotionShader}};
    for (bool aes : {true, false}) {
        Zeph::PieceHash::Testing::ForceImplementationForTest(aes);
        // The cached record holds a hash from the implementation used before, which would not
        // match after the switch.
        cache = {};
        services.recognitions = table;
        ASSERT_TRUE(Prepare(1, 0x300000));
        EXPECT_EQ(request.recognised, kMotionShader) << aes;
        // A recognised program's tag is mixed into the code hash by XOR, so the same code gets
        // another key when it is recognised.
        EXPECT_EQ(request.stageKey, StageKey(1, request.codeHash ^ Tag("motion01"), 0, 0, false, false)) << aes;
        services.recognitions = swapped;
        // The cache is kept here, so the changed table must count even for a program already read;
        // recognition cannot be stored with the record.
        ASSERT_TRUE(Prepare(1, 0x300000));
        EXPECT_EQ(request.recognised, 0u) << aes;
        EXPECT_EQ(request.stageKey, StageKey(1, request.codeHash, 0, 0, false, false)) << aes;
    }
    // The forced choice is not part of the fixture and would otherwise carry over to the tests
    // that run next.
    Zeph::PieceHash::Testing::ForceImplementationForTest(true);
}

// Both programs carry the same hash and differ only in the bytes in front of it. The last check
// prepares the first program as stage 0: an entry applies to its own stage, even when the footer
// matches.
TEST_F(PrepareFixture, FooterRecognitionNeedsTheSignature) {
    PutProgram(guest, 0x400000, {kNop, kEnd}, kSignature, 0x1B4F84D1CC5F5F9E);
    PutProgram(guest, 0x410000, {kNop, kEnd}, kOtherWord, 0x1B4F84D1CC5F5F9E);
    ASSERT_TRUE(Prepare(1, 0x400000));
    EXPECT_EQ(request.recognised, kDofCompositeShader);
    ASSERT_TRUE(Prepare(1, 0x410000));
    EXPECT_EQ(request.recognised, 0u);
    ASSERT_TRUE(Prepare(0, 0x400000));
    EXPECT_EQ(request.recognised, 0u) << "a pixel-stage recognition";
}

// The probed instruction reaches the vertex stage's translation input only while the draw probe
// instruments it, and a probe at another pc is another stage.
TEST_F(PrepareFixture, TheProbePcReachesAProbedVertexStage) {
    PutProgram(guest, 0x600000, {kNop, kEnd});
    struct Case {
        u8 stage;
        bool probe;
        u32 probePc;
        u32 expected;
    } cases[] = {{0, true, 2, 2},
                 {0, true, 0xFFFFFFFF, 0xFFFFFFFF},
                 {0, false, 2, 0xFFFFFFFF},
                 {1, true, 2, 0xFFFFFFFF}};
    std::map<u32, u64> vertexKeys;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stage " << int(c.stage) << " probe " << c.probe << " pc " << c.probePc);
        services.probe = c.probe;
        services.probePc = c.probePc;
        ASSERT_TRUE(Prepare(c.stage, 0x600000));
        EXPECT_EQ(request.input.probePc, c.expected);
        // Only the probed vertex cases are compared. The unprobed ones would enter their keys
        // under the same pc and overwrite them.
        if (c.stage == 0 && c.probe) {
            vertexKeys[c.probePc] = request.stageKey;
        }
    }
    EXPECT_NE(vertexKeys[2], vertexKeys[0xFFFFFFFF]);
}

// The type sits in the top four bits of word 3 and the sample count's logarithm at bit 16.
// Multisample types 14 and 15 with a single sample fall back to the plain kinds of types 9 and 13,
// so 14 gives 1 with no samples and 6 with two in the field. A type outside the image range, 3
// here, is taken as kind 1.
TEST(SlotSpecs, KindsFromTheImageType) {
    ProgramLoadScan scan;
    scan.slots.resize(1);
    StageRequest request;
    request.scan = &scan;
    struct Case {
        u32 type;
        u32 fragments;
        u8 kind;
    } cases[] = {
        {8, 0, 0}, {9, 0, 1}, {10, 0, 4}, {11, 0, 5}, {12, 0, 2}, {13, 0, 3},
        {14, 0, 1}, {14, 2, 6}, {15, 0, 3}, {15, 1, 7}, {3, 0, 1},
    };
    for (const Case& c : cases) {
        u32 t[8] = {};
        t[3] = c.type << 28 | c.fragments << 16;
        request.slotDescriptors = {t};
        // The specs are rebuilt rather than appended, so the count stays at one over all cases.
        BuildSlotSpecs(request);
        ASSERT_EQ(request.slotSpecs.size(), 1u);
        EXPECT_EQ(request.slotSpecs[0].dim, c.kind) << c.type << "/" << c.fragments;
    }
    // A descriptor that could not be read yields the default spec, and the slot keeps its place in
    // the list.
    request.slotDescriptors = {nullptr};
    BuildSlotSpecs(request);
    EXPECT_EQ(request.slotSpecs[0], Gcn::SlotSpec{});
}

// The identity x, y, z, w, encoded 4, 5, 6, 7, is stored as 0, so ordinary images share one spec.
// Swapping x and z is kept as it is: 6 | 5 << 3 | 4 << 6 | 7 << 9, or 0xF2E.
TEST(SlotSpecs, StorageSelectsAreKeptOnlyWhenNotTheIdentity) {
    ProgramLoadScan scan;
    scan.slots.resize(1);
    scan.slots[0].kind = static_cast<u8>(Gcn::ResourceKind::StorageImage);
    StageRequest request;
    request.scan = &scan;
    u32 t[8] = {};
    t[1] = 10u << 20;                          // 8_8_8_8
    t[3] = 9u << 28 | 4 | 5 << 3 | 6 << 6 | 7 << 9; // 2D, x y z w
    request.slotDescriptors = {t};
    BuildSlotSpecs(request);
    EXPECT_EQ(request.slotSpecs[0].swizzle, 0);
    // The request holds a pointer to `t`, so the edit is seen without setting the descriptor
    // again.
    t[3] = 9u << 28 | 6 | 5 << 3 | 4 << 6 | 7 << 9; // z y x w
    BuildSlotSpecs(request);
    EXPECT_EQ(request.slotSpecs[0].swizzle, 6 | 5 << 3 | 4 << 6 | 7 << 9);
}

// Every case changes one field of a copy and leaves the stage key alone, so the difference has to
// come from the input. A field the translation depends on but the key leaves out would let two
// stages share one module; a new one belongs in this table. The array cases use later elements,
// such as psInputCntl[31], to catch a key that covers just the first.
TEST(StageInputKey, EveryCompiledAgainstFieldCounts) {
    StageRequest base;
    base.input.stage = 1;
    base.stageKey = 0x1234;
    const u64 key = StageInputKey(base.stageKey, base, {});
    struct Case {
        const char* name;
        void (*change)(StageRequest&);
    } cases[] = {
        {"rsrc1", [](StageRequest& r) { r.input.pgmRsrc1 = 1; }},
        {"colour formats", [](StageRequest& r) { r.input.colFormat = 4; }},
        {"input enable", [](StageRequest& r) { r.input.psInputEna = 2; }},
        {"input address", [](StageRequest& r) { r.input.psInputAddr = 2; }},
        {"target class", [](StageRequest& r) { r.input.targetClass[3] = 1; }},
        {"target order", [](StageRequest& r) { r.input.targetSwizzle[0] = 0x1B; }},
        {"input control", [](StageRequest& r) { r.input.psInputCntl[31] = 1; }},
        {"storage out", [](StageRequest& r) { r.input.interlock = 4; }},
        {"no format reads", [](StageRequest& r) { r.input.separateStorage = 1; }},
        {"no float preserve", [](StageRequest& r) { r.input.noFloatPreserve = 1; }},
        {"per sample", [](StageRequest& r) { r.input.sampleRate = 1; }},
    };
    for (const Case& c : cases) {
        StageRequest r = base;
        c.change(r);
        EXPECT_NE(StageInputKey(r.stageKey, r, {}), key) << c.name;
    }
    // The spec is a default one, so it is the number of slots that has to count here, not their
    // contents.
    const Gcn::SlotSpec spec;
    EXPECT_NE(StageInputKey(base.stageKey, base, std::span(&spec, 1)), key) << "a slot";
}

} // namespace
} // namespace Gpu

#include "gpu/cache/recipe.h"

namespace Gpu {
namespace {

// A recipe is made from the input, the code hash, the fetch hash and the specs, without the stage
// key. RecipeStageKey must therefore derive that key again from the parts and arrive at the same
// input key, for each stage and each combination of flags listed.
TEST_F(PrepareFixture, ARecipeOfThePreparedStageRebuildsItsInputKey) {
    PutProgram(guest, 0x500000, {kNop, kEnd});
    struct Case {
        u8 stage;
        bool noFormatReads;
        bool noFloatPreserve;
        bool perSample;
        u32 interlock;
    } cases[] = {{1, false, false, false, 0}, {1, true, false, false, 0}, {2, false, true, false, 0},
                 {0, true, true, false, 0},   {1, false, false, true, 0},  {1, false, false, false, 0x104},
                 {1, true, false, true, 0x108}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "per sample " << c.perSample << ", interlock " << c.interlock);
        services.noStorageReadWithoutFormat = c.noFormatReads;
        services.noFloatPreserve = c.noFloatPreserve;
        ASSERT_TRUE(PrepareStage(services, cache, scans, c.stage, 0x500000, userData, 0x11, 0x22, false, request));
        PixelInterfaceRegisters regs;
        regs.psInputEna = 3;
        regs.psInputAddr = 5;
        regs.colFormat = 0x4;
        regs.colorInfo[0] = 4u << 8 | 10u << 2 | 1u << 11;
        regs.sampleRate = c.perSample;
        const u32 threads[3] = {64, 2, 1};
        // Set after PrepareStage, which fills the request, and before the key is taken, so that
        // key and recipe see the same value.
        request.input.interlock = c.interlock;
        FillPixelInterface(request, regs, threads);
        // The program itself has no slots; this one makes the specs part of the comparison.
        request.slotSpecs.push_back(Gcn::TypedBufferSlotSpec(0x7FFF));
        // This has to come after the last change to the input or the specs. A key taken earlier
        // would describe another stage than the recipe does.
        request.inputKey = StageInputKey(request.stageKey, request, request.slotSpecs);
        const Recipe recipe =
            Recipe::Make(request.input, request.codeHash, request.fetchHash, request.slotSpecs);
        EXPECT_EQ(RecipeStageKey(recipe), request.inputKey) << int(c.stage) << c.noFormatReads << c.noFloatPreserve;
    }
}

} // namespace
} // namespace Gpu
