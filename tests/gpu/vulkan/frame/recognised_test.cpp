// Recognised draws as pure decisions: which rectangle is drawn as a strip, which draw is a
// full-target colour clear and to what colour, and the shadowed light's vertex stage.
#include <bit>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/frame/emission.h"
#include "gpu/vulkan/frame/recognised.h"
#include "gpu/vulkan/renderer/shader_compile.h"

namespace {

// Checks decisions that need no device: each test fills plain structs and arrays with register
// values, targets and shader facts, hands them to a Gpu function and compares the answer. The
// clear and light tests start from a fixture that is accepted as it stands; each case then spoils
// one condition in a fresh fixture, so a refusal can be put down to that condition. Register
// numbers are absolute here, and Set turns them into an index into the right register array.
enum : u32 {
    DB_RENDER_CONTROL = 0xA000,
    CB_TARGET_MASK = 0xA08E,
    DB_STENCILREFMASK = 0xA10C,
    DB_STENCILREFMASK_BF = 0xA10D,
    SPI_PS_INPUT_CNTL_0 = 0xA191,
    SPI_PS_INPUT_ENA = 0xA1B3,
    SPI_PS_INPUT_ADDR = 0xA1B4,
    SPI_SHADER_COL_FORMAT = 0xA1C5,
    CB_BLEND0_CONTROL = 0xA1E0,
    DB_DEPTH_CONTROL = 0xA200,
    DB_ALPHA_TO_MASK = 0xA2DC,
    CB_COLOR0_INFO = 0xA31C,
    VGT_PRIMITIVE_TYPE = 0xC242,
};
// The bit patterns of 1.0f and 0.5f, because constant tables and clear colours are compared as raw
// dwords.
constexpr u32 kOne = 0x3F800000;
constexpr u32 kHalf = 0x3F000000;
constexpr u32 kSide = 64;

// Numbers from 0xC000 up go to uconfig, lower ones to context: CB_COLOR0_INFO, 0xA31C, lands in
// context[0x31C]. The number must be at least 0xA000, since the unsigned subtraction would wrap
// below it.
void Set(Gpu::Registers& r, u32 reg, u32 value) {
    if (reg >= 0xC000) {
        r.uconfig[reg - 0xC000] = value;
    } else {
        r.context[reg - 0xA000] = value;
    }
}

TEST(RecognisedDraws, OnlyOneRectangleOfTheFullScreenProgramIsAStrip) {
    std::vector<u32> program(Gpu::kClearShaderWords.begin(), Gpu::kClearShaderWords.end());
    std::vector<u32> other = program;
    // One flipped bit in one word makes it another program. Only a pointer is passed on, so the
    // two can be told apart by their words alone.
    other[5] ^= 1;
    // Draw bodies of one dword, the vertex count. A rectangle takes three vertices, so six are two
    // rectangles.
    const u32 three[1] = {3}, six[1] = {6};
    struct Case {
        const char* name;
        u32 opcode;
        const u32* body;
        u32 primitive;
        bool builtIn;
        const void* program;
        bool strip;
    } cases[] = {
        {"one rectangle", Gpu::kDrawIndexAuto, three, 0x11, true, program.data(), true},
        {"two rectangles", Gpu::kDrawIndexAuto, six, 0x11, true, program.data(), false},
        {"without the built-in strip program", Gpu::kDrawIndexAuto, three, 0x11, false, program.data(), false},
        {"an unreadable program", Gpu::kDrawIndexAuto, three, 0x11, true, nullptr, false},
        {"another program", Gpu::kDrawIndexAuto, three, 0x11, true, other.data(), false},
        {"a triangle list", Gpu::kDrawIndexAuto, three, 4, true, program.data(), false},
        {"an indexed draw", Gpu::kDrawIndex2, three, 0x11, true, program.data(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Gpu::IsStripRect(c.opcode, c.body, 1, c.primitive, c.builtIn, c.program), c.strip) << c.name;
    }
}

// A full-screen clear of a 64 x 64 RGBA8 target through the constant-colour program.
struct ClearFixture {
    // Sets up a draw that is recognised as a clear. d.colour[0] points at this object's own
    // target, so a fixture has to be used where it was built; a copy would still refer to the
    // original's target.
    ClearFixture() {
        target.width = target.height = target.imageWidth = target.imageHeight = kSide;
        d.colour[0] = &target;
        d.colourCount = 1;
        d.mode = 1;
        d.minWidth = d.minHeight = kSide;
        d.viewport = {0, 0, kSide, kSide, 0, 1};
        d.scissor = {{0, 0}, {kSide, kSide}};
        Set(r, CB_TARGET_MASK, 0xF);
        Set(r, SPI_SHADER_COL_FORMAT, 4);
        Set(r, CB_COLOR0_INFO, 10 << 2); // 8_8_8_8 unorm
        Set(r, CB_BLEND0_CONTROL, 0);
        facts.stripConfirmed = true;
        facts.pixelPresent = true;
        facts.pixelCode = Gpu::kConstantColourProgram;
        table = {kOne, 0, 0, kOne};
        facts.pixelTable = table;
    }
    std::optional<std::array<u32, 4>> Run() {
        // Taken again on each run because a case may have replaced table since construction. A
        // five-dword table can move to new storage, and a view from the constructor would then be
        // stale.
        facts.pixelTable = table;
        return Gpu::RecognisedClear(r, d, facts);
    }
    Gpu::Registers r;
    Gpu::Target target;
    // Attached to nothing at first; the cases hook it up as a second colour target or as the depth
    // target.
    Gpu::Target depth;
    Gpu::DrawTargets d;
    Gpu::ClearFacts facts;
    std::vector<u32> table;
};

TEST(RecognisedDraws, AFullTargetConstantClearClearsInTheAttachmentsOrder) {
    struct Case {
        const char* name;
        u32 swap;
        std::vector<u32> constants;
        bool flipped;
        // The expected clear colour, or nothing when the draw must really be drawn. With swap 1
        // the first and third constants change places, so {1, 0, 0, 1} is expected as {0, 0, 1,
        // 1}.
        std::optional<std::array<u32, 4>> colour;
    } cases[] = {
        {"red, standard order", 0, {kOne, 0, 0, kOne}, false, std::array<u32, 4>{kOne, 0, 0, kOne}},
        {"red on COMP_SWAP 1", 1, {kOne, 0, 0, kOne}, false, std::array<u32, 4>{0, 0, kOne, kOne}},
        {"a flipped viewport", 0, {0, kOne, 0, kOne}, true, std::array<u32, 4>{0, kOne, 0, kOne}},
        {"a half channel", 0, {kOne, kHalf, 0, kOne}, false, std::nullopt},
        {"five constants", 0, {kOne, 0, 0, kOne, 0}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearFixture f;
        // The swap goes in from bit 11, above the format: swap 1 gives 10 << 2 | 1 << 11 = 0x828.
        Set(f.r, CB_COLOR0_INFO, 10 << 2 | c.swap << 11);
        f.table = c.constants;
        if (c.flipped) {
            // Starting at y 64 with height -64 covers the same rows as the plain viewport. The
            // cast has to come before the minus, because kSide is unsigned and negating it would
            // wrap.
            f.d.viewport.y = kSide;
            f.d.viewport.height = -static_cast<float>(kSide);
        }
        EXPECT_EQ(f.Run(), c.colour);
    }
}

TEST(RecognisedDraws, AClearWithAnyConditionUnmetIsDrawn) {
    ClearFixture base;
    // Without this check a fixture refused for some other reason would let every case below pass
    // while testing nothing.
    ASSERT_TRUE(base.Run().has_value());
    struct Case {
        const char* name;
        std::function<void(ClearFixture&)> spoil;
    } cases[] = {
        {"per-draw lines", [](ClearFixture& f) { f.facts.drawLines = true; }},
        {"the strip program not confirmed", [](ClearFixture& f) { f.facts.stripConfirmed = false; }},
        {"no pixel stage", [](ClearFixture& f) { f.facts.pixelPresent = false; }},
        {"mode 0", [](ClearFixture& f) { f.d.mode = 0; }},
        {"a second target", [](ClearFixture& f) { f.d.colour[3] = &f.depth; }},
        {"a target larger than the pass", [](ClearFixture& f) { f.d.minWidth = kSide - 8; }},
        {"a write mask without alpha", [](ClearFixture& f) { Set(f.r, CB_TARGET_MASK, 0x7); }},
        {"32-bit float exports", [](ClearFixture& f) { Set(f.r, SPI_SHADER_COL_FORMAT, 9); }},
        {"a float target", [](ClearFixture& f) { Set(f.r, CB_COLOR0_INFO, 12 << 2 | 7 << 8); }},
        {"blending", [](ClearFixture& f) { Set(f.r, CB_BLEND0_CONTROL, 1u << 30); }},
        {"a depth test the draw needs",
         [](ClearFixture& f) {
             // Attaching depth and marking it needed is enough for a refusal. The fixture at the
             // end of the test does the same but also sets clearAspects, and is accepted.
             f.d.depth = &f.depth;
             f.d.depthNeeded = true;
         }},
        {"alpha to coverage", [](ClearFixture& f) { Set(f.r, DB_ALPHA_TO_MASK, 1); }},
        {"two instances", [](ClearFixture& f) { f.r.numInstances = 2; }},
        {"a predicate", [](ClearFixture& f) { f.r.predicateAddress = 0x1000; }},
        {"a pending predication query", [](ClearFixture& f) { f.r.pendingQuery = 3; }},
        {"an active predication query", [](ClearFixture& f) { f.facts.queryActive = true; }},
        {"an open CPU-region query", [](ClearFixture& f) { f.facts.cpuQueryOpen = true; }},
        {"the boom capture", [](ClearFixture& f) { f.facts.boom = true; }},
        {"a viewport off by one", [](ClearFixture& f) { f.d.viewport.width = kSide - 1; }},
        {"a scissor one pixel smaller", [](ClearFixture& f) { f.d.scissor.extent.height = kSide - 1; }},
        {"another pixel program",
         [](ClearFixture& f) { f.facts.pixelCode = std::span(Gpu::kConstantColourProgram).first(12); }},
        {"constant patches", [](ClearFixture& f) { f.facts.patches = true; }},
        {"a buffer store", [](ClearFixture& f) { f.facts.writesBuffer = true; }},
    };
    for (const Case& c : cases) {
        ClearFixture f;
        c.spoil(f);
        EXPECT_FALSE(f.Run().has_value()) << c.name;
    }
    // A depth target whose clear is still pending does not stop it.
    ClearFixture pending;
    pending.d.depth = &pending.depth;
    pending.d.depthNeeded = true;
    pending.d.clearAspects = VK_IMAGE_ASPECT_DEPTH_BIT;
    EXPECT_TRUE(pending.Run().has_value());
}

// The vertex stage of the shadowed light, with the key the recognition table gives this process.
struct LightVertexFixture {
    LightVertexFixture() {
        // Dwords 0 to 3 and 20 to 23 stay zero; the sixteen row values fill dwords 4 to 19. The -1
        // in rows[14] therefore sits in table[18], the dword that one case changes to -0.5.
        table.assign(24, 0);
        const float rows[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, -1, 1};
        for (u32 i = 0; i < 16; ++i) {
            table[4 + i] = std::bit_cast<u32>(rows[i]);
        }
        // The key depends on the hash implementation this process selected, so it is asked for and
        // not written down. v.table views the vector's storage: a later change to an element of
        // table is seen through v, but resizing table would leave v behind.
        v = {Gpu::LightScissorVertexKey(Zeph::PieceHash::SelectImplementation()), 0x000C00C1, 56, 6, table};
    }
    std::vector<u32> table;
    Gpu::LightScissorVertex v;
};

TEST(RecognisedDraws, TheLightsVertexStageMatchesEveryRowOfItsTable) {
    // Both keys are pinned, whichever implementation this machine selects, since the rest of the
    // test can only see the selected one accepted.
    EXPECT_EQ(Gpu::LightScissorVertexKey(true), 0x49995412929C903Cull);
    EXPECT_EQ(Gpu::LightScissorVertexKey(false), 0x800E8334C445476Aull);
    LightVertexFixture base;
    EXPECT_TRUE(Gpu::IsLightScissorVertex(base.v));
    struct Case {
        const char* name;
        // An empty function marks the one case that must still be accepted.
        std::function<void(LightVertexFixture&)> spoil;
    } cases[] = {
        {"the other implementation's key",
         [](LightVertexFixture& f) {
             // The negation picks the key of the implementation that is not in use, which must not
             // match even though it is a known key.
             f.v.stageKey = Gpu::LightScissorVertexKey(!Zeph::PieceHash::SelectImplementation());
         }},
        {"another PGM_RSRC1", [](LightVertexFixture& f) { f.v.pgmRsrc1 = 0x000C00C0; }},
        {"55 dwords", [](LightVertexFixture& f) { f.v.programDwords = 55; }},
        {"no fetch program", [](LightVertexFixture& f) { f.v.fetchDwords = 0; }},
        {"a table of 19 dwords", [](LightVertexFixture& f) { f.v.table = std::span(f.table).first(19); }},
        {"one table value off", [](LightVertexFixture& f) { f.table[18] = std::bit_cast<u32>(-0.5f); }},
        {"negative zero is zero", nullptr},
    };
    for (const Case& c : cases) {
        LightVertexFixture f;
        if (c.spoil) {
            c.spoil(f);
            EXPECT_FALSE(Gpu::IsLightScissorVertex(f.v)) << c.name;
        } else {
            // 0x80000000 is -0.0f, put where rows[2] left a plain zero. The two are equal as
            // floats but not as bits, so a bitwise comparison of the table would fail here.
            f.table[6] = 0x80000000;
            EXPECT_TRUE(Gpu::IsLightScissorVertex(f.v)) << c.name;
        }
    }
}

} // namespace
