// The program analysis over assembler-made programs: branch checks, EXEC and VCC findings,
// descriptor slots, constant windows, scalar provenance and the two pixel-shader patterns.
#include <gtest/gtest.h>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/input.h"
#include "words_table.h"

namespace {

using GcnTest::Assemble;
using Gcn::Analysis;
using Gcn::ResourceKind;
using Gpu::DescriptorPath;

// Stage numbers given to Input::stage. The choice matters to the expectations below: one compare
// and select program gets flag 1 as kVertex and 0 as kPixel, and the pow and depth-resolve
// patterns are found under kPixel but not under kVertex.
constexpr u8 kVertex = 0;
constexpr u8 kPixel = 1;

// Shared entry of the tests that need a single program and no fetch shader. The defaults describe
// a vertex stage with no user data, so a test that traces a descriptor must pass a register count
// that covers the pointer or V# it starts from.
Analysis AnalyzeCode(const std::vector<u32>& code, u8 stage = kVertex, u32 userSgprs = 0, u8 separate = 0) {
    Gcn::Input input;
    input.stage = stage;
    input.code = code;
    // The user register count occupies bits 1 to 5 of this word, hence the shift: 31 becomes 0x3E.
    // A count above 31 would spill into bit 6 and describe something else.
    input.pgmRsrc2 = userSgprs << 1;
    input.separateStorage = separate;
    return Gcn::Analyze(input);
}

// Finds an instruction by its pc, which counts dwords and not list positions: after a two-dword
// image_sample at pc 2 the next instruction is at pc 4. The program pointer is dereferenced
// without a check, so callers first assert that the error is empty. The reference points into the
// program that the Analysis holds, so that object has to outlive it.
const Gcn::Instruction& At(const Analysis& a, u32 pc) {
    for (const Gcn::Instruction& inst : a.program->instructions) {
        if (inst.pc == pc) {
            return inst;
        }
    }
    // A miss must still return a reference to something that lives on, so a static empty
    // instruction stands in. ADD_FAILURE records the failure without leaving the function, which
    // lets the caller finish its other expectations.
    static const Gcn::Instruction none{};
    ADD_FAILURE() << "no instruction at pc " << pc;
    return none;
}

// Builds an expected path: the first user register, the number of loads followed from it, and the
// byte offset of each load. Path(0, 1, 0x40) is what one load at byte 0x40 through the pointer in
// s[0:1] yields, while Path(8) is a descriptor or pointer that sits in user data itself. The third
// offset stays 0, so paths of three loads cannot be written with this helper.
DescriptorPath Path(u8 root, u8 depth = 0, u32 o0 = 0, u32 o1 = 0) { return {root, depth, {o0, o1, 0}}; }

// A branch target is the branch's pc + 1 + its immediate, in dwords. With the branch at 0 and an
// immediate of 1 the target is 2. In the first program the s_mov_b32 fills dwords 1 and 2 because
// of its literal, so 2 is the middle of an instruction; in the second the one-dword v_mov_b32 ends
// at 1 and 2 starts an s_endpgm.
TEST(GcnAnalyze, BranchTargetsAndTheirError) {
    // The branch lands on the literal word of the s_mov_b32.
    Analysis bad = AnalyzeCode(Assemble({"s_cbranch_scc0 1", "s_mov_b32 s0, 0x41200000", "s_endpgm"}));
    EXPECT_EQ(bad.error, "branch at 0x0 to 0x2 outside the program");
    // A failed analysis carries no program. Other tests rely on this rule when they assert an
    // empty error before they dereference the pointer.
    EXPECT_EQ(bad.program, nullptr);
    EXPECT_TRUE(bad.resources.empty());

    Analysis good = AnalyzeCode(Assemble({"s_cbranch_scc0 1", "v_mov_b32 v0, s0", "s_endpgm", "s_endpgm"}));
    ASSERT_EQ(good.error, "");
    EXPECT_EQ(good.program->branchTargets, (std::set<u32>{2}));

    Analysis undecodable = AnalyzeCode({0xCC000000});
    EXPECT_EQ(undecodable.error, "unknown encoding cc000000 at 0x0");
    EXPECT_EQ(undecodable.program, nullptr);
    // A slot of -1 means that no depth resolve was found; 0 would name the first image record, so
    // a result that stops at decoding must not be left at 0.
    EXPECT_EQ(undecodable.depthResolveSlot, -1);
}

// The count and the tracing limit are separate rules. With 31 registers announced, s[8:15] ends
// exactly at the last traced register and passes, s[16:23] fails although 31 would cover s16, and
// the count kept in the program is still 31, not 16.
TEST(GcnAnalyze, UserDataCountKeepsAllFiveBitsButSeedsSixteen) {
    // s8-s15 are user data; s16 and up are not seeded even when the stage says 31 registers.
    Analysis a = AnalyzeCode(Assemble({"image_get_resinfo v[0:3], v0, s[8:15] dmask:0xf", "s_endpgm"}), kVertex, 31);
    EXPECT_EQ(a.error, "");
    Analysis b = AnalyzeCode(Assemble({"image_sample v[0:3], v[0:1], s[16:23], s[24:27] dmask:0xf", "s_endpgm"}),
                             kVertex, 31);
    // The sampler in s[24:27] is just as untraced, yet the text names the image, so the image
    // descriptor is the one reported when both fail.
    EXPECT_EQ(b.error, "image descriptor s[16] at 0x0 not from user data");
    Analysis c = AnalyzeCode(Assemble({"s_endpgm"}), kVertex, 31);
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.program->userSgprCount, 31u);
}

// writesExec tells whether the program may run with a lane mask other than the one it was given.
// Putting back a saved EXEC, combining EXEC with its own saved copy and s_wqm_b64 of EXEC on
// itself leave it false. A saveexec, a write of one half, the v_cmpx compares and a VOP3 compare
// whose destination is exec set it.
TEST(GcnAnalyze, ExecWrites) {
    struct Case {
        const char* name;
        std::vector<u32> code;
        bool writesExec;
    } cases[] = {
        {"saved and restored EXEC", Assemble({"s_mov_b64 s[10:11], exec", "v_mov_b32 v0, s0",
                                              "s_mov_b64 exec, s[10:11]", "s_endpgm"}), false},
        {"a second write of the save register",
         Assemble({"s_mov_b64 s[10:11], exec", "s_cmpk_eq_i32 s11, 7", "s_mov_b64 exec, s[10:11]", "s_endpgm"}),
         true},
        {"and with the saved EXEC", Assemble({"s_mov_b64 s[10:11], exec", "s_and_b64 exec, exec, s[10:11]",
                                              "s_endpgm"}), false},
        {"whole quad mode", Assemble({"s_wqm_b64 exec, exec", "s_endpgm"}), false},
        {"s_and_saveexec_b64", Assemble({"s_and_saveexec_b64 s[0:1], vcc", "s_endpgm"}), true},
        {"a move into exec_lo", Assemble({"s_mov_b32 exec_lo, s0", "s_endpgm"}), true},
        {"v_cmpx_lt_f32", Assemble({"v_cmpx_lt_f32 vcc, v0, v1", "s_endpgm"}), true},
        {"v_cmpx_lt_f64", Assemble({"v_cmpx_lt_f64 vcc, v[0:1], v[2:3]", "s_endpgm"}), true},
        {"a VOP3 compare into exec", Assemble({"v_cmp_lt_f32_e64 exec, v0, v1", "s_endpgm"}), true},
        {"a compare into vcc", Assemble({"v_cmp_gt_f32 vcc, v0, v1", "s_endpgm"}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Analysis a = AnalyzeCode(c.code);
        // This has to be the fatal ASSERT form: with an error the program is null and the next
        // line would dereference it. It ends the whole test, so the cases after a failing one do
        // not run.
        ASSERT_EQ(a.error, "");
        EXPECT_EQ(a.program->writesExec, c.writesExec);
    }
}

// Flag 1 marks a compare whose VCC result is used by nothing that needs the mask as a whole. A
// select reads one bit per lane and keeps the flag; a vccz branch or a scalar read of vcc_lo
// clears it. In the branch-target case the jump at 0 lands on pc 2, the select, so that select can
// run without the compare at 1 and the flag is 0. In the last case the second compare replaces the
// mask before the branch looks at it, so the first compare keeps its flag.
TEST(GcnAnalyze, CompareFlagWhenVccIsOnlyReadLaneByLane) {
    struct Case {
        const char* name;
        std::vector<u32> code;
        u8 stage;
        // The pc of the compare under test, in dwords. It is 1 in the case that opens with a
        // branch and 0 in the others; where two compares follow each other it selects the first.
        u32 comparePc;
        u8 flag;
    } cases[] = {
        {"select only", Assemble({"v_cmp_gt_f32 vcc, v0, v1", "v_cndmask_b32 v0, v1, v2, vcc", "s_endpgm"}),
         kVertex, 0, 1},
        {"pixel stage", Assemble({"v_cmp_gt_f32 vcc, v0, v1", "v_cndmask_b32 v0, v1, v2, vcc", "s_endpgm"}),
         kPixel, 0, 0},
        {"a branch on vccz",
         Assemble({"v_cmp_gt_f32 vcc, v0, v1", "s_cbranch_vccz 1", "v_mov_b32 v0, s0", "s_endpgm"}), kVertex, 0,
         0},
        {"the next instruction is a branch target",
         Assemble({"s_cbranch_scc0 1", "v_cmp_gt_f32 vcc, v0, v1", "v_cndmask_b32 v0, v1, v2, vcc", "s_endpgm"}),
         kVertex, 1, 0},
        {"read as a scalar", Assemble({"v_cmp_gt_f32 vcc, v0, v1", "s_mov_b32 s2, vcc_lo", "s_endpgm"}), kVertex,
         0, 0},
        {"overwritten by a later compare",
         Assemble({"v_cmp_gt_f32 vcc, v0, v1", "v_cmp_gt_f32 vcc, v0, v1", "s_cbranch_vccz 1", "v_mov_b32 v0, s0",
                   "s_endpgm"}),
         kVertex, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Analysis a = AnalyzeCode(c.code, c.stage);
        ASSERT_EQ(a.error, "");
        EXPECT_EQ(At(a, c.comparePc).flag, c.flag);
    }
}

// Scalar load offsets count dwords and paths count bytes, so 0x10 becomes 0x40 and 0x20 becomes
// 0x80. The image and the sampler each get a record in the order in which the sample names them,
// and the instruction at pc 2 then refers to both by index.
TEST(GcnAnalyze, ImageAndSamplerRecordsFromUserDataPointers) {
    Analysis a = AnalyzeCode(Assemble({"s_load_dwordx8 s[8:15], s[0:1], 0x10", "s_load_dwordx4 s[16:19], s[0:1], 0x20",
                               "image_sample v[0:3], v[0:1], s[8:15], s[16:19] dmask:0xf", "s_endpgm"}),
                     kVertex, 2);
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(a.resources.size(), 2u);
    EXPECT_EQ(a.resources[0].kind, static_cast<u8>(ResourceKind::SampledImage));
    EXPECT_EQ(a.resources[0].path, Path(0, 1, 0x40));
    // A bit mask over record indices: bit 1 is set because record 1 is the sampler this image is
    // used with.
    EXPECT_EQ(a.resources[0].samplers, 0b10u);
    EXPECT_EQ(a.resources[1].kind, static_cast<u8>(ResourceKind::Sampler));
    EXPECT_EQ(a.resources[1].path, Path(0, 1, 0x80));
    EXPECT_EQ(At(a, 2).resource, 0);
    EXPECT_EQ(At(a, 2).sampler, 1);
    // Both loads read one window of the user-data pointer: [0x40, 0x90).
    ASSERT_EQ(a.constantRanges.size(), 1u);
    // The window belongs to the pointer in s[0:1] itself, hence depth 0, whereas the two records
    // above are one load deeper.
    EXPECT_EQ(a.constantRanges[0].path, Path(0));
    EXPECT_EQ(a.constantRanges[0].begin, 0x40u);
    EXPECT_EQ(a.constantRanges[0].end, 0x90u);
    // From 0x40 to 0x90 are 0x50 bytes, which makes 20 dwords.
    EXPECT_EQ(a.constantDwords, 20u);
    // On a scalar load the resource field is a dword index into the constants, not a record index
    // as on the image instruction. The second load starts at 0x80, and (0x80 - 0x40) / 4 = 16.
    EXPECT_EQ(At(a, 0).resource, 0);
    EXPECT_EQ(At(a, 1).resource, 16);
}

// One descriptor is both sampled and stored to. With separateStorage at 0 the two uses share
// record 0, whose kind becomes StorageImage; with 1 the sampled record keeps its kind and the
// store gets a third record with the same path. The store is at pc 4 because the image_sample
// before it takes dwords 2 and 3.
TEST(GcnAnalyze, StorageAndSampledUsesOfOneImage) {
    const std::vector<u32> code =
        Assemble({"s_load_dwordx8 s[8:15], s[0:1], 0x10", "s_load_dwordx4 s[16:19], s[0:1], 0x20",
                  "image_sample v[0:3], v[0:1], s[8:15], s[16:19] dmask:0xf",
                  "image_store v[0:3], v[4:7], s[8:15] dmask:0xf unorm", "s_endpgm"});
    Analysis merged = AnalyzeCode(code, kVertex, 2, 0);
    ASSERT_EQ(merged.error, "");
    ASSERT_EQ(merged.resources.size(), 2u);
    EXPECT_EQ(merged.resources[0].kind, static_cast<u8>(ResourceKind::StorageImage));
    EXPECT_EQ(At(merged, 4).resource, 0);

    Analysis separate = AnalyzeCode(code, kVertex, 2, 1);
    ASSERT_EQ(separate.error, "");
    ASSERT_EQ(separate.resources.size(), 3u);
    EXPECT_EQ(separate.resources[0].kind, static_cast<u8>(ResourceKind::SampledImage));
    EXPECT_EQ(separate.resources[2].kind, static_cast<u8>(ResourceKind::StorageImage));
    EXPECT_EQ(separate.resources[2].path, Path(0, 1, 0x40));
    EXPECT_EQ(At(separate, 4).resource, 2);
}

// A descriptor is accepted when each of its dwords can be followed back to user data. Whole copies
// and a round trip through a vector lane keep that link. Arithmetic on one dword, a write to the
// vector register that holds the lane, and a lane number held in a register break it. The last two
// cases set stores apart from loads: a format store through an unknown V# is an error, a format
// load is accepted.
TEST(GcnAnalyze, DescriptorTracingThroughMovesLanesAndItsErrors) {
    struct Case {
        const char* name;
        std::vector<u32> code;
        // The exact text, or an empty string for success. The pc in it is that of the instruction
        // using the descriptor, not of the one that broke the trace: with s_or_b32 at 1 the
        // message says 0x2.
        std::string error;
    } cases[] = {
        {"copied with s_mov_b64 pairs",
         Assemble({"s_load_dwordx8 s[8:15], s[0:1], 0x10", "s_mov_b64 s[20:21], s[8:9]", "s_mov_b64 s[22:23], s[10:11]",
                   "s_mov_b64 s[24:25], s[12:13]", "s_mov_b64 s[26:27], s[14:15]",
                   "image_get_resinfo v[0:3], v0, s[20:27] dmask:0xf", "s_endpgm"}),
         ""},
        {"one dword changed with s_or_b32",
         Assemble({"s_load_dwordx8 s[8:15], s[0:1], 0x10", "s_or_b32 s8, s8, 1",
                   "image_get_resinfo v[0:3], v0, s[8:15] dmask:0xf", "s_endpgm"}),
         "image descriptor s[8] at 0x2 not from user data"},
        {"saved in a lane and restored",
         Assemble({"s_load_dwordx8 s[8:15], s[0:1], 0x10", "v_writelane_b32 v0, s8, 3", "s_mov_b32 s8, s0",
                   "v_readlane_b32 s8, v0, 3", "image_get_resinfo v[0:3], v0, s[8:15] dmask:0xf", "s_endpgm"}),
         ""},
        {"the lane's vector register overwritten",
         Assemble({"s_load_dwordx8 s[8:15], s[0:1], 0x10", "v_writelane_b32 v0, s8, 3", "v_mov_b32 v0, s0",
                   "v_readlane_b32 s8, v0, 3", "image_get_resinfo v[0:3], v0, s[8:15] dmask:0xf", "s_endpgm"}),
         "image descriptor s[8] at 0x4 not from user data"},
        {"a lane chosen by a scalar register",
         Assemble({"s_load_dwordx8 s[8:15], s[0:1], 0x10", "v_writelane_b32 v0, s8, 3", "v_readlane_b32 s8, v0, s2",
                   "image_get_resinfo v[0:3], v0, s[8:15] dmask:0xf", "s_endpgm"}),
         "image descriptor s[8] at 0x3 not from user data"},
        {"a sampler not from user data",
         Assemble({"s_load_dwordx8 s[8:15], s[0:1], 0x10",
                   "image_sample v[0:3], v[0:1], s[8:15], s[16:19] dmask:0xf", "s_endpgm"}),
         "sampler descriptor s[16] at 0x1 not from user data"},
        {"a format store through an untraced descriptor",
         Assemble({"buffer_store_format_x v0, v1, s[8:11], 0 idxen", "s_endpgm"}),
         "buffer store through a descriptor not from user data at 0x0"},
        {"a format load through an untraced descriptor",
         Assemble({"buffer_load_format_x v0, v1, s[8:11], 0 idxen", "s_endpgm"}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Analysis a = AnalyzeCode(c.code, kVertex, 2);
        EXPECT_EQ(a.error, c.error);
        // Ties the two outcomes together: the program is null exactly in the cases that expect an
        // error.
        EXPECT_EQ(a.program == nullptr, !c.error.empty());
    }

    // The lane slots name 64 x vector register + lane.
    Analysis lanes = AnalyzeCode(Assemble({"s_load_dwordx8 s[8:15], s[0:1], 0x10", "v_writelane_b32 v0, s8, 3",
                                   "v_readlane_b32 s8, v0, 3", "s_endpgm"}),
                         kVertex, 2);
    ASSERT_EQ(lanes.error, "");
    // v0 lane 3 gives 64 * 0 + 3 = 3. The write and the read must get the same slot, since that is
    // how the value saved by one is found again by the other.
    EXPECT_EQ(At(lanes, 1).laneSlot, 3);
    EXPECT_EQ(At(lanes, 2).laneSlot, 3);

    // An error keeps the records made before the failing instruction.
    Analysis partial = AnalyzeCode(Assemble({"s_load_dwordx8 s[8:15], s[0:1], 0x10", "s_load_dwordx4 s[16:19], s[0:1], 0x20",
                                     "image_sample v[0:3], v[0:1], s[8:15], s[16:19] dmask:0xf",
                                     "image_sample v[0:3], v[0:1], s[16:23], s[24:27] dmask:0xf", "s_endpgm"}),
                           kVertex, 2);
    // The two loads take pc 0 and 1 and the good sample 2 and 3, so the failing one is at 4. By
    // then the first sample has added its image and its sampler, and the loads their shared
    // window.
    EXPECT_EQ(partial.error, "image descriptor s[16] at 0x4 not from user data");
    EXPECT_EQ(partial.resources.size(), 2u);
    EXPECT_EQ(partial.constantRanges.size(), 1u);
}

// The load and the store take their format from the V#, so they share one typed buffer entry,
// reached through the pointer in s[4:5]. The tbuffer instruction uses the same V# but names a
// format itself and refers to no entry. The buffer descriptor list still holds the path just once
// for the three accesses. Each buffer instruction takes two dwords, which puts them at 1, 3 and 5.
TEST(GcnAnalyze, TypedBuffers) {
    Analysis a = AnalyzeCode(Assemble({"s_load_dwordx4 s[8:11], s[4:5], 0x0",
                               "buffer_load_format_x v0, v1, s[8:11], 0 idxen",
                               "buffer_store_format_x v0, v1, s[8:11], 0 idxen",
                               "tbuffer_load_format_x v0, v1, s[8:11], 0 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_FLOAT] idxen",
                               "s_endpgm"}),
                     kVertex, 6);
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.typedBuffers, (std::vector<DescriptorPath>{Path(4, 1, 0)}));
    EXPECT_EQ(At(a, 1).resource, 0);
    EXPECT_EQ(At(a, 3).resource, 0);
    EXPECT_EQ(At(a, 5).resource, -1); // typed loads carry their own format
    // One bit per typed buffer entry; bit 0 says that entry 0 is stored to.
    EXPECT_EQ(a.typedBufferStores, 1u);
    EXPECT_EQ(a.bufferDescriptors, (std::vector<DescriptorPath>{Path(4, 1, 0)}));
}

// Windows are stretches of bytes behind a user-data pointer which are laid out one after the other
// in the constants. A load with a window gets the dword index of its first value, one without gets
// -1. The programs below change the distance between loads, the total size and the kind of offset
// to reach each limit in turn.
TEST(GcnAnalyze, ConstantWindows) {
    // Two loads 0x10 and 0xF0 dwords in share [0x40, 0x3C4); the layout gives dwords 0 and 224.
    Analysis shared = AnalyzeCode(Assemble({"s_load_dword s12, s[0:1], 0x10", "s_load_dword s13, s[0:1], 0xf0", "s_endpgm"}),
                          kVertex, 2);
    ASSERT_EQ(shared.error, "");
    ASSERT_EQ(shared.constantRanges.size(), 1u);
    EXPECT_EQ(shared.constantRanges[0].begin, 0x40u);
    EXPECT_EQ(shared.constantRanges[0].end, 0x3C4u);
    EXPECT_EQ(shared.constantRanges[0].viaBufferDescriptor, 0);
    EXPECT_EQ(At(shared, 0).resource, 0);
    // 0xF0 dwords are byte 0x3C0, and (0x3C0 - 0x40) / 4 = 224. The gap between the two loads is
    // part of the window, so the total is 225 dwords for two dwords read.
    EXPECT_EQ(At(shared, 1).resource, 224);
    EXPECT_EQ(shared.constantDwords, 225u);

    // 2048 bytes apart: two windows of one pointer.
    Analysis apart = AnalyzeCode(Assemble({"s_load_dword s12, s[0:1], 0x0", "s_load_dword s12, s[0:1], 0x200", "s_endpgm"}),
                         kVertex, 2);
    ASSERT_EQ(apart.error, "");
    ASSERT_EQ(apart.constantRanges.size(), 2u);
    EXPECT_EQ(apart.constantRanges[1].begin, 0x800u);
    // The first window holds a single dword, so the second one, although it starts at byte 0x800
    // of the buffer, begins at constant dword 1.
    EXPECT_EQ(At(apart, 1).resource, 1);

    // Four pointers with 1024-byte windows fill the 4096 bytes; a fifth window gets none.
    Analysis full = AnalyzeCode(Assemble({"s_load_dwordx16 s[12:27], s[0:1], 0x0", "s_load_dwordx16 s[12:27], s[0:1], 0xf0",
                                  "s_load_dwordx16 s[12:27], s[2:3], 0x0", "s_load_dwordx16 s[12:27], s[2:3], 0xf0",
                                  "s_load_dwordx16 s[12:27], s[4:5], 0x0", "s_load_dwordx16 s[12:27], s[4:5], 0xf0",
                                  "s_load_dwordx16 s[12:27], s[6:7], 0x0", "s_load_dwordx16 s[12:27], s[6:7], 0xf0",
                                  "s_load_dwordx16 s[28:43], s[8:9], 0x0", "s_endpgm"}),
                        kVertex, 10);
    ASSERT_EQ(full.error, "");
    EXPECT_EQ(full.constantRanges.size(), 4u);
    EXPECT_EQ(full.constantDwords, 1024u);
    // The load at 0xF0 through s[6:7] is in the fourth window: three windows of 256 dwords precede
    // it and it starts 240 dwords into its own. Its 16 dwords end at 1024, exactly the total.
    EXPECT_EQ(At(full, 7).resource, 3 * 256 + 240);
    EXPECT_EQ(At(full, 8).resource, -1);
    // The load without a window is read through a traced pointer instead.
    ASSERT_EQ(full.pointerReads.size(), 1u);
    EXPECT_EQ(full.pointerReads[0].path, Path(8));
    EXPECT_EQ(full.pointerReads[0].begin, 0u);
    EXPECT_EQ(full.pointerReads[0].end, 64u);

    // A dword offset whose bytes end past 4 GiB gives no window and no pointer read.
    Analysis far = AnalyzeCode(Assemble({"s_load_dword s12, s[0:1], 0x3fffffff", "s_endpgm"}), kVertex, 2);
    // 0x3fffffff dwords are byte 0xFFFFFFFC; four more bytes give 0x100000000, which 32 bits
    // cannot hold. The load is then listed by its pc among the untracked ones, so it is not lost
    // silently.
    ASSERT_EQ(far.error, "");
    EXPECT_TRUE(far.constantRanges.empty());
    EXPECT_EQ(At(far, 0).resource, -1);
    EXPECT_TRUE(far.pointerReads.empty());
    EXPECT_EQ(far.untrackedLoads, (std::vector<u32>{0}));

    // A register offset gives no window.
    Analysis reg = AnalyzeCode(Assemble({"s_buffer_load_dword s4, s[8:11], s2", "s_endpgm"}), kVertex, 12);
    ASSERT_EQ(reg.error, "");
    EXPECT_TRUE(reg.constantRanges.empty());
    EXPECT_EQ(At(reg, 0).resource, -1);
    // The offset in s2 is unknown to the analysis, but the V# in s[8:11] is plain user data, so
    // the descriptor is still listed even though the load has no window.
    EXPECT_EQ(reg.bufferDescriptors, (std::vector<DescriptorPath>{Path(8)}));
}

// The branch at pc 6 jumps to 6 + 1 - 6 = 1, which makes the first load a loop head. s[4:5] is
// written again inside the loop, so loads through it get no constant window. Both ways into the
// loop leave a copy of s[0:1] there, however, so the path of the image descriptor is still known
// and its record is made.
TEST(GcnAnalyze, LoopHeadMakesRewrittenPointersUnstable) {
    Analysis a = AnalyzeCode(Assemble({"s_mov_b64 s[4:5], s[0:1]", "s_load_dword s6, s[4:5], 0x0",
                               "s_load_dwordx8 s[8:15], s[4:5], 0x10",
                               "image_get_resinfo v[0:3], v0, s[8:15] dmask:0xf", "s_mov_b64 s[4:5], s[0:1]",
                               "s_cbranch_scc0 -6", "s_endpgm"}),
                     kVertex, 2);
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.program->branchTargets, (std::set<u32>{1}));
    EXPECT_EQ(At(a, 1).resource, -1);
    EXPECT_EQ(At(a, 2).resource, -1);
    ASSERT_EQ(a.resources.size(), 1u);
    EXPECT_EQ(a.resources[0].path, Path(0, 1, 0x40));
    // Having no window is not the same as being untracked: the pointer's origin is known, so
    // neither load is listed.
    EXPECT_TRUE(a.untrackedLoads.empty());
}

// A 64-bit pointer is advanced by s_add_u32 on the low half and s_addc_u32 on the high half,
// joined by the carry in SCC. In the first case 0x100 plus the load's 4 dwords gives 0x110, and
// four dwords end at 0x120. A high constant of 1 is not followed, and a compare between the halves
// overwrites the carry. In both cases the load is listed as untracked instead.
TEST(GcnAnalyze, PointerArithmeticProvenance) {
    struct Case {
        const char* name;
        std::vector<u32> code;
        // Expected reads through traced pointers, in byte ranges. The loop advances by 16 bytes a
        // pass and its number of passes is not known from the code; the expected range of 0 to 128
        // covers eight such steps.
        std::vector<Gcn::PointerRead> reads;
        // The pcs of loads that could not be followed. They shift with literals: 0x100 and 0x12345
        // take a dword each, which puts the last load at 6 in the compare case and at 4 without
        // the compare.
        std::vector<u32> untracked;
    } cases[] = {
        {"pointer plus a constant",
         Assemble({"s_load_dwordx2 s[4:5], s[0:1], 0x0", "s_add_u32 s4, s4, 0x100", "s_addc_u32 s5, s5, 0",
                   "s_load_dwordx4 s[8:11], s[4:5], 0x4", "s_endpgm"}),
         {{Path(0, 1, 0), 0x110, 0x120}}, {}},
        {"a nonzero high constant",
         Assemble({"s_load_dwordx2 s[4:5], s[0:1], 0x0", "s_add_u32 s4, s4, 0x100", "s_addc_u32 s5, s5, 1",
                   "s_load_dwordx4 s[8:11], s[4:5], 0x4", "s_endpgm"}),
         {}, {4}},
        {"a compare between the halves",
         Assemble({"s_load_dwordx2 s[4:5], s[0:1], 0x0", "s_add_u32 s4, s4, 0x100", "s_cmp_eq_u32 s0, 0x12345",
                   "s_addc_u32 s5, s5, 0", "s_load_dwordx4 s[8:11], s[4:5], 0x4", "s_endpgm"}),
         {}, {6}},
        {"a pointer advanced in a loop",
         Assemble({"s_load_dwordx2 s[4:5], s[0:1], 0x0", "s_load_dwordx4 s[8:11], s[4:5], 0x0",
                   "s_add_u32 s4, s4, 16", "s_addc_u32 s5, s5, 0", "s_cbranch_scc0 -4", "s_endpgm"}),
         {{Path(0, 1, 0), 0, 128}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Analysis a = AnalyzeCode(c.code, kVertex, 2);
        ASSERT_EQ(a.error, "");
        // Fatal on purpose, because the loop below indexes both lists with one counter.
        ASSERT_EQ(a.pointerReads.size(), c.reads.size());
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            EXPECT_EQ(a.pointerReads[i].path, c.reads[i].path);
            EXPECT_EQ(a.pointerReads[i].begin, c.reads[i].begin);
            EXPECT_EQ(a.pointerReads[i].end, c.reads[i].end);
        }
        EXPECT_EQ(a.untrackedLoads, c.untracked);
    }
}

// Follows the four dwords of a V# in scalar registers up to the buffer instruction. One dword from
// vcc_lo is enough to lose the whole descriptor, and four lanes restored into s[4:7] count as the
// original s[0:3]. In the s_endpgm case the branch jumps from 0 to 4, past the load at 2, which no
// path reaches and which is therefore in neither list.
TEST(GcnAnalyze, BufferDescriptorProvenance) {
    struct Case {
        const char* name;
        std::vector<u32> code;
        u32 userSgprs;
        std::vector<DescriptorPath> descriptors;
        // The pcs of loads whose V# is unknown. In the overwritten-lanes case four writes, one
        // move and four reads take pc 0 to 8, so the load is at 9.
        std::vector<u32> untracked;
    } cases[] = {
        {"atomics are not noted as untracked loads, untraced loads are",
         Assemble({"s_mov_b32 s2, vcc_lo", "buffer_atomic_add v0, v1, s[4:7], 0 offen",
                   "buffer_load_dword v0, v1, s[0:3], 0 offen", "s_endpgm"}),
         8, {Path(4)}, {3}},
        {"a descriptor kept in lanes",
         Assemble({"v_writelane_b32 v1, s0, 0", "v_writelane_b32 v1, s1, 1", "v_writelane_b32 v1, s2, 2",
                   "v_writelane_b32 v1, s3, 3", "v_readlane_b32 s4, v1, 0", "v_readlane_b32 s5, v1, 1",
                   "v_readlane_b32 s6, v1, 2", "v_readlane_b32 s7, v1, 3",
                   "buffer_load_dword v0, v1, s[4:7], 0 offen", "s_endpgm"}),
         4, {Path(0)}, {}},
        {"the lanes overwritten in between",
         Assemble({"v_writelane_b32 v1, s0, 0", "v_writelane_b32 v1, s1, 1", "v_writelane_b32 v1, s2, 2",
                   "v_writelane_b32 v1, s3, 3", "v_mov_b32 v1, s0", "v_readlane_b32 s4, v1, 0",
                   "v_readlane_b32 s5, v1, 1", "v_readlane_b32 s6, v1, 2", "v_readlane_b32 s7, v1, 3",
                   "buffer_load_dword v0, v1, s[4:7], 0 offen", "s_endpgm"}),
         4, {}, {9}},
        {"code after an s_endpgm that nothing reaches",
         Assemble({"s_cbranch_scc0 3", "s_endpgm", "buffer_load_dword v0, v1, s[4:7], 0 offen", "s_endpgm"}), 0, {},
         {}},
        {"special registers are never tracked",
         Assemble({"s_mov_b32 s2, vcc_lo", "buffer_load_dword v0, v1, s[0:3], 0 offen", "s_endpgm"}), 4, {}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Analysis a = AnalyzeCode(c.code, kVertex, c.userSgprs);
        ASSERT_EQ(a.error, "");
        EXPECT_EQ(a.untrackedLoads, c.untracked);
        EXPECT_EQ(a.bufferDescriptors, c.descriptors);
    }
}

// The branch at 0 jumps to 3 and the s_branch at 2 to 4, so the buffer load at 4 sees s[4:7]
// filled through s[0:1] on one path and through s[2:3] on the other. Keeping just one of them
// would leave out a buffer the program may read, so both are expected, and the load counts as
// tracked.
TEST(GcnAnalyze, BothPathsOfAJoinReachTheDescriptorList) {
    Analysis a = AnalyzeCode(Assemble({"s_cbranch_scc0 2", "s_load_dwordx4 s[4:7], s[0:1], 0x0", "s_branch 1",
                                       "s_load_dwordx4 s[4:7], s[2:3], 0x0",
                                       "buffer_load_dword v0, v1, s[4:7], 0 offen", "s_endpgm"}),
                             kVertex, 4);
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.bufferDescriptors, (std::vector<DescriptorPath>{Path(0, 1, 0), Path(2, 1, 0)}));
    EXPECT_TRUE(a.untrackedLoads.empty());
}

// The pattern is a power built from log, multiply and exp, where the log result v4 is a factor of
// the multiply and its product v6 feeds the exp. The sample takes dwords 2 and 3, so log, multiply
// and exp are at 4, 5 and 6.
TEST(GcnAnalyze, PowSitesOfPixelShaders) {
    const std::vector<u32> pow = Assemble(
        {"s_load_dwordx8 s[8:15], s[0:1], 0x10", "s_load_dwordx4 s[16:19], s[0:1], 0x20",
         "image_sample v[0:3], v[0:1], s[8:15], s[16:19] dmask:0xf", "v_log_f32 v4, v5", "v_mul_f32 v6, v4, v0",
         "v_exp_f32 v7, v6", "s_endpgm"});
    Analysis a = AnalyzeCode(pow, kPixel, 2);
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(a.powSites.size(), 1u);
    // The key is twice the pc of the multiply, 2 * 5 = 10, while expPc is a plain pc.
    EXPECT_EQ(a.powSites[0].mulKey, 2u * 5);
    EXPECT_EQ(a.powSites[0].expPc, 6u);

    EXPECT_TRUE(AnalyzeCode(pow, kVertex, 2).powSites.empty());
    Analysis branchy = AnalyzeCode(Assemble({"s_load_dwordx8 s[8:15], s[0:1], 0x10", "s_load_dwordx4 s[16:19], s[0:1], 0x20",
                                     "image_sample v[0:3], v[0:1], s[8:15], s[16:19] dmask:0xf", "v_log_f32 v4, v5",
                                     "v_mul_f32 v6, v4, v0", "v_exp_f32 v7, v6", "s_cbranch_scc0 1",
                                     "v_mov_b32 v0, s0", "s_endpgm"}),
                           kPixel, 2);
    ASSERT_EQ(branchy.error, "");
    // The three instructions are unchanged and the branch comes after them, yet no site is
    // reported: a branch anywhere in this program is enough to rule the pattern out.
    EXPECT_TRUE(branchy.powSites.empty());
}

TEST(GcnAnalyze, DepthResolvePattern) {
    // Joins a fixed head, two loads of one image that differ in v2 (0, then 1) and the maximum of
    // both, with the exports under test. The parts are assembled apart and appended, which works
    // because neither holds a branch and the head's pcs do not depend on the tail.
    auto program = [](std::initializer_list<std::string> tail) {
        std::vector<u32> code = Assemble({"s_load_dwordx8 s[8:15], s[0:1], 0x10", "v_mov_b32 v2, 0",
                                          "image_load v4, v[0:3], s[8:15] dmask:0x1 unorm", "v_mov_b32 v2, 1",
                                          "image_load v5, v[0:3], s[8:15] dmask:0x1 unorm",
                                          "v_max_f32 v6, v4, v5"});
        const std::vector<u32> rest = Assemble(tail);
        code.insert(code.end(), rest.begin(), rest.end());
        return code;
    };
    const std::vector<u32> resolve = program({"exp mrtz v6, off, off, off done vm", "s_endpgm"});
    Analysis a = AnalyzeCode(resolve, kPixel, 2);
    ASSERT_EQ(a.error, "");
    // The slot is an index into the resource records; the one image of the program is record 0.
    EXPECT_EQ(a.depthResolveSlot, 0);
    const Gcn::DepthResolve found = Gcn::FindDepthResolve(*a.program);
    // The scalar load is at 0 and v_mov_b32 at 1, so the first image load is at 2. Two image loads
    // of two dwords and one more move put v_max_f32 at 7.
    EXPECT_EQ(found.loadPc, 2u);
    EXPECT_EQ(found.maxPc, 7u);
    EXPECT_EQ(found.resource, 0);

    EXPECT_EQ(AnalyzeCode(resolve, kVertex, 2).depthResolveSlot, -1);
    Analysis alsoColour = AnalyzeCode(program({"exp mrt0 v6, v6, v6, v6", "exp mrtz v6, off, off, off done vm", "s_endpgm"}),
                              kPixel, 2);
    ASSERT_EQ(alsoColour.error, "");
    // The depth export is the same as before; the additional export to mrt0 alone makes the
    // program something other than a depth resolve.
    EXPECT_EQ(alsoColour.depthResolveSlot, -1);
}

// The main program calls through s[2:3] and the fetch code returns through s[0:1]. Its
// instructions join the same program with pcs that start at 0x100000, so the two ranges do not
// collide: the scalar load is at 0x100000 and the format load at 0x100001. The input is filled by
// hand because AnalyzeCode takes no fetch code.
TEST(GcnAnalyze, FetchShaderRecordsAreAnalysedInPlace) {
    Gcn::Input input;
    const std::vector<u32> code = Assemble({"s_swappc_b64 s[0:1], s[2:3]", "s_endpgm"});
    const std::vector<u32> fetch = Assemble({"s_load_dwordx4 s[8:11], s[4:5], 0x0",
                                             "buffer_load_format_x v0, v1, s[8:11], 0 idxen", "s_setpc_b64 s[0:1]"});
    input.code = code;
    input.fetchCode = fetch;
    input.pgmRsrc2 = 6 << 1;
    Analysis a = Gcn::Analyze(input);
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.typedBuffers, (std::vector<DescriptorPath>{Path(4, 1, 0)}));
    EXPECT_EQ(At(a, 0x100001).resource, 0);
}

} // namespace

namespace {

// Programs stitched from random table lines (branches land anywhere, descriptors come from
// anywhere) end with a result or an error text, and a result's indices stay inside its records.
TEST(GcnAnalyze, StitchedProgramsEndWithAResultOrAnError) {
    const auto& rows = GcnTest::WordsTable();
    // A small linear congruential generator; u32 arithmetic wraps, which gives the modulus 2^32.
    // The fixed seed makes next() yield the same sequence in each run, and the shift drops the low
    // eight bits, which repeat with short periods in such generators.
    u32 seed = 2024;
    auto next = [&seed] {
        seed = seed * 1664525 + 1013904223;
        return seed >> 8;
    };
    int results = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<u32> code;
        const u32 length = 1 + next() % 60;
        for (u32 i = 0; i < length; ++i) {
            const auto& row = rows[next() % rows.size()];
            // Whole table lines are appended, words of literals included, so the straight-line
            // decoding stays in step; what can go wrong is where branches land and where
            // descriptors come from.
            code.insert(code.end(), row.words.begin(), row.words.end());
        }
        code.push_back(0xBF810000); // s_endpgm
        const Analysis a =
            AnalyzeCode(code, static_cast<u8>(next() % 3), next() % 32, static_cast<u8>(next() % 2));
        // Exactly one of the two outcomes holds: an error text with no program, or a program with
        // no error.
        ASSERT_EQ(a.error.empty(), a.program != nullptr);
        if (!a.program) {
            continue;
        }
        ++results;
        for (const Gcn::Instruction& inst : a.program->instructions) {
            if (inst.encoding == static_cast<u8>(Gcn::Encoding::MIMG)) {
                // The cast turns a resource of -1 into a huge number, so this also demands that an
                // image instruction in an accepted program has a record. For scalar loads -1 is a
                // valid answer, which is why the branch below filters it first.
                ASSERT_LT(static_cast<std::size_t>(inst.resource), a.resources.size());
            } else if (inst.encoding == static_cast<u8>(Gcn::Encoding::SMRD) && inst.resource >= 0) {
                ASSERT_LT(static_cast<u32>(inst.resource), a.constantDwords);
            }
        }
        for (const Gcn::PointerRead& r : a.pointerReads) {
            ASSERT_LT(r.begin, r.end);
        }
    }
    // Rounds that end in an error skip the index checks, so without this line the test would pass
    // even if each round failed early.
    EXPECT_GT(results, 40); // enough rounds reach the passes after decoding
}

} // namespace
