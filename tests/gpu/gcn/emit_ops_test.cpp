// The emitter's constant table and value members, read back from the module they build.
#include <map>

#include <gtest/gtest.h>

#include "translate_fixtures.h"

namespace {

using GcnTest::SpvInst;

// An emitter for a one- or two-instruction compute program, ready for use. The prepared program is
// declared before the emitter, so it is constructed first and destroyed last.
struct Built {
    GcnTest::Prepared prepared;
    std::unique_ptr<Gcn::Emitter> emitter;
    explicit Built(bool writesExec = false)
        : prepared(writesExec ? GcnTest::PrepareProgram(Gcn::Stage::Compute, {"s_mov_b64 exec, s[10:11]", "s_endpgm"})
                              : GcnTest::PrepareProgram(Gcn::Stage::Compute, {"s_endpgm"})) {
        // The analysis has to be filled in before the emitter is constructed from it, and the
        // standard declarations follow before a test reads e.ids.
        prepared.analysis = Gcn::Analyze(prepared.input);
        emitter = std::make_unique<Gcn::Emitter>(prepared.analysis, prepared.input, std::span<const Gcn::SlotSpec>{});
        emitter->DeclareStandard();
    }
    // The module's instructions by result id (constants and types have it as operand 1 or 0).
    std::vector<SpvInst> Module() {
        Gcn::Words words;
        u64 mask = 0;
        // These checks are EXPECTs, so a module that fails validation is still parsed and the
        // test's own checks add their detail.
        EXPECT_TRUE(emitter->BuildModule(words, mask));
        EXPECT_EQ(GcnTest::Validate(words), "");
        return GcnTest::ParseModule(words);
    }
};

// Finds the first constant whose result id is `id`, or null if there is none. Operand 0 is the
// type and operand 1 the result id. The pointer refers into `m`, so `m` must outlive it.
const SpvInst* Declaration(const std::vector<SpvInst>& m, u32 id) {
    for (const SpvInst& i : m) {
        const bool typed = i.op == spv::OpConstant || i.op == spv::OpConstantTrue || i.op == spv::OpConstantFalse;
        if (typed && i.operands.size() >= 2 && i.operands[1] == id) {
            return &i;
        }
    }
    return nullptr;
}

TEST(ConstantTable, OneIdPerTypeAndValue) {
    Built b;
    Gcn::Emitter& e = *b.emitter;
    const u32 u31 = e.ConstantU32(31);
    EXPECT_EQ(e.ConstantU32(31), u31);
    // The same bits in other types are other constants.
    const u32 i31 = e.ConstantI32(31);
    // The argument is a bit pattern, not a number: this is the float with bits 0x0000001F, not
    // 31.0f.
    const u32 f31 = e.ConstantF32Bits(31);
    const u32 w31 = e.ConstantU64(31);
    // The low word equals that of w31 and only the high word differs, so a table keyed on 32 bits
    // would merge the two.
    const u32 high31 = e.ConstantU64(0x8000'0000'0000'001F);
    // The three zeros share all their bits and differ only in type.
    const u32 u0 = e.ConstantU32(0);
    const u32 w0 = e.ConstantU64(0);
    const u32 f0 = e.ConstantF32(0.0f);
    const u32 yes = e.ConstantBool(true);
    const u32 no = e.ConstantBool(false);
    const u32 u1 = e.ConstantU32(1);
    const std::vector<u32> all = {u31, i31, f31, w31, high31, u0, w0, f0, yes, no, u1};
    for (size_t a = 0; a < all.size(); ++a) {
        for (size_t c = a + 1; c < all.size(); ++c) {
            EXPECT_NE(all[a], all[c]) << a << " and " << c;
        }
    }
    // 1.0f has the bits 0x3F800000, so both ways of asking must reach the same table entry.
    EXPECT_EQ(e.ConstantF32(1.0f), e.ConstantF32Bits(0x3F800000));
    EXPECT_EQ(e.ZeroOfClass(0), f0);
    EXPECT_EQ(e.ZeroOfClass(1), u0);
    EXPECT_EQ(e.ZeroOfClass(2), e.ConstantI32(0));

    const std::vector<SpvInst> m = b.Module();
    struct Expect {
        u32 id, op, type;
        std::vector<u32> value;
    };
    // A 64-bit value takes two words, low word first: 0x8000'0000'0000'001F becomes {31,
    // 0x80000000}. Booleans carry their value in the opcode and have no value words.
    const Expect expected[] = {
        {u31, spv::OpConstant, e.ids.uintType, {31}},
        {i31, spv::OpConstant, e.ids.intType, {31}},
        {f31, spv::OpConstant, e.ids.floatType, {31}},
        {w31, spv::OpConstant, e.ids.u64Type, {31, 0}},
        {high31, spv::OpConstant, e.ids.u64Type, {31, 0x80000000}},
        {yes, spv::OpConstantTrue, e.ids.boolType, {}},
        {no, spv::OpConstantFalse, e.ids.boolType, {}},
    };
    for (const Expect& x : expected) {
        SCOPED_TRACE(x.id);
        // Declaration() stops at the first match, so a constant declared twice shows up only in
        // this count.
        int declarations = 0;
        for (const SpvInst& i : m) {
            const bool constant = i.op == spv::OpConstant || i.op == spv::OpConstantTrue || i.op == spv::OpConstantFalse;
            declarations += constant && i.operands.size() >= 2 && i.operands[1] == x.id;
        }
        EXPECT_EQ(declarations, 1);
        const SpvInst* d = Declaration(m, x.id);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->op, x.op);
        EXPECT_EQ(d->operands[0], x.type);
        EXPECT_EQ(std::vector<u32>(d->operands.begin() + 2, d->operands.end()), x.value);
    }
}

// OpReturn ends its block, and SPIR-V allows no instruction between blocks, so the add has to
// bring a label of its own.
TEST(Emitters, AnInstructionAfterAClosedBlockOpensAFreshLabel) {
    Built b;
    Gcn::Emitter& e = *b.emitter;
    const u32 v = e.EmitLoadU32(e.SgprVariable(3));
    e.EmitOp1(spv::OpReturn);
    e.CloseBlock();
    const u32 sum = e.EmitIAdd(v, e.ConstantU32(5));
    const Gcn::Words& body = e.Body();
    // The last instruction is the add; the label right before it is the new block's.
    ASSERT_GE(body.size(), 7u);
    // OpIAdd takes five words (opcode with length, type, result, two operands) and OpLabel two,
    // hence the minimum of seven above and the label at add - 2.
    const size_t add = body.size() - 5;
    EXPECT_EQ(body[add], spv::OpIAdd | 5u << 16);
    EXPECT_EQ(body[add + 2], sum);
    EXPECT_EQ(body[add - 2], spv::OpLabel | 2u << 16);
    // The label takes its id just before the sum does. The constant 5 is an argument, so it has
    // its id before EmitIAdd starts.
    EXPECT_EQ(body[add - 1], sum - 1);
}

TEST(Emitters, ImageTypesAreSharedByKindAndClass) {
    Built b;
    Gcn::Emitter& e = *b.emitter;
    const u32 msUint = e.DeclareImageType(4, 1);
    EXPECT_EQ(e.DeclareImageType(4, 1), msUint);
    EXPECT_NE(e.DeclareImageType(4, 0), msUint);
    EXPECT_NE(e.DeclareImageType(5, 1), msUint);
}

TEST(Emitters, ErrorTextsCarryTheValueAndThePc) {
    EXPECT_EQ(Gcn::FormatError("sop2 {} at {:#x}", 41, 0x1C), "sop2 41 at 0x1c");
    EXPECT_EQ(Gcn::FormatError("smrd {} at {:#x}", 5, 0), "smrd 5 at 0x0");
}

} // namespace

namespace {

// A lane mask is keyed by the lower register of its pair, so writing register r touches the pairs
// based at r - 1 and r. Writing s7 drops 6 and 7; writing s[8:9] drops 7, 8 and 9.
TEST(RegisterAccess, ScalarWritesDropTheLaneMasksOfTheirPairs) {
    struct Case {
        const char* name;
        bool pair;
        u32 code;
        std::vector<u32> dropped;
    };
    const Case cases[] = {
        {"s7", false, 7, {6, 7}},
        {"s[8:9]", true, 8, {7, 8, 9}},
        {"vcc_lo", false, 106, {105, 106}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built b;
        Gcn::Emitter& e = *b.emitter;
        // Every base gets an entry, including neighbours that must survive. The values are
        // arbitrary, as only presence is checked afterwards.
        for (u32 base : {4u, 5u, 6u, 7u, 8u, 9u, 10u, 104u, 105u, 106u}) {
            e.laneMasks[base] = 1000 + base;
        }
        if (c.pair) {
            e.DestinationPair(c.code);
        } else {
            e.DestinationVariable(c.code);
        }
        for (u32 base : {4u, 5u, 6u, 7u, 8u, 9u, 10u, 104u, 105u, 106u}) {
            const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), base) != c.dropped.end();
            EXPECT_EQ(e.laneMasks.contains(base), !dropped) << "pair " << base;
        }
        EXPECT_EQ(e.error, "");
    }
}

TEST(RegisterAccess, DestinationCodes) {
    Built b;
    Gcn::Emitter& e = *b.emitter;
    // Scalar register 105 is an ordinary register; 104 starts no valid pair.
    EXPECT_NE(e.DestinationVariable(105), e.ids.m0);
    EXPECT_EQ(e.DestinationVariable(124), e.ids.m0);
    EXPECT_EQ(e.DestinationPair(126).lo, e.ids.execLo);
    EXPECT_EQ(e.DestinationPair(106).hi, e.ids.vccHi);
    EXPECT_EQ(e.error, "");
    // A bad pair still yields usable variables, m0 for both halves, and the failure is reported
    // through e.error alone.
    const Gcn::Emitter::Pair bad = e.DestinationPair(104);
    EXPECT_EQ(bad.lo, e.ids.m0);
    EXPECT_EQ(bad.hi, e.ids.m0);
    EXPECT_EQ(e.error, "64-bit destination 104");
    e.DestinationVariable(125);
    EXPECT_EQ(e.error, "64-bit destination 104"); // the first text stays
}

// A program that never writes EXEC stores vector results directly; one that does keeps the old
// value in inactive lanes.
TEST(RegisterAccess, VectorWritesAreLaneMaskedOnlyWhereExecChanges) {
    for (bool writesExec : {false, true}) {
        SCOPED_TRACE(writesExec);
        Built b(writesExec);
        ASSERT_EQ(b.prepared.analysis.program->writesExec, writesExec);
        Gcn::Emitter& e = *b.emitter;
        // Cleared in both runs, so that the program's EXEC write is the only difference between
        // them.
        e.execFull = false;
        const u32 value = e.ConstantU32(9);
        e.WriteVgpr(3, value);
        const Gcn::Words& body = e.Body();
        ASSERT_GE(body.size(), 3u);
        // The store is last: its value is the constant itself or a select over LaneActive.
        EXPECT_EQ(body[body.size() - 3], spv::OpStore | 3u << 16);
        EXPECT_EQ(body[body.size() - 2], e.VgprVariable(3));
        // OpStore ends with its pointer and then its value. The last word is the constant's own id
        // exactly when the program leaves EXEC alone.
        EXPECT_EQ(body[body.size() - 1] == value, !writesExec);
        EXPECT_EQ(e.written, std::vector<u32>{e.VgprVariable(3)});
    }
}

} // namespace
