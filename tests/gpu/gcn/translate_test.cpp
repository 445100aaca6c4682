/*
 * Checks the GCN to SPIR-V translation at three levels: single operations of the emitter, the raw
 * module it builds, and the result of EmitSpirv after validation and the optimiser passes. Most
 * tests prepare a program, analyse it, build a module and search the parsed instructions for the
 * pattern they expect. Many checks work by id arithmetic, because the emitter reserves the labels
 * of a construct in one run and gives its standard declarations fixed ids. Input fields that the
 * analysis depends on must be set before Gcn::Analyze, and DeclareStandard must come before
 * BuildModule.
 */
#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "gpu/gcn/emitter.h"
#include "translate_fixtures.h"
#include "words_table.h"

namespace Gcn {
// The builder's sections, for tests of what each operation appends.
struct EmitterAccess {
    // These return references to the live sections, so a test that holds one sees what later
    // operations append without fetching it again.
    static Words& Types(Emitter& e) { return e.spirv.typesAndConstants_; }
    static Words& Preamble(Emitter& e) { return e.spirv.preamble_; }
    static Words& Body(Emitter& e) { return e.spirv.body_; }
    static Words& Annotations(Emitter& e) { return e.spirv.annotations_; }
    // The bound is one above the highest id in use, which makes it the next id to be handed out.
    // Reading it allocates nothing.
    static u32 NextId(const Emitter& e) { return e.spirv.Bound(); }
};
} // namespace Gcn

namespace {

using Gcn::EmitterAccess;
using Gcn::Words;
using GcnTest::Fixture;
using GcnTest::ParseModule;
using GcnTest::Shape;
using GcnTest::SpvInst;

// The module BuildModule makes, before any optimiser pass.
struct Raw {
    bool ok = false;
    Words words;
    u64 exportMask = 0;
    std::string error;
};

Raw BuildRaw(const GcnTest::Prepared& p) {
    Raw r;
    Gcn::Emitter e(p.analysis, p.input, {});
    // The standard types, constants and register variables take the first ids, so they must be
    // declared before the program's own code asks for any.
    e.DeclareStandard();
    r.ok = e.BuildModule(r.words, r.exportMask);
    // The emitter dies with this function, so its error text is copied out for the assertion
    // messages.
    r.error = e.error;
    return r;
}

std::vector<SpvInst> Find(const std::vector<SpvInst>& m, u32 op) {
    std::vector<SpvInst> out;
    // Matches are copied in module order, so the result outlives a temporary module and index 0 is
    // the first one emitted.
    std::copy_if(m.begin(), m.end(), std::back_inserter(out), [&](const SpvInst& i) { return i.op == op; });
    return out;
}

// The instruction right after the first one with opcode `op` whose operand 0 is `first`.
const SpvInst* After(const std::vector<SpvInst>& m, u32 op, u32 first) {
    // Stopping one short of the end means a match on the last instruction has no successor and
    // gives null. The pointer returned is into m and lives only as long as m does.
    for (size_t i = 0; i + 1 < m.size(); ++i) {
        if (m[i].op == op && !m[i].operands.empty() && m[i].operands[0] == first) {
            return &m[i + 1];
        }
    }
    return nullptr;
}

// The terminator of the block labelled `label`.
const SpvInst* Terminator(const std::vector<SpvInst>& m, u32 label) {
    bool in = false;
    for (const SpvInst& i : m) {
        if (i.op == spv::OpLabel) {
            in = i.operands[0] == label;
            // A new label also ends the block before it, so a block whose terminator is not in the
            // list below, such as OpUnreachable, gives null and not the terminator of the next
            // block.
            continue;
        }
        if (in && (i.op == spv::OpBranch || i.op == spv::OpBranchConditional || i.op == spv::OpSwitch ||
                   i.op == spv::OpReturn || i.op == spv::OpTerminateInvocation)) {
            return &i;
        }
    }
    return nullptr;
}

size_t LabelPosition(const std::vector<SpvInst>& m, u32 label) {
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i].op == spv::OpLabel && m[i].operands[0] == label) {
            return i;
        }
    }
    // A missing label sorts behind every present one, so the checks that need it to come earlier
    // fail.
    return m.size();
}

// Where each fixture's merge and continue blocks must be.
void CheckShape(Shape shape, const std::vector<SpvInst>& m) {
    const auto selections = Find(m, spv::OpSelectionMerge);
    const auto loops = Find(m, spv::OpLoopMerge);
    switch (shape) {
    case Shape::Straight:
    case Shape::Compute:
        EXPECT_TRUE(selections.empty());
        EXPECT_TRUE(loops.empty());
        // Without branches the whole program must stay in a single block.
        EXPECT_EQ(Find(m, spv::OpLabel).size(), 1u);
        break;
    case Shape::If: {
        ASSERT_EQ(selections.size(), 1u);
        EXPECT_TRUE(loops.empty());
        const u32 merge = selections[0].operands[0];
        // SPIR-V wants the merge instruction directly before the branch it describes, so the next
        // instruction has to be the conditional branch.
        const SpvInst* branch = After(m, spv::OpSelectionMerge, merge);
        ASSERT_NE(branch, nullptr);
        ASSERT_EQ(branch->op, spv::OpBranchConditional);
        // EmitIf reserves the merge label first and the then label right after it. Operand 0 is
        // the condition, operand 1 the true target and operand 2 the false one, so s_cbranch_vccz
        // appears inverted: true means the branch is not taken.
        EXPECT_EQ(branch->operands[1], merge + 1); // then: the fall-through v_mov_b32
        EXPECT_EQ(branch->operands[2], merge);     // taken: straight to the merge
        const SpvInst* thenEnd = Terminator(m, merge + 1);
        ASSERT_NE(thenEnd, nullptr);
        EXPECT_EQ(thenEnd->op, spv::OpBranch);
        EXPECT_EQ(thenEnd->operands[0], merge);
        // Label order is checked apart from the edges, since a block must appear after the block
        // that dominates it and the merge is meant to close the construct.
        EXPECT_LT(LabelPosition(m, merge + 1), LabelPosition(m, merge));
        break;
    }
    case Shape::IfElse: {
        ASSERT_EQ(selections.size(), 1u);
        const u32 merge = selections[0].operands[0];
        const SpvInst* branch = After(m, spv::OpSelectionMerge, merge);
        ASSERT_NE(branch, nullptr);
        ASSERT_EQ(branch->op, spv::OpBranchConditional);
        EXPECT_EQ(branch->operands[1], merge + 1);
        // With an else, a third label is reserved at merge + 2 and the false edge goes there
        // instead of to the merge.
        EXPECT_EQ(branch->operands[2], merge + 2);
        for (u32 arm : {merge + 1, merge + 2}) {
            const SpvInst* end = Terminator(m, arm);
            ASSERT_NE(end, nullptr);
            EXPECT_EQ(end->op, spv::OpBranch);
            EXPECT_EQ(end->operands[0], merge);
        }
        EXPECT_LT(LabelPosition(m, merge + 1), LabelPosition(m, merge + 2));
        EXPECT_LT(LabelPosition(m, merge + 2), LabelPosition(m, merge));
        break;
    }
    case Shape::LoopBreak: {
        ASSERT_EQ(loops.size(), 1u);
        const u32 loopMergeLabel = loops[0].operands[0];
        // A loop reserves four labels in a row: header h, merge h + 1, continue h + 2 and body h +
        // 3. The merge is operand 0 of OpLoopMerge, so one step back gives the header.
        const u32 h = loopMergeLabel - 1;
        EXPECT_EQ(loops[0].operands[1], h + 2);
        // The header holds only the merge and a branch into the body.
        const SpvInst* header = Terminator(m, h);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->op, spv::OpBranch);
        EXPECT_EQ(header->operands[0], h + 3);
        EXPECT_EQ(After(m, spv::OpLabel, h)->op, spv::OpLoopMerge);
        // The back edge is an s_branch: its always-true condition goes back to the header.
        const SpvInst* latch = Terminator(m, h + 2);
        ASSERT_NE(latch, nullptr);
        ASSERT_EQ(latch->op, spv::OpBranchConditional);
        EXPECT_EQ(latch->operands[1], h);
        // The false edge to the merge is never taken at run time, but it gives the merge block a
        // predecessor in the graph even when the body has no break.
        EXPECT_EQ(latch->operands[2], h + 1);
        // The break is an if whose then-block branches to the loop's merge.
        ASSERT_EQ(selections.size(), 1u);
        const u32 ifMerge = selections[0].operands[0];
        // The then label follows the if's merge label, as in the plain if. Its branch leaves the
        // loop, so it must name the loop's merge and not the if's.
        const SpvInst* breakBranch = Terminator(m, ifMerge + 1);
        ASSERT_NE(breakBranch, nullptr);
        EXPECT_EQ(breakBranch->op, spv::OpBranch);
        EXPECT_EQ(breakBranch->operands[0], loopMergeLabel);
        break;
    }
    case Shape::Dispatch: {
        ASSERT_EQ(loops.size(), 1u);
        const auto switches = Find(m, spv::OpSwitch);
        ASSERT_EQ(switches.size(), 1u);
        // Cases: pc 0 and the branch targets 0, 5 (pc 0 once): selector, default, two pairs.
        ASSERT_EQ(switches[0].operands.size(), 2u + 2u * 2u);
        // After the selector and default come pairs of literal and label, which puts the case
        // values at operands 2 and 4.
        EXPECT_EQ(switches[0].operands[2], 0u);
        EXPECT_EQ(switches[0].operands[4], 5u);
        const u32 s = loops[0].operands[0] - 3; // header; merge S+3, continue S+2
        EXPECT_EQ(loops[0].operands[1], s + 2);
        // The dispatch loop numbers its labels from the header s: continue s + 2, merge s + 3,
        // default case s + 4 and switch merge s + 5.
        EXPECT_EQ(switches[0].operands[1], s + 4);
        ASSERT_EQ(selections.size(), 3u); // the dispatch switch and one if per branch
        // Selections are in module order and the switch comes before the blocks it selects, so its
        // merge is entry 0 and the two branches' ifs follow.
        EXPECT_EQ(selections[0].operands[0], s + 5);
        const SpvInst* latch = Terminator(m, s + 5);
        ASSERT_NE(latch, nullptr);
        ASSERT_EQ(latch->op, spv::OpBranchConditional);
        // The sense is opposite to a normal loop's latch: true leaves through the merge at s + 3,
        // false goes to the continue at s + 2 for another dispatch.
        EXPECT_EQ(latch->operands[1], s + 3);
        EXPECT_EQ(latch->operands[2], s + 2);
        break;
    }
    case Shape::RectList:
        EXPECT_EQ(Find(m, spv::OpFunction).size(), 2u);
        // SPIR-V allows neither recursion nor a call to an entry point, so with two functions all
        // three calls go from the entry point to the other one: the body is emitted once and run
        // three times.
        EXPECT_EQ(Find(m, spv::OpFunctionCall).size(), 3u);
        EXPECT_TRUE(loops.empty());
        break;
    case Shape::Interlock1:
    case Shape::Interlock4: {
        const size_t n = shape == Shape::Interlock1 ? 1 : 4;
        // There is one critical section per invocation, however many samples it handles.
        EXPECT_EQ(Find(m, spv::OpBeginInvocationInterlockEXT).size(), 1u);
        EXPECT_EQ(Find(m, spv::OpEndInvocationInterlockEXT).size(), 1u);
        const auto reads = Find(m, spv::OpImageRead);
        const auto writes = Find(m, spv::OpImageWrite);
        ASSERT_EQ(reads.size(), n);
        ASSERT_EQ(writes.size(), n);
        for (size_t s = 0; s < n; ++s) {
            // Multisampled targets read and write each covered sample with the Sample operand.
            EXPECT_EQ(reads[s].operands.size(), n == 1 ? 4u : 6u);
            // A write has image, coordinate and texel, 3 operands; the Sample operand adds a mask
            // word and the sample id, making 5. A read has a result type and id in place of the
            // texel, so 4 becomes 6.
            EXPECT_EQ(writes[s].operands.size(), n == 1 ? 3u : 5u);
        }
        EXPECT_EQ(selections.size(), n); // one coverage test per sample
        // The single-sampled fixture blends with MIN, the four-sample one with MAX (bit 8).
        size_t mins = 0, maxes = 0;
        for (const SpvInst& i : Find(m, spv::OpExtInst)) {
            // The operands are result type, result id, instruction set and then the instruction
            // number, hence index 3. Each comparison adds 0 or 1.
            mins += i.operands[3] == 37; // GLSL.std.450 FMin
            maxes += i.operands[3] == 40; // FMax
        }
        EXPECT_EQ(mins, n == 1 ? 1u : 0u);
        EXPECT_EQ(maxes, n == 1 ? 0u : 4u);
        break;
    }
    }
}

TEST(Translate, EveryFixtureBuildsValidatesAndOptimises) {
    for (const Fixture& fixture : GcnTest::TranslateFixtures()) {
        SCOPED_TRACE(fixture.name);
        const GcnTest::Prepared p = GcnTest::Prepare(fixture);
        // EmitSpirv refuses a program whose analysis failed, so stopping here reports the real
        // cause first.
        ASSERT_EQ(p.analysis.error, "");
        const Raw raw = BuildRaw(p);
        ASSERT_TRUE(raw.ok) << raw.error;
        // The raw module is validated on its own, which separates a fault of the builder from one
        // brought in by the passes below.
        EXPECT_EQ(GcnTest::Validate(raw.words), "");
        // Only the raw module is checked for shape: the passes may merge blocks and renumber ids,
        // and the label arithmetic in CheckShape would no longer hold.
        CheckShape(fixture.shape, ParseModule(raw.words));
        for (bool performance : {false, true}) {
            SCOPED_TRACE(performance ? "performance passes" : "run-time passes");
            Words words;
            // Starts at a value no fixture produces, so the comparison with the raw build's mask
            // also proves that EmitSpirv wrote it.
            u64 mask = 99;
            std::string error;
            ASSERT_TRUE(Gcn::EmitSpirv(p.analysis, p.input, {}, words, mask, error, performance)) << error;
            EXPECT_EQ(error, "");
            EXPECT_EQ(GcnTest::Validate(words), "");
            EXPECT_EQ(words[0], 0x07230203u);
            EXPECT_EQ(mask, raw.exportMask);
        }
    }
}

} // namespace

namespace {

// An emitter over a one-instruction program, for the builder's own operations.
struct Bench {
    explicit Bench(Gcn::Stage stage = Gcn::Stage::Vertex)
        : prepared(GcnTest::PrepareProgram(stage, {"s_endpgm"})) {
        // The analysis runs on the member, already in its final place, and not on the temporary
        // that PrepareProgram returned.
        prepared.analysis = Gcn::Analyze(prepared.input);
        // The slot list is empty, as the bench program uses no resources.
        emitter = std::make_unique<Gcn::Emitter>(prepared.analysis, prepared.input, std::span<const Gcn::SlotSpec>{});
        emitter->DeclareStandard();
    }
    // Declared before the emitter, so it is constructed first and destroyed last; the emitter is
    // built from its input and analysis.
    GcnTest::Prepared prepared;
    std::unique_ptr<Gcn::Emitter> emitter;
};

TEST(SpirvBuilder, FreshEmitterHasTheFixedIds) {
    Bench b;
    const Gcn::StandardIds& ids = b.emitter->ids;
    EXPECT_EQ(b.emitter->importId, 1u);
    const u32 types[] = {ids.voidType, ids.boolType, ids.uintType, ids.intType, ids.floatType, ids.u64Type,
                         ids.i64Type, ids.vec2, ids.vec3, ids.vec4, ids.uvec2, ids.uvec4, ids.ivec2, ids.ivec3,
                         ids.ivec4, ids.bvec2, ids.ptrFunctionUint, ids.ptrFunctionBool};
    // The 18 types run from id 2 to id 19 without a gap, so the order of this array is the order
    // of declaration. Adding a standard type shifts every id checked below it.
    for (u32 i = 0; i < std::size(types); ++i) {
        EXPECT_EQ(types[i], 2 + i) << "type " << i;
    }
    // This only finds the constant already declared. If DeclareStandard had not made it, the call
    // would allocate a new id at the end and the comparison would fail.
    EXPECT_EQ(b.emitter->ConstU(0), 20u);
    const u32 vars[] = {ids.vccLo, ids.vccHi, ids.execLo, ids.execHi, ids.m0};
    for (u32 i = 0; i < std::size(vars); ++i) {
        EXPECT_EQ(vars[i], 21 + i);
    }
    EXPECT_EQ(b.emitter->ConstBool(false), 26u);
    EXPECT_EQ(ids.scc, 27u);
    // ExecRestoredFromAFullCopyIsKnownFull has no emitter to ask and writes this id and the next
    // as the literals 28 and 29, so the two tests must change together.
    EXPECT_EQ(b.emitter->ConstBool(true), 28u);
    EXPECT_EQ(ids.active, 29u);
    EXPECT_EQ(ids.ptrInputUint, 30u);
    // Still 31, one past the last standard id, which also shows that the constant lookups above
    // allocated nothing.
    EXPECT_EQ(EmitterAccess::NextId(*b.emitter), 31u);
}

TEST(SpirvBuilder, TypesAndConstantsAreDeclaredOnce) {
    Bench b;
    Gcn::Emitter& e = *b.emitter;
    Words& types = EmitterAccess::Types(e);
    const size_t before = types.size();
    const u32 uvec4 = e.DeclareType(spv::OpTypeVector, {e.ids.uintType, 4});
    EXPECT_EQ(uvec4, e.ids.uvec4);
    // Asking for a type that exists must append no words: SPIR-V forbids two declarations of the
    // same non-aggregate type.
    EXPECT_EQ(types.size(), before);
    const u32 uvec3 = e.DeclareType(spv::OpTypeVector, {e.ids.uintType, 3});
    EXPECT_NE(uvec3, uvec4);
    // OpTypeVector is four words: the opcode word, the result id, the component type and the
    // count.
    EXPECT_EQ(types.size(), before + 4);

    // Constants are matched by type as well as value, so the unsigned and signed zeros need
    // separate ids.
    EXPECT_NE(e.ConstU(0), e.ConstI(0));
    EXPECT_EQ(e.ConstU(7), e.ConstU(7));
    // A 64-bit constant carries both words, low first; false carries none.
    size_t at = types.size();
    e.FindOrAddConstant(e.ids.u64Type, 0x1122334455667788);
    // Five words: the opcode word, the type, the id and two literal words. A 32-bit constant would
    // take four.
    ASSERT_EQ(types.size(), at + 5);
    EXPECT_EQ(types[at], spv::OpConstant | 5u << 16);
    EXPECT_EQ(types[at + 3], 0x55667788u);
    EXPECT_EQ(types[at + 4], 0x11223344u);
}

TEST(SpirvBuilder, BlocksOpenOnDemandAndIfReservesItsLabels) {
    Bench b;
    Gcn::Emitter& e = *b.emitter;
    Words& body = EmitterAccess::Body(e);
    const u32 v = e.VgprVariable(0);
    e.EmitStore(v, e.ConstU(1));
    e.EmitStore(v, e.ConstU(2));
    // The label being word 0 also shows that declaring the VGPR variable put nothing into the
    // body. OpLabel is two words long, hence the 2 in the upper half.
    EXPECT_EQ(body[0], spv::OpLabel | 2u << 16); // one fresh label for both stores
    EXPECT_EQ(std::count(body.begin(), body.end(), spv::OpLabel | 2u << 16), 1);
    const u32 cond = e.ConstBool(true);
    // Read after the condition is fetched, so that an id taken for the constant could not be
    // mistaken for one of the labels.
    const u32 first = EmitterAccess::NextId(e);
    const auto plain = e.EmitIf(cond, false);
    EXPECT_EQ(plain.merge, first);
    // Without an else the false edge goes straight to the merge, so elseLabel is the merge itself
    // and only two ids are reserved, the merge and the then label.
    EXPECT_EQ(plain.elseLabel, first);
    EXPECT_EQ(EmitterAccess::NextId(e), first + 2);
    // EmitIf leaves the then block open, so whatever is emitted next lands inside it until
    // CloseIf.
    EXPECT_TRUE(e.BlockOpen());
    e.CloseIf(plain);
    const auto withElse = e.EmitIf(cond, true);
    // The three labels are merge, then and else in that order, the layout that CheckShape relies
    // on.
    EXPECT_EQ(withElse.elseLabel, withElse.merge + 2);
    EXPECT_EQ(EmitterAccess::NextId(e), withElse.merge + 3);
    // The else block is not opened by EmitIf.
    EXPECT_EQ(std::count(body.begin(), body.end(), withElse.elseLabel), 1); // only in the branch
}

TEST(SpirvBuilder, UniformDwordsLoadEachVectorOnce) {
    for (Gcn::Stage stage : {Gcn::Stage::Vertex, Gcn::Stage::Pixel, Gcn::Stage::Compute}) {
        Bench b(stage);
        Gcn::Emitter& e = *b.emitter;
        // Dword 5 lies in vector 5 / 4 = 1 at component 5 % 4 = 1, and dword 6 in the same vector
        // at component 2, so the two can share one load.
        const u32 d5 = e.UniformDword(5);
        const u32 d6 = e.UniformDword(6);
        // A repeated request must give the id of the earlier extract; the counts below fail if it
        // emitted another.
        EXPECT_EQ(e.UniformDword(5), d5);
        const auto pre = ParseModule([&] {
            // Five zero words stand in for the module header that ParseModule skips.
            Words w(5, 0);
            const Words& p = EmitterAccess::Preamble(e);
            w.insert(w.end(), p.begin(), p.end());
            return w;
        }());
        // One load of the table's start from the push constants, one of the uvec4.
        const auto loads = Find(pre, spv::OpLoad);
        ASSERT_EQ(loads.size(), 2u);
        const auto extracts = Find(pre, spv::OpCompositeExtract);
        // Two extracts for three requests. Their operands are type, id, composite and component
        // index.
        ASSERT_EQ(extracts.size(), 2u);
        EXPECT_EQ(extracts[0].operands[1], d5);
        EXPECT_EQ(extracts[0].operands[3], 1u);
        EXPECT_EQ(extracts[1].operands[1], d6);
        EXPECT_EQ(extracts[1].operands[3], 2u);
        const auto chain = Find(pre, spv::OpAccessChain);
        ASSERT_EQ(chain.size(), 2u);
        // The stage's table index: push-constant member 2, element 1 for pixel shaders.
        EXPECT_EQ(chain[0].operands[3], e.ConstI(2));
        EXPECT_EQ(chain[0].operands[4], e.ConstU(stage == Gcn::Stage::Pixel ? 1 : 0));
        // Follows the data: the pointer that the first load reads is the result of the first
        // access chain.
        EXPECT_EQ(loads[0].operands[2], chain[0].operands[1]);
        // uvec4 number 1 past the table's start.
        const auto adds = Find(pre, spv::OpIAdd);
        ASSERT_EQ(adds.size(), 1u);
        EXPECT_EQ(adds[0].operands[2], loads[0].operands[1]);
        // The constant added is the vector number, 5 / 4 = 1.
        EXPECT_EQ(adds[0].operands[3], e.ConstU(1));
        // The sum becomes the index of the second chain, so the vector is addressed relative to
        // the start loaded at run time.
        EXPECT_EQ(chain[1].operands[4], adds[0].operands[1]);
        // Dword 4095 is component 3 of vector 1023. Its extract is the last thing appended, and
        // the component index is the last word of that instruction.
        e.UniformDword(1023 * 4 + 3);
        const Words& pw = EmitterAccess::Preamble(e);
        EXPECT_EQ(pw[pw.size() - 1], 3u);
        // Set 1, binding 1 for pixel shaders, binding 0 otherwise.
        Words ann(5, 0);
        ann.insert(ann.end(), EmitterAccess::Annotations(e).begin(), EmitterAccess::Annotations(e).end());
        // 99 is not an expected value for either, so a missing decoration fails the checks after
        // the loop.
        u32 binding = 99, set = 99;
        for (const SpvInst& i : ParseModule(ann)) {
            if (i.op == spv::OpDecorate && i.operands[1] == spv::DecorationBinding) {
                binding = i.operands[2];
            }
            if (i.op == spv::OpDecorate && i.operands[1] == spv::DecorationDescriptorSet) {
                set = i.operands[2];
            }
        }
        EXPECT_EQ(set, 1u);
        EXPECT_EQ(binding, stage == Gcn::Stage::Pixel ? 1u : 0u);
    }
}

// Vulkan requires Flat on integer inputs of a fragment shader. The rows after the first change one
// condition at a time: the integer flag, the storage class, then the stage.
TEST(SpirvBuilder, FlatOnlyOnIntegerPixelInputs) {
    struct Case {
        Gcn::Stage stage;
        u32 storage;
        bool integer;
        bool flat;
    };
    const Case cases[] = {
        {Gcn::Stage::Pixel, spv::StorageClassInput, true, true},
        {Gcn::Stage::Pixel, spv::StorageClassInput, false, false},
        {Gcn::Stage::Pixel, spv::StorageClassOutput, true, false},
        {Gcn::Stage::Vertex, spv::StorageClassInput, true, false},
    };
    for (const Case& c : cases) {
        Bench b(c.stage);
        Gcn::Emitter& e = *b.emitter;
        // The type and built-in are the same in all rows, so only the last argument tells the
        // emitter whether the input counts as an integer. The module is never finished, so an odd
        // pairing of stage and built-in does no harm here.
        const u32 var = e.DeclareBuiltIn(c.storage, e.ids.uintType, spv::BuiltInSampleId, c.integer);
        Words ann(5, 0);
        ann.insert(ann.end(), EmitterAccess::Annotations(e).begin(), EmitterAccess::Annotations(e).end());
        bool flat = false;
        for (const SpvInst& i : ParseModule(ann)) {
            // The opcode is tested first, so the operands are read only when the instruction
            // really is a decoration.
            flat |= i.op == spv::OpDecorate && i.operands[0] == var && i.operands[1] == spv::DecorationFlat;
        }
        EXPECT_EQ(flat, c.flat);
    }
    Bench b;
    std::map<u32, u32> map;
    // A second request for the same location must return the variable already in the map; two
    // variables at one location would clash in the interface.
    EXPECT_EQ(b.emitter->LocationVariable(map, 3, b.emitter->ids.vec4),
              b.emitter->LocationVariable(map, 3, b.emitter->ids.vec4));
}

TEST(Translate, ModuleHeaderAndEntryPoint) {
    const GcnTest::Prepared p = GcnTest::Prepare(GcnTest::TranslateFixtures()[0]);
    const Raw raw = BuildRaw(p);
    ASSERT_TRUE(raw.ok);
    EXPECT_EQ(raw.words[0], 0x07230203u);
    // Word 1 is the version, major in bits 23:16 and minor in bits 15:8, so this is SPIR-V 1.6.
    EXPECT_EQ(raw.words[1], 0x00010600u);
    EXPECT_EQ(raw.words[2], 0u);
    EXPECT_EQ(raw.words[4], 0u);
    const auto m = ParseModule(raw.words);
    u32 maxId = 0;
    for (const SpvInst& i : m) {
        if (i.op == spv::OpLabel || i.op == spv::OpVariable || i.op == spv::OpLoad) {
            // A label has no result type, so its id is operand 0; variables and loads have the
            // type first and the id second.
            maxId = std::max(maxId, i.op == spv::OpLabel ? i.operands[0] : i.operands[1]);
        }
    }
    // Word 3 is the bound, which must be greater than any id used. These three kinds of
    // instruction are a sample that needs no table of operand layouts.
    EXPECT_GT(raw.words[3], maxId);
    const auto memory = Find(m, spv::OpMemoryModel);
    ASSERT_EQ(memory.size(), 1u);
    EXPECT_EQ(memory[0].operands[0], u32{spv::AddressingModelPhysicalStorageBuffer64});
    const auto entry = Find(m, spv::OpEntryPoint);
    ASSERT_EQ(entry.size(), 1u);
    EXPECT_EQ(entry[0].operands[0], u32{spv::ExecutionModelVertex});
    // The main function is among the last ids; its id is the entry point's.
    const auto functions = Find(m, spv::OpFunction);
    ASSERT_EQ(functions.size(), 1u);
    // Operand 1 is the function id in OpEntryPoint and the result id in OpFunction, so the entry
    // point names the one function there is.
    EXPECT_EQ(functions[0].operands[1], entry[0].operands[1]);
    // Every global variable is in the interface.
    const std::vector<u32> iface(entry[0].operands.begin() + 4, entry[0].operands.end());
    for (const SpvInst& v : Find(m, spv::OpVariable)) {
        // The interface list starts at operand 4, after the model, the function id and two words
        // of name. From SPIR-V 1.4 it has to hold the module-scope variables of all storage
        // classes, not just inputs and outputs; function-local ones stay out.
        if (v.operands[2] != spv::StorageClassFunction) {
            EXPECT_NE(std::find(iface.begin(), iface.end(), v.operands[1]), iface.end());
        }
    }
}

TEST(Translate, VertexExportMaskHasABitPerParameter) {
    GcnTest::Prepared p = GcnTest::PrepareProgram(
        Gcn::Stage::Vertex,
        {"exp param0 v0, v1, v1, v1", "exp param3 v0, v0, v0, v0", "exp param31 v0, v0, v0, v0",
         "exp pos0 v0, v0, v0, v0 done", "s_endpgm"});
    // PrepareProgram does not analyse, so a test that builds from it has to do so once the input
    // is complete.
    p.analysis = Gcn::Analyze(p.input);
    Words words;
    u64 mask = 0;
    std::string error;
    ASSERT_TRUE(Gcn::EmitSpirv(p.analysis, p.input, {}, words, mask, error, false)) << error;
    // Bits 0, 3 and 31 for param0, param3 and param31: 1 + 8 + 0x80000000. The position export
    // adds no bit.
    EXPECT_EQ(mask, 0x80000009u);
    // A pixel shader's mask stays 0.
    const GcnTest::Prepared px = GcnTest::Prepare(GcnTest::TranslateFixtures()[6]);
    ASSERT_TRUE(Gcn::EmitSpirv(px.analysis, px.input, {}, words, mask, error, false)) << error;
    // The variable still held the vertex shader's mask, so zero means that the call reset it.
    EXPECT_EQ(mask, 0u);
}

TEST(Translate, ErrorsLeaveTheWordsAlone) {
    struct Case {
        const char* name;
        // Each setup starts from a valid, analysed program and breaks one thing. One that replaces
        // the code must point input.code at the new words and analyse again, because the old view
        // and analysis describe the old program.
        std::function<void(GcnTest::Prepared&)> setup;
        std::string error;
        // Tells early failures from late ones: without a usable analysis the call returns before
        // touching the mask, while a failure during the build has already set it to zero.
        bool maskCleared;
    };
    const Case cases[] = {
        {"no program", [](GcnTest::Prepared& p) { p.analysis.program.reset(); }, "no program", false},
        {"analysis error",
         [](GcnTest::Prepared& p) {
             p.code = GcnTest::Assemble({"v_mov_b32 v1, 1.0"});
             p.input.code = p.code;
             p.analysis = Gcn::Analyze(p.input);
         },
         "program without s_endpgm", false},
        {"interlock without colour",
         [](GcnTest::Prepared& p) {
             p.code = GcnTest::Assemble({"exp mrtz v2, off, off, off done vm", "s_endpgm"});
             p.input.code = p.code;
             p.input.stage = static_cast<u8>(Gcn::Stage::Pixel);
             p.input.interlock = 1;
             p.analysis = Gcn::Analyze(p.input);
         },
         "interlock shader has no color export", true},
        // Opcodes without a translation yet report their encoding, opcode and pc.
        {"scalar alu",
         [](GcnTest::Prepared& p) {
             p.code = GcnTest::Assemble({"v_mov_b32 v1, 1.0", "s_setpc_b64 s[0:1]", "s_endpgm"});
             p.input.code = p.code;
             p.analysis = Gcn::Analyze(p.input);
         },
         "sop1 32 at 0x1", true},
        {"vector alu",
         [](GcnTest::Prepared& p) {
             p.code = GcnTest::Assemble({"v_cvt_f64_f32 v[0:1], v1", "s_endpgm"});
             p.input.code = p.code;
             p.analysis = Gcn::Analyze(p.input);
         },
         "valu 400 at 0x0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GcnTest::Prepared p = GcnTest::PrepareProgram(Gcn::Stage::Vertex, {"s_endpgm"});
        p.analysis = Gcn::Analyze(p.input);
        c.setup(p);
        // Recognisable contents show that a failed call leaves the caller's previous module as it
        // was.
        Words words = {1, 2, 3};
        u64 mask = 77;
        std::string error;
        EXPECT_FALSE(Gcn::EmitSpirv(p.analysis, p.input, {}, words, mask, error, false));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(words, (Words{1, 2, 3}));
        EXPECT_EQ(mask, c.maskCleared ? 0u : 77u);
    }
}

// The value stored into the per-lane active flag, or 0 when nothing is stored there.
std::vector<u32> ActiveStores(const std::vector<SpvInst>& m, u32 activeVar) {
    std::vector<u32> out;
    for (const SpvInst& i : m) {
        if (i.op == spv::OpStore && i.operands[0] == activeVar) {
            out.push_back(i.operands[1]);
        }
    }
    return out;
}

TEST(Translate, ExecRestoredFromAFullCopyIsKnownFull) {
    // s[10:11] copies a full EXEC; restoring it makes EXEC known full again outside loops.
    GcnTest::Prepared p = GcnTest::PrepareProgram(
        Gcn::Stage::Vertex, {"s_mov_b64 s[10:11], exec", "s_mov_b32 exec_lo, s0", "s_mov_b64 exec, s[10:11]",
                             "exp pos0 v0, v0, v0, v0 done", "s_endpgm"});
    p.analysis = Gcn::Analyze(p.input);
    ASSERT_EQ(p.analysis.error, "");
    const Raw raw = BuildRaw(p);
    ASSERT_TRUE(raw.ok) << raw.error;
    const auto m = ParseModule(raw.words);
    // The raw module carries no names, so the active flag is found by its fixed id, 29.
    const auto stores = ActiveStores(m, 29);
    // There is one store per write to EXEC. The first instruction only reads EXEC and adds none.
    ASSERT_EQ(stores.size(), 2u);
    EXPECT_NE(stores[0], 28u); // after the partial write: the lane's EXEC bit
    EXPECT_EQ(stores[1], 28u); // after the restore: OpConstantTrue
    // The program reads EXEC, so it starts from the subgroup's ballot.
    EXPECT_EQ(Find(m, spv::OpGroupNonUniformBallot).size(), 1u);
    EXPECT_EQ(GcnTest::Validate(raw.words), "");
}

TEST(Translate, ProgramsThatIgnoreExecGetNoBallot) {
    const Raw raw = BuildRaw(GcnTest::Prepare(GcnTest::TranslateFixtures()[0]));
    ASSERT_TRUE(raw.ok);
    // The ballot is taken only for programs that read or write EXEC, and the straight fixture does
    // neither.
    EXPECT_TRUE(Find(ParseModule(raw.words), spv::OpGroupNonUniformBallot).empty());
}

TEST(Translate, StageExecutionModes) {
    const auto& fixtures = GcnTest::TranslateFixtures();
    {
        // Interlock modes first, then the float mode, then the pixel stage's own.
        const Raw raw = BuildRaw(GcnTest::Prepare(fixtures[7]));
        ASSERT_TRUE(raw.ok);
        std::vector<u32> modes;
        for (const SpvInst& i : Find(ParseModule(raw.words), spv::OpExecutionMode)) {
            // Operand 0 is the entry point and operand 1 the mode. Comparing the whole list checks
            // the order and also that no other mode is present.
            modes.push_back(i.operands[1]);
        }
        EXPECT_EQ(modes, (std::vector<u32>{spv::ExecutionModeEarlyFragmentTests, spv::ExecutionModePostDepthCoverage,
                                           spv::ExecutionModePixelInterlockOrderedEXT,
                                           spv::ExecutionModeSignedZeroInfNanPreserve,
                                           spv::ExecutionModeOriginUpperLeft}));
    }
    {
        // With a depth export, DepthReplacing follows OriginUpperLeft.
        GcnTest::Prepared p = GcnTest::PrepareProgram(
            Gcn::Stage::Pixel, {"exp mrt0 v2, v3, v4, v7 done vm", "exp mrtz v2, off, off, off done vm", "s_endpgm"});
        // Set before the analysis, like the rest of the input. The value 1 asks for a
        // single-sampled interlock.
        p.input.interlock = 1;
        p.analysis = Gcn::Analyze(p.input);
        const Raw raw = BuildRaw(p);
        ASSERT_TRUE(raw.ok) << raw.error;
        std::vector<u32> modes;
        for (const SpvInst& i : Find(ParseModule(raw.words), spv::OpExecutionMode)) {
            modes.push_back(i.operands[1]);
        }
        EXPECT_EQ(modes, (std::vector<u32>{spv::ExecutionModeEarlyFragmentTests, spv::ExecutionModePostDepthCoverage,
                                           spv::ExecutionModePixelInterlockOrderedEXT,
                                           spv::ExecutionModeSignedZeroInfNanPreserve,
                                           spv::ExecutionModeOriginUpperLeft, spv::ExecutionModeDepthReplacing}));
        EXPECT_EQ(GcnTest::Validate(raw.words), "");
    }
    {
        const Raw raw = BuildRaw(GcnTest::Prepare(fixtures[8]));
        ASSERT_TRUE(raw.ok);
        const auto m = ParseModule(raw.words);
        bool found = false;
        for (const SpvInst& i : Find(m, spv::OpExecutionMode)) {
            if (i.operands[1] == spv::ExecutionModeLocalSize) {
                found = true;
                // The sizes follow the function id and the mode. The fixture sets 64 and 0 and
                // leaves the third at its default of 1, so the zero must come out as 1.
                EXPECT_EQ(std::vector<u32>(i.operands.begin() + 2, i.operands.end()), (std::vector<u32>{64, 1, 1}));
            }
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(Find(m, spv::OpEntryPoint)[0].operands[0], u32{spv::ExecutionModelGLCompute});
    }
}

TEST(Translate, PixelPrologueLoadsFragCoordOnce) {
    // Inputs: PERSP_CENTER (v0, v1), POS_X, POS_Y, FRONT_FACE, SAMPLE_COVERAGE, POS_FIXED_PT.
    const Raw raw = BuildRaw(GcnTest::Prepare(GcnTest::TranslateFixtures()[6]));
    ASSERT_TRUE(raw.ok);
    const auto m = ParseModule(raw.words);
    // Zero is never a valid SPIR-V id, so it can mean not found.
    u32 fragCoord = 0;
    for (const SpvInst& i : m) {
        if (i.op == spv::OpDecorate && i.operands[1] == spv::DecorationBuiltIn && i.operands[2] == spv::BuiltInFragCoord) {
            fragCoord = i.operands[0];
        }
    }
    ASSERT_NE(fragCoord, 0u);
    size_t loads = 0;
    for (const SpvInst& i : Find(m, spv::OpLoad)) {
        // Operand 2 of OpLoad is the pointer, so this counts the reads of FragCoord itself and not
        // the uses of a loaded value.
        loads += i.operands[2] == fragCoord;
    }
    EXPECT_EQ(loads, 2u); // the prologue's one load and the interlock's own
}

} // namespace

namespace {

// The instruction that defines `id`, or null.
const SpvInst* Def(const std::vector<SpvInst>& m, u32 id) {
    for (const SpvInst& i : m) {
        // Treats operand 1 as the result id, which holds for instructions with a result type. The
        // opcodes excluded keep something else there, such as the stored value or a branch target,
        // and would match by accident.
        if (i.operands.size() >= 2 && i.op != spv::OpStore && i.op != spv::OpDecorate && i.operands[1] == id &&
            i.op != spv::OpLabel && i.op != spv::OpBranchConditional && i.op != spv::OpSelectionMerge) {
            return &i;
        }
    }
    return nullptr;
}

// Values stored into `var`, in order.
std::vector<u32> Stores(const std::vector<SpvInst>& m, u32 var) {
    std::vector<u32> out;
    for (const SpvInst& i : m) {
        // Operand 0 of OpStore is the pointer and operand 1 the value. The order is that of the
        // module's text, so values the prologue stores come first.
        if (i.op == spv::OpStore && i.operands[0] == var) {
            out.push_back(i.operands[1]);
        }
    }
    return out;
}

u32 BuiltInVariable(const std::vector<SpvInst>& m, u32 builtIn) {
    // Returns the decorated variable's id, or 0 when the module does not declare that built-in.
    for (const SpvInst& i : m) {
        if (i.op == spv::OpDecorate && i.operands[1] == spv::DecorationBuiltIn && i.operands[2] == builtIn) {
            return i.operands[0];
        }
    }
    return 0;
}

// Builds a module and keeps the emitter, whose register maps name the variables.
struct Built {
    explicit Built(GcnTest::Prepared&& prepared) : p(std::move(prepared)) {
        // Points the input at the words this object now owns before they are analysed, so callers
        // may pass in a program that was never analysed.
        p.input.code = p.code;
        p.analysis = Gcn::Analyze(p.input);
        // The fatal ASSERT macros return from the function and cannot be used in a constructor, so
        // a failure is only recorded here and tests check ok themselves.
        EXPECT_EQ(p.analysis.error, "");
        e = std::make_unique<Gcn::Emitter>(p.analysis, p.input, std::span<const Gcn::SlotSpec>{});
        e->DeclareStandard();
        ok = e->BuildModule(words, mask);
        // Runs even when the build failed; an empty module simply gives an empty list.
        m = ParseModule(words);
    }
    GcnTest::Prepared p;
    // Kept alive after the build because tests ask it for variable ids, constant ids and the error
    // text.
    std::unique_ptr<Gcn::Emitter> e;
    Words words;
    u64 mask = 0;
    bool ok = false;
    std::vector<SpvInst> m;
};

TEST(StructuredControlFlow, EdgeShapes) {
    {
        // A branch to the next instruction: an empty then-block that goes straight to the merge.
        Built b(GcnTest::PrepareProgram(Gcn::Stage::Vertex, {"s_cbranch_scc0 0", "exp pos0 v0, v0, v0, v0 done", "s_endpgm"}));
        ASSERT_TRUE(b.ok) << b.e->error;
        const auto selections = Find(b.m, spv::OpSelectionMerge);
        // Even a branch that skips nothing keeps its selection, so the walk needs no special case
        // for it.
        ASSERT_EQ(selections.size(), 1u);
        const u32 merge = selections[0].operands[0];
        const SpvInst* thenEnd = Terminator(b.m, merge + 1);
        ASSERT_NE(thenEnd, nullptr);
        EXPECT_EQ(thenEnd->op, spv::OpBranch);
        EXPECT_EQ(thenEnd->operands[0], merge);
        EXPECT_EQ(GcnTest::Validate(b.words), "");
    }
    {
        // A branch to itself is a loop with an empty body.
        Built b(GcnTest::PrepareProgram(Gcn::Stage::Vertex, {"s_branch -1", "s_endpgm"}));
        ASSERT_TRUE(b.ok) << b.e->error;
        // s_branch -1 at pc 0 goes to 0 + 1 - 1 = 0. The s_endpgm after it can never run, yet the
        // module must still be valid.
        EXPECT_EQ(Find(b.m, spv::OpLoopMerge).size(), 1u);
        EXPECT_EQ(GcnTest::Validate(b.words), "");
    }
    {
        // A continue (back to the loop head from inside an if in the body) is not structurable.
        Built b(GcnTest::PrepareProgram(Gcn::Stage::Vertex,
                                        {"v_mov_b32 v1, 1.0", "s_cbranch_scc0 2", "s_cbranch_vccz -3", "v_mov_b32 v1, 2.0",
                                         "s_branch -5", "exp pos0 v1, v1, v1, v1 done", "s_endpgm"}));
        ASSERT_TRUE(b.ok) << b.e->error;
        // The body's branch at pc 2 goes to 3 - 3 = 0, the loop head, from inside the range that
        // pc 1 skips. Only the dispatch loop emits a switch, so one switch shows that the fallback
        // was taken.
        EXPECT_EQ(Find(b.m, spv::OpSwitch).size(), 1u);
        EXPECT_EQ(GcnTest::Validate(b.words), "");
    }
    {
        // A loop whose body starts with the end of the program: the rest of the body is dead and
        // must not branch to the continue target, which only the loop's own blocks may reach.
        Built b(GcnTest::PrepareProgram(Gcn::Stage::Vertex,
                                        {"s_cbranch_execnz 3", "s_endpgm", "v_mov_b32 v1, 1.0", "s_cbranch_scc0 -3",
                                         "exp pos0 v1, v1, v1, v1 done", "s_endpgm"}));
        ASSERT_TRUE(b.ok) << b.e->error;
        EXPECT_EQ(Find(b.m, spv::OpLoopMerge).size(), 1u);
        // The loop covers pcs 1 to 3 and ends the program at its head, so pcs 2 and 3 never run.
        // Their block is closed with OpUnreachable, which creates no edge.
        EXPECT_EQ(Find(b.m, spv::OpUnreachable).size(), 1u);
        EXPECT_EQ(GcnTest::Validate(b.words), "");
    }
    {
        // A jump forward past the end of the enclosing range is not structurable either.
        Built b(GcnTest::PrepareProgram(Gcn::Stage::Vertex,
                                        {"s_cbranch_scc0 3", "v_mov_b32 v1, 1.0", "s_branch 1", "v_mov_b32 v1, 2.0",
                                         "exp pos0 v1, v1, v1, v1 done", "s_endpgm"}));
        ASSERT_TRUE(b.ok) << b.e->error;
        // Both branches land on pc 4: 1 + 3 from pc 0 and 3 + 1 from pc 2. Only validity is
        // checked here, not which form the translation chose.
        EXPECT_EQ(GcnTest::Validate(b.words), "");
    }
}

TEST(StructuredControlFlow, CopyOfFullExecRestoredInsideALoopIsNotKnownFull) {
    Built b(GcnTest::PrepareProgram(Gcn::Stage::Vertex,
                                    {"s_mov_b64 s[10:11], exec", "s_mov_b32 exec_lo, s0", "s_mov_b64 exec, s[10:11]",
                                     "s_branch -3", "exp pos0 v0, v0, v0, v0 done", "s_endpgm"},
                                    4));
    ASSERT_TRUE(b.ok) << b.e->error;
    const auto stores = Stores(b.m, b.e->ids.active);
    // The loop is emitted once, so each of its two EXEC writes gives one store however often the
    // loop runs.
    ASSERT_EQ(stores.size(), 2u);
    // Inside a loop the restore has to compute the lane's flag from the value of EXEC and not
    // store constant true. The constant can be compared by id because equal constants share one.
    EXPECT_NE(stores[1], b.e->ConstBool(true));
    EXPECT_EQ(GcnTest::Validate(b.words), "");
}

// A pixel program asked to run per sample has the sample index among its inputs, which makes a
// device shade every sample; without the ask it has none.
TEST(Translate, PerSamplePixelProgramTakesTheSampleIndex) {
    for (const u8 sampleRate : {u8{0}, u8{1}}) {
        SCOPED_TRACE(static_cast<int>(sampleRate));
        GcnTest::Prepared p = GcnTest::PrepareProgram(Gcn::Stage::Pixel, {"exp mrt0 v2, v3, v4, v7 done vm", "s_endpgm"});
        // The test changes nothing else between the two rounds, so any difference in the modules
        // comes from this field.
        p.input.sampleRate = sampleRate;
        p.analysis = Gcn::Analyze(p.input);
        const Raw raw = BuildRaw(p);
        ASSERT_TRUE(raw.ok) << raw.error;
        const auto m = ParseModule(raw.words);
        const u32 sampleId = BuiltInVariable(m, spv::BuiltInSampleId);
        EXPECT_EQ(sampleId != 0, sampleRate != 0);
        bool capability = false;
        for (const SpvInst& i : Find(m, spv::OpCapability)) {
            // Vulkan needs this capability for a shader that reads SampleId, so it must come and
            // go together with the variable.
            capability = capability || i.operands[0] == spv::CapabilitySampleRateShading;
        }
        EXPECT_EQ(capability, sampleRate != 0);
        if (sampleId != 0) {
            const auto entry = Find(m, spv::OpEntryPoint)[0].operands;
            EXPECT_NE(std::find(entry.begin(), entry.end(), sampleId), entry.end()) << "in the entry's interface";
        }
        EXPECT_EQ(GcnTest::Validate(raw.words), "");
    }
}

TEST(Prologue, LaunchValuesPerStage) {
    {
        // Compute with two user registers, TGID_X and TGID_Z: s2 = group x, s3 = group z.
        GcnTest::Prepared p = GcnTest::PrepareProgram(Gcn::Stage::Compute, {"s_mov_b32 s6, s3", "s_endpgm"}, 2);
        // Added with OR because PrepareProgram has already put the user register count in this
        // word: 2 << 1 = 4 becomes 0x284.
        p.input.pgmRsrc2 |= (1u << 7) | (1u << 9);
        Built b(std::move(p));
        ASSERT_TRUE(b.ok);
        const u32 group = BuiltInVariable(b.m, spv::BuiltInWorkgroupId);
        ASSERT_NE(group, 0u);
        // The pairs are register and component. TGID_Y is off and takes no register, so z moves up
        // to s3 right behind x.
        for (auto [reg, component] : {std::pair{2u, 0u}, std::pair{3u, 2u}}) {
            const auto values = Stores(b.m, b.e->SgprVariable(reg));
            ASSERT_FALSE(values.empty());
            // The prologue runs before the program, so the first value stored is the launch value
            // even if the program writes the register later.
            const SpvInst* extract = Def(b.m, values[0]);
            ASSERT_NE(extract, nullptr);
            ASSERT_EQ(extract->op, spv::OpCompositeExtract);
            EXPECT_EQ(extract->operands[3], component);
            // Walks back from the extract to the load it reads and from there to the variable,
            // which must be the WorkgroupId input.
            EXPECT_EQ(Def(b.m, extract->operands[2])->operands[2], group);
        }
    }
    {
        // Vertex with VGPR_COMP_CNT 3: v1-v3 all hold the instance index.
        GcnTest::Prepared p = GcnTest::PrepareProgram(Gcn::Stage::Vertex, {"exp pos0 v0, v0, v0, v0 done", "s_endpgm"});
        // VGPR_COMP_CNT sits in bits 25:24 of this register, and 3 asks for all the extra vertex
        // inputs.
        p.input.pgmRsrc1 = 3u << 24;
        Built b(std::move(p));
        ASSERT_TRUE(b.ok);
        const u32 instance = BuiltInVariable(b.m, spv::BuiltInInstanceIndex);
        for (u32 r = 1; r <= 3; ++r) {
            const auto values = Stores(b.m, b.e->VgprVariable(r));
            // The program writes no VGPR, so a single store means the prologue sets each of these
            // registers exactly once.
            ASSERT_EQ(values.size(), 1u);
            EXPECT_EQ(Def(b.m, values[0])->operands[2], instance);
        }
    }
    struct PixelCase {
        u32 ena, addr;
        // The list's length is also the number of VGPRs the layout should fill; the register after
        // the last one is checked to be untouched.
        std::vector<const char*> expected; // per VGPR from v0: "0", "x", "face"
    };
    // In the second case PERSP_CENTER takes v0 and v1, so the x position goes to v2 and the face
    // to v3. In the third the address mask has only POS_X, which therefore moves to v0 although
    // the enable mask names another input.
    const PixelCase pixelCases[] = {
        {0x0002, 0, {"0", "0"}},
        {(1u << 1) | (1u << 8) | (1u << 12), 0, {"0", "0", "x", "face"}},
        {0x0002, (1u << 8), {"x"}}, // the layout follows SPI_PS_INPUT_ADDR when it is set
    };
    for (const PixelCase& c : pixelCases) {
        GcnTest::Prepared p = GcnTest::PrepareProgram(Gcn::Stage::Pixel, {"s_endpgm"}, 1);
        p.input.psInputEna = c.ena;
        p.input.psInputAddr = c.addr;
        Built b(std::move(p));
        ASSERT_TRUE(b.ok);
        for (u32 v = 0; v < c.expected.size(); ++v) {
            SCOPED_TRACE(v);
            const auto values = Stores(b.m, b.e->VgprVariable(v));
            ASSERT_EQ(values.size(), 1u);
            const std::string want = c.expected[v];
            if (want == "0") {
                // The barycentric pair is filled with constant zero.
                EXPECT_EQ(values[0], b.e->ConstU(0));
                continue;
            }
            const SpvInst* cast = Def(b.m, values[0]);
            // VGPRs are held as unsigned words, so a float input has to be reinterpreted and not
            // converted.
            ASSERT_EQ(cast->op, spv::OpBitcast);
            const SpvInst* source = Def(b.m, cast->operands[2]);
            // The position is one component taken from a vector. The face is a boolean built-in,
            // so a select turns it into a number first.
            EXPECT_EQ(source->op, want == "x" ? spv::OpCompositeExtract : spv::OpSelect);
        }
        EXPECT_TRUE(Stores(b.m, b.e->VgprVariable(static_cast<u32>(c.expected.size()))).empty());
        // The primitive-mask register after the user data is 0.
        EXPECT_EQ(Stores(b.m, b.e->SgprVariable(1)), (std::vector<u32>{b.e->ConstU(0)}));
    }
}

TEST(Translate, RecognisedShadersByStageAndHashImplementation) {
    // Stage, hash and implementation must all match. The two lines after this change one of them
    // each and must find nothing.
    const auto a = Gcn::RecogniseShader(Gcn::Stage::Pixel, 0x7110443D8F45CC4D, true);
    EXPECT_TRUE(a.motion);
    EXPECT_FALSE(Gcn::RecogniseShader(Gcn::Stage::Vertex, 0x7110443D8F45CC4D, true).motion);
    EXPECT_FALSE(Gcn::RecogniseShader(Gcn::Stage::Pixel, 0x7110443D8F45CC4D, false).motion);
    // The other hash implementation gives a different number for a shader, so the same trait is
    // listed under a second hash.
    EXPECT_TRUE(Gcn::RecogniseShader(Gcn::Stage::Pixel, 0xB452868E19ED3CCE, false).motion);
    EXPECT_TRUE(Gcn::RecogniseShader(Gcn::Stage::Compute, 0xA3F5F229CA4E470F, false).highMultiply);
    EXPECT_EQ(Gcn::RecogniseShader(Gcn::Stage::Pixel, 0x0D803FFE274B8FD3, true).motionBlurSpan, 25u);
    EXPECT_EQ(Gcn::RecogniseShader(Gcn::Stage::Pixel, 0xD8437F6998410E26, false).motionBlurSpan, 15u);
}

} // namespace

namespace {

// Random programs of moves, EXEC saves and restores and branches in every direction: whatever
// the analysis accepts translates into a module the validator accepts, structured or through
// the dispatch loop.
TEST(Translate, RandomBranchyProgramsGiveValidModules) {
    // Offsets are drawn without regard to where they land, so some programs jump outside the code
    // or between instructions. The word export is a placeholder, replaced below by a line that
    // suits the stage.
    const char* pool[] = {
        "s_cbranch_scc0 1", "s_cbranch_scc0 2",  "s_cbranch_scc0 3", "s_cbranch_scc0 -4", "s_cbranch_scc0 -6",
        "s_cbranch_scc0 0", "s_cbranch_vccz 1",  "s_cbranch_vccz 2", "s_cbranch_vccz -3", "s_cbranch_vccz -4",
        "s_cbranch_vccnz 1", "s_branch 1",       "s_branch -1",      "s_branch -3",       "s_branch -4",
        "s_branch -5",      "v_mov_b32 v1, 1.0", "v_mov_b32 v1, 2.0", "s_mov_b64 vcc, s[0:1]",
        "s_mov_b64 s[10:11], exec", "s_mov_b64 exec, s[10:11]", "s_mov_b32 exec_lo, s0", "v_mov_b32 v1, s4",
        "export",
    };
    // The fixed seed gives the same programs in every run. A round depends on all the draws before
    // it, so replaying a failure means starting from the first round; editing the pool changes
    // them all.
    u32 seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245 + 12345;
        // The low bits of such a generator repeat after short periods, so only the upper 16 are
        // used, a value from 0 to 65535.
        return seed >> 16;
    };
    int translated = 0;
    for (int round = 0; round < 1000; ++round) {
        GcnTest::Prepared p;
        const bool pixel = round % 3 == 1;
        // From 2 to 13 lines, before the final s_endpgm.
        const u32 length = 2 + next() % 12;
        for (u32 k = 0; k < length; ++k) {
            std::string line = pool[next() % std::size(pool)];
            if (line == "export") {
                line = pixel ? "exp mrt0 v2, v3, v4, v7 done vm" : "exp pos0 v1, v1, v1, v1 done";
            }
            const auto w = GcnTest::Words(line);
            p.code.insert(p.code.end(), w.begin(), w.end());
        }
        const auto end = GcnTest::Words("s_endpgm");
        p.code.insert(p.code.end(), end.begin(), end.end());
        // Set once the code is complete, because appending may move the vector's words.
        p.input.code = p.code;
        p.input.pgmRsrc2 = 4 << 1;
        p.input.stage = static_cast<u8>(pixel ? Gcn::Stage::Pixel : Gcn::Stage::Vertex);
        p.analysis = Gcn::Analyze(p.input);
        // A program refused by the analysis is no failure here; the test is about those it
        // accepts.
        if (!p.analysis.error.empty()) {
            continue;
        }
        const Raw raw = BuildRaw(p);
        ASSERT_TRUE(raw.ok) << raw.error << " in round " << round;
        ASSERT_EQ(GcnTest::Validate(raw.words), "") << "round " << round;
        ++translated;
    }
    // Guards the test itself: if the analysis began to refuse nearly everything, the loop would
    // check little and still pass.
    EXPECT_GT(translated, 150);
}

} // namespace

namespace {

TEST(Translate, ProbeArmsItsFlagAfterTheProbedInstruction) {
    GcnTest::Prepared p = GcnTest::Prepare(GcnTest::TranslateFixtures()[0]);
    // The probe is set after Prepare has run the analysis, and the emitter reads it from the
    // input.
    p.input.probe = 1;
    // Pc 1 of the straight fixture is the scalar move; each instruction before the first export is
    // one word long.
    p.input.probePc = 1;
    Gcn::Emitter e(p.analysis, p.input, {});
    e.DeclareStandard();
    Words words;
    u64 mask = 0;
    ASSERT_TRUE(e.BuildModule(words, mask));
    ASSERT_NE(e.probeFlag, 0u);
    const auto m = ParseModule(words);
    // A single store of true means the flag is armed at one place only.
    EXPECT_EQ(Stores(m, e.probeFlag), (std::vector<u32>{e.ConstBool(true)}));
    EXPECT_EQ(GcnTest::Validate(words), "");
    // Without a probe pc there is no flag.
    p.input.probePc = 0xFFFFFFFF;
    // An emitter builds one module, so the second setting needs a new one. The probe field is
    // still 1, which leaves the pc alone to decide.
    Gcn::Emitter plain(p.analysis, p.input, {});
    plain.DeclareStandard();
    ASSERT_TRUE(plain.BuildModule(words, mask));
    EXPECT_EQ(plain.probeFlag, 0u);
}

} // namespace

namespace {

TEST(Translate, ModuleTheValidatorRefusesIsAnError) {
    // A position export in a pixel shader cannot be expressed: Position belongs to vertex stages.
    GcnTest::Prepared p = GcnTest::PrepareProgram(Gcn::Stage::Pixel, {"exp pos0 v0, v0, v0, v0 done", "s_endpgm"});
    p.analysis = Gcn::Analyze(p.input);
    // The analysis has to accept the program, or the failure below would come from an earlier
    // stage than the validator.
    ASSERT_EQ(p.analysis.error, "");
    Words words = {7};
    u64 mask = 5;
    std::string error;
    EXPECT_FALSE(Gcn::EmitSpirv(p.analysis, p.input, {}, words, mask, error, false));
    EXPECT_TRUE(error.starts_with("invalid module: ")) << error;
    EXPECT_NE(error.find("Position"), std::string::npos) << error;
    // The words are handed over only on success, whereas the mask is cleared as soon as the build
    // begins.
    EXPECT_EQ(words, Words{7});
    EXPECT_EQ(mask, 0u);
}

TEST(StructuredControlFlow, RecognisedShaderDropsItsFourInstructions) {
    // pc 0 is a branch so the structured walk runs; pcs 106-109 are the four v2 writes. The
    // same shader's alpha test after pc 43 terminates the invocation.
    std::vector<std::string> lines = {"s_cbranch_scc0 0"};
    // Each filler line is one word, so the number of lines equals the pc of the next one and the
    // v2 writes start at exactly pc 106.
    while (lines.size() < 106) {
        lines.push_back("v_mov_b32 v1, 1.0");
    }
    for (int k = 0; k < 4; ++k) {
        lines.push_back("v_mov_b32 v2, 0");
    }
    lines.push_back("exp mrt0 v2, v3, v4, v7 done vm");
    lines.push_back("s_endpgm");
    for (bool recognised : {false, true}) {
        GcnTest::Prepared p;
        for (const std::string& l : lines) {
            const auto w = GcnTest::Words(l);
            p.code.insert(p.code.end(), w.begin(), w.end());
        }
        p.input.code = p.code;
        p.input.stage = static_cast<u8>(Gcn::Stage::Pixel); // the fix belongs to a pixel shader
        p.analysis = Gcn::Analyze(p.input);
        ASSERT_EQ(p.analysis.error, "");
        Gcn::Emitter e(p.analysis, p.input, {});
        e.DeclareStandard();
        // Set by hand, since this program's hash would not be recognised. It must come after the
        // constructor and before BuildModule, which acts on it.
        e.recognised.diffuseAlpha = recognised;
        Words words;
        u64 mask = 0;
        ASSERT_TRUE(e.BuildModule(words, mask));
        const auto m = ParseModule(words);
        // Four stores without the flag are the program's own, so the prologue adds none to v2.
        // With the flag all four must be gone.
        EXPECT_EQ(Stores(m, e.VgprVariable(2)).size(), recognised ? 0u : 4u);
        // The count also shows that the alpha test appears only for the recognised shader and only
        // once.
        EXPECT_EQ(Find(m, spv::OpTerminateInvocation).size(), recognised ? 1u : 0u);
        EXPECT_EQ(GcnTest::Validate(words), "");
    }
}

} // namespace
