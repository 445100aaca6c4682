// Scalar ALU instructions run on the device through the harness, against values worked out by
// hand from the instruction set's definition. Every program runs one invocation, so EXEC holds
// lane 0 alone at entry; the cases are lane-independent unless their name says otherwise.
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run_fixture.h"

namespace GcnRunTest {
namespace {

// A row of the table: a program, its inputs and the five values the epilogue should store. The
// expected values default to what the frame starts with, but they are positional: a compare that
// touches only SCC still has to write out kS4 and kS5 to reach scc, as in kS4, kS5, 1.
struct ScalarCase {
    const char* name;
    // Run ahead of the epilogue, which stores from lane 0. Lines that turn that lane off in EXEC
    // need a closing s_mov_b64 exec, -1, or the results stay at the sentinel.
    std::vector<std::string> lines;
    // Goes to s0 to s3. Entries left out are zero: {7} gives s0 = 7 and zero in the other three.
    std::array<u32, 4> in;
    // For a 64-bit result s4 is the low word and s5 the high one. s_lshl_b64 of 0xF_F0000001 by 4
    // gives 0xFF_00000010, so its row expects 0x10 here and 0xFF in s5.
    u32 s4 = kS4;
    u32 s5 = kS5;
    // SCC is clear at entry, so an instruction that leaves it alone is expected to give 0, or 1
    // when the row starts with kSetScc.
    u32 scc = 0;
    u32 s6 = kS6;
    u32 s7 = kS7;
};

// SCC set by a compare that is always true.
const std::string kSetScc = "s_cmp_eq_u32 s0, s0";

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
// As a worked row, s_bfe_u32 takes the offset from the low 5 bits of its second source and the
// width from bit 16 up: 0x00080004 means offset 4 and width 8, 0x12345678 shifted right by 4 is
// 0x01234567, and its low 8 bits are 0x67.
const std::vector<ScalarCase>& Cases() {
    // In the save-EXEC rows s4 and s5 get the old EXEC, 1, and s6 and s7 a copy of the new one.
    // With source 3, s_andn2_saveexec_b64 computes 3 & ~1 = 2, so s6 is 2 and SCC is 1 because the
    // result is not zero. Lane 0 is now off, hence the last line that sets EXEC to -1. The
    // s_xnor_saveexec_b64 row does without it: ~(1 ^ 1) is all ones. s_wqm_b32 fills each group of
    // four bits that has one set: 0x12 has bits 1 and 4, which gives 0xFF.
    static const std::vector<ScalarCase> cases = {
        // Carries, borrows and signed overflow.
        {"s_add_u32 carries out", {"s_add_u32 s4, s0, s1"}, {0xFFFFFFFF, 1}, 0, kS5, 1},
        {"s_add_u32 without carry", {"s_add_u32 s4, s0, s1"}, {5, 7}, 12, kS5, 0},
        {"s_sub_u32 borrows", {"s_sub_u32 s4, s0, s1"}, {0, 1}, 0xFFFFFFFF, kS5, 1},
        {"s_add_i32 overflows", {"s_add_i32 s4, s0, s1"}, {0x7FFFFFFF, 1}, 0x80000000, kS5, 1},
        {"s_add_i32 -1 + 1 does not overflow", {"s_add_i32 s4, s0, s1"}, {0xFFFFFFFF, 1}, 0, kS5, 0},
        {"s_sub_i32 overflows", {"s_sub_i32 s4, s0, s1"}, {0x80000000, 1}, 0x7FFFFFFF, kS5, 1},
        {"s_addc_u32 carry in and out", {kSetScc, "s_addc_u32 s4, s0, s1"}, {0xFFFFFFFF, 0}, 0, kS5, 1},
        {"s_addc_u32 without carry in", {"s_addc_u32 s4, s0, s1"}, {0xFFFFFFFF, 0}, 0xFFFFFFFF, kS5, 0},
        {"s_subb_u32 borrow in", {kSetScc, "s_subb_u32 s4, s0, s1"}, {5, 5}, 0xFFFFFFFF, kS5, 1},
        {"s_subb_u32 without borrow", {"s_subb_u32 s4, s0, s1"}, {5, 3}, 2, kS5, 0},
        {"s_min_i32", {"s_min_i32 s4, s0, s1"}, {0xFFFFFFFE, 3}, 0xFFFFFFFE, kS5, 1},
        {"s_max_i32", {"s_max_i32 s4, s0, s1"}, {0xFFFFFFFE, 3}, 3, kS5, 0},
        {"s_max_u32", {"s_max_u32 s4, s0, s1"}, {0xFFFFFFFE, 3}, 0xFFFFFFFE, kS5, 1},
        {"s_min_u32 of equals", {"s_min_u32 s4, s0, s1"}, {9, 9}, 9, kS5, 0},
        {"s_cselect_b32 with SCC clear", {"s_cselect_b32 s4, s0, s1"}, {1, 2}, 2, kS5, 0},
        {"s_cselect_b64 with SCC set", {kSetScc, "s_cselect_b64 s[4:5], s[0:1], s[2:3]"}, {1, 2, 3, 4}, 1, 2, 1},
        {"s_mul_i32", {"s_mul_i32 s4, s0, s1"}, {0xFFFFFFF0, 3}, 0xFFFFFFD0, kS5, 0},
        {"s_absdiff_i32", {"s_absdiff_i32 s4, s0, s1"}, {3, 10}, 7, kS5, 1},
        // Shifts: counts are taken modulo the width.
        {"s_lshl_b32 by 33 shifts by 1", {"s_lshl_b32 s4, s0, s1"}, {1, 33}, 2, kS5, 1},
        {"s_lshr_b32 to zero", {"s_lshr_b32 s4, s0, s1"}, {1, 1}, 0, kS5, 0},
        {"s_ashr_i32", {"s_ashr_i32 s4, s0, s1"}, {0x80000000, 31}, 0xFFFFFFFF, kS5, 1},
        {"s_lshl_b64", {"s_lshl_b64 s[4:5], s[0:1], s2"}, {0xF0000001, 0xF, 4}, 0x10, 0xFF, 1},
        {"s_lshr_b64 by 64 shifts by 0", {"s_lshr_b64 s[4:5], s[0:1], s2"}, {0x01234567, 0x89ABCDEF, 64},
         0x01234567, 0x89ABCDEF, 1},
        {"s_ashr_i64", {"s_ashr_i64 s[4:5], s[0:1], s2"}, {0x01234567, 0x89ABCDEF, 36}, 0xF89ABCDE, 0xFFFFFFFF, 1},
        // Bit fields.
        {"s_bfm_b32", {"s_bfm_b32 s4, s0, s1"}, {4, 8}, 0xF00, kS5, 0},
        {"s_bfe_u32 bits 4-11", {"s_bfe_u32 s4, s0, s1"}, {0x12345678, 0x00080004}, 0x67, kS5, 1},
        {"s_bfe_u32 width 32 takes the rest", {"s_bfe_u32 s4, s0, s1"}, {0x12345678, 0x00200004}, 0x01234567, kS5, 1},
        {"s_bfe_u32 width 0", {"s_bfe_u32 s4, s0, s1"}, {0x12345678, 0x00000004}, 0, kS5, 0},
        {"s_bfe_i32 sign-extends", {"s_bfe_i32 s4, s0, s1"}, {0x80, 0x00080000}, 0xFFFFFF80, kS5, 1},
        {"s_bfe_i32 of 0xF0 at 4 width 4", {"s_bfe_i32 s4, s0, s1"}, {0xF0, 0x00040004}, 0xFFFFFFFF, kS5, 1},
        {"s_bfe_i32 positive field", {"s_bfe_i32 s4, s0, s1"}, {0x70, 0x00040004}, 7, kS5, 1},
        {"s_bfe_i32 width 0", {"s_bfe_i32 s4, s0, s1"}, {0xF0, 0x00000004}, 0, kS5, 0},
        {"s_bfe_i32 width 40 takes the rest", {"s_bfe_i32 s4, s0, s1"}, {0x80000000, 0x00280004}, 0xF8000000, kS5, 1},
        // Logic operations, 32 and 64 bits.
        {"s_and_b32", {"s_and_b32 s4, s0, s1"}, {0xFF00FF00, 0x0FF00FF0}, 0x0F000F00, kS5, 1},
        {"s_and_b32 to zero", {"s_and_b32 s4, s0, s1"}, {0xF0, 0x0F}, 0, kS5, 0},
        {"s_or_b32", {"s_or_b32 s4, s0, s1"}, {0xFF00FF00, 0x0FF00FF0}, 0xFFF0FFF0, kS5, 1},
        {"s_xor_b32", {"s_xor_b32 s4, s0, s1"}, {0xFF00FF00, 0x0FF00FF0}, 0xF0F0F0F0, kS5, 1},
        {"s_andn2_b32", {"s_andn2_b32 s4, s0, s1"}, {0xFF00FF00, 0x0FF00FF0}, 0xF000F000, kS5, 1},
        {"s_orn2_b32", {"s_orn2_b32 s4, s0, s1"}, {0xFF00FF00, 0x0FF00FF0}, 0xFF0FFF0F, kS5, 1},
        {"s_nand_b32", {"s_nand_b32 s4, s0, s1"}, {0xFF00FF00, 0x0FF00FF0}, 0xF0FFF0FF, kS5, 1},
        {"s_nor_b32", {"s_nor_b32 s4, s0, s1"}, {0xFF00FF00, 0x0FF00FF0}, 0x000F000F, kS5, 1},
        {"s_xnor_b32", {"s_xnor_b32 s4, s0, s1"}, {0xFF00FF00, 0x0FF00FF0}, 0x0F0F0F0F, kS5, 1},
        {"s_xor_b64 sets SCC from the high word", {"s_xor_b64 s[4:5], s[0:1], s[2:3]"}, {0xFFFFFFFF, 0, 0xFFFFFFFF, 1},
         0, 1, 1},
        {"s_andn2_b64", {"s_andn2_b64 s[4:5], s[0:1], s[2:3]"}, {0xF, 0xF0, 0x3, 0x30}, 0xC, 0xC0, 1},
        {"s_nor_b64 to zero", {"s_nor_b64 s[4:5], s[0:1], s[2:3]"}, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0}, 0, 0, 0},
        // SOPK: immediates sign-extended, or zero-extended for the unsigned compares.
        {"s_movk_i32 sign-extends", {"s_movk_i32 s4, 0x8000"}, {}, 0xFFFF8000, kS5, 0},
        {"s_cmovk_i32 with SCC clear keeps", {"s_cmovk_i32 s4, 0x1234"}, {}, kS4, kS5, 0},
        {"s_cmovk_i32 with SCC set", {kSetScc, "s_cmovk_i32 s4, 0x1234"}, {}, 0x1234, kS5, 1},
        {"s_cmpk_lt_i32 compares with -1", {"s_cmpk_lt_i32 s0, 0xffff"}, {0xFFFFFFFE}, kS4, kS5, 1},
        {"s_cmpk_lt_u32 compares with 65535", {"s_cmpk_lt_u32 s0, 0xffff"}, {0xFFFFFFFE}, kS4, kS5, 0},
        {"s_cmpk_lt_u32 below 65535", {"s_cmpk_lt_u32 s0, 0xffff"}, {0xFFFE}, kS4, kS5, 1},
        {"s_cmpk_eq_i32", {"s_cmpk_eq_i32 s0, 0x7"}, {7}, kS4, kS5, 1},
        {"s_addk_i32 overflows", {"s_mov_b32 s4, 0x7fffffff", "s_addk_i32 s4, 0x1"}, {}, 0x80000000, kS5, 1},
        {"s_mulk_i32", {"s_mov_b32 s4, s0", "s_mulk_i32 s4, 0xfffd"}, {5}, 0xFFFFFFF1, kS5, 0},
        {"s_getreg_b32 writes 0", {"s_getreg_b32 s4, hwreg(HW_REG_MODE)"}, {}, 0, kS5, 0},
        {"s_setreg_imm32_b32 does nothing", {"s_setreg_imm32_b32 hwreg(HW_REG_MODE), 0x10"}, {}, kS4, kS5, 0},
        // SOP1.
        {"s_cmov_b32 with SCC set", {kSetScc, "s_cmov_b32 s4, s1"}, {0, 7}, 7, kS5, 1},
        {"s_cmov_b64 with SCC clear keeps", {"s_cmov_b64 s[4:5], s[0:1]"}, {1, 2}, kS4, kS5, 0},
        {"s_not_b32", {"s_not_b32 s4, s0"}, {0xFFFFFFFF}, 0, kS5, 0},
        {"s_not_b64", {"s_not_b64 s[4:5], s[0:1]"}, {0xFFFFFFFF, 0}, 0, 0xFFFFFFFF, 1},
        {"s_wqm_b32", {"s_wqm_b32 s4, s0"}, {0x12}, 0xFF, kS5, 1},
        {"s_wqm_b32 of the end quads", {"s_wqm_b32 s4, s0"}, {0x80000001}, 0xF000000F, kS5, 1},
        // Lavapipe's subgroups are 8 lanes wide: the 64-bit mask is a narrow one, its high word ignored.
        {"s_wqm_b64 on an 8-lane subgroup", {"s_wqm_b64 s[4:5], s[0:1]"}, {0x12, 0x80000000}, 0xFF, 0, 1},
        {"s_wqm_b64 on an 8-lane subgroup ignores the high word", {"s_wqm_b64 s[4:5], s[0:1]"}, {0, 1}, 0, 0, 0},
        {"s_brev_b32", {"s_brev_b32 s4, s0"}, {1}, 0x80000000, kS5, 0},
        {"s_bcnt1_i32_b32", {"s_bcnt1_i32_b32 s4, s0"}, {0xF0F0F0F0}, 16, kS5, 1},
        {"s_bcnt1_i32_b32 of 0", {"s_bcnt1_i32_b32 s4, s0"}, {0}, 0, kS5, 0},
        {"s_bcnt1_i32_b64", {"s_bcnt1_i32_b64 s4, s[0:1]"}, {0xF0F0F0F0, 1}, 17, kS5, 1},
        {"s_ff1_i32_b32", {"s_ff1_i32_b32 s4, s0"}, {0x100}, 8, kS5, 0},
        {"s_ff1_i32_b32 of 0", {"s_ff1_i32_b32 s4, s0"}, {0}, 0xFFFFFFFF, kS5, 0},
        {"s_flbit_i32_b32 of 1", {"s_flbit_i32_b32 s4, s0"}, {1}, 31, kS5, 0},
        {"s_flbit_i32_b32", {"s_flbit_i32_b32 s4, s0"}, {0x8000}, 16, kS5, 0},
        {"s_flbit_i32_b32 of 0", {"s_flbit_i32_b32 s4, s0"}, {0}, 0xFFFFFFFF, kS5, 0},
        {"s_sext_i32_i8", {"s_sext_i32_i8 s4, s0"}, {0x180}, 0xFFFFFF80, kS5, 0},
        {"s_sext_i32_i16", {"s_sext_i32_i16 s4, s0"}, {0x17FFF}, 0x7FFF, kS5, 0},
        {"s_bitset0_b32", {"s_bitset0_b32 s4, s0"}, {34}, 0xA4A4A4A0, kS5, 0},
        {"s_bitset1_b32", {"s_bitset1_b32 s4, s0"}, {32}, 0xA4A4A4A5, kS5, 0},
        {"s_abs_i32", {"s_abs_i32 s4, s0"}, {0xFFFFFFFB}, 5, kS5, 1},
        // Save-EXEC: the old EXEC (lane 0 alone) to the destination, the new one to EXEC, then SCC.
        {"s_and_saveexec_b64 with a zero source",
         {"s_and_saveexec_b64 s[4:5], s[0:1]", "s_mov_b64 s[6:7], exec", "s_mov_b64 exec, -1"}, {0, 0}, 1, 0, 0, 0,
         0},
        {"s_or_saveexec_b64", {"s_or_saveexec_b64 s[4:5], s[0:1]", "s_mov_b64 s[6:7], exec", "s_mov_b64 exec, -1"},
         {0xFF00, 0}, 1, 0, 1, 0xFF01, 0},
        {"s_xnor_saveexec_b64", {"s_xnor_saveexec_b64 s[4:5], s[0:1]", "s_mov_b64 s[6:7], exec"}, {1, 0}, 1, 0, 1,
         0xFFFFFFFF, 0xFFFFFFFF},
        {"s_xor_saveexec_b64", {"s_xor_saveexec_b64 s[4:5], s[0:1]", "s_mov_b64 s[6:7], exec", "s_mov_b64 exec, -1"},
         {3, 0}, 1, 0, 1, 2, 0},
        {"s_andn2_saveexec_b64", {"s_andn2_saveexec_b64 s[4:5], s[0:1]", "s_mov_b64 s[6:7], exec", "s_mov_b64 exec, -1"},
         {3, 0}, 1, 0, 1, 2, 0},
        {"s_orn2_saveexec_b64", {"s_orn2_saveexec_b64 s[4:5], s[0:1]", "s_mov_b64 s[6:7], exec", "s_mov_b64 exec, -1"},
         {0, 0}, 1, 0, 1, 0xFFFFFFFE, 0xFFFFFFFF},
        {"s_nand_saveexec_b64", {"s_nand_saveexec_b64 s[4:5], s[0:1]", "s_mov_b64 s[6:7], exec", "s_mov_b64 exec, -1"},
         {1, 0}, 1, 0, 1, 0xFFFFFFFE, 0xFFFFFFFF},
        {"s_nor_saveexec_b64", {"s_nor_saveexec_b64 s[4:5], s[0:1]", "s_mov_b64 s[6:7], exec", "s_mov_b64 exec, -1"},
         {0xFFFFFFFE, 0xFFFFFFFF}, 1, 0, 0, 0, 0},
        // SOPC.
        {"s_setvskip does nothing", {"s_setvskip s0, s1"}, {1, 2}, kS4, kS5, 0},
        {"s_cmp_le_u32", {"s_cmp_le_u32 s0, s1"}, {0xFFFFFFFF, 1}, kS4, kS5, 0},
        {"s_cmp_eq_i32", {"s_cmp_eq_i32 s0, s1"}, {0xFFFFFFFF, 0xFFFFFFFF}, kS4, kS5, 1},
        {"s_cmp_lt_i32", {"s_cmp_lt_i32 s0, s1"}, {0xFFFFFFFF, 1}, kS4, kS5, 1},
        {"s_cmp_lt_u32", {"s_cmp_lt_u32 s0, s1"}, {0xFFFFFFFF, 1}, kS4, kS5, 0},
        {"s_cmp_ge_u32", {"s_cmp_ge_u32 s0, s1"}, {0xFFFFFFFF, 1}, kS4, kS5, 1},
        {"s_cmp_gt_i32", {"s_cmp_gt_i32 s0, s1"}, {0x80000000, 1}, kS4, kS5, 0},
        {"s_cmp_ge_i32", {"s_cmp_ge_i32 s0, s1"}, {0xFFFFFFFF, 0xFFFFFFFF}, kS4, kS5, 1},
        {"s_cmp_gt_u32", {"s_cmp_gt_u32 s0, s1"}, {0x80000000, 1}, kS4, kS5, 1},
        {"s_cmp_lg_i32", {"s_cmp_lg_i32 s0, s1"}, {3, 3}, kS4, kS5, 0},
        {"s_cmp_le_i32", {"s_cmp_le_i32 s0, s1"}, {3, 3}, kS4, kS5, 1},
        {"s_bitcmp1_b32 takes the bit modulo 32", {"s_bitcmp1_b32 s0, s1"}, {0x10, 36}, kS4, kS5, 1},
        {"s_bitcmp0_b32", {"s_bitcmp0_b32 s0, s1"}, {0x10, 36}, kS4, kS5, 0},
        {"s_bitcmp1_b64", {"s_bitcmp1_b64 s[0:1], s2"}, {0, 0x100, 40}, kS4, kS5, 1},
        {"s_bitcmp0_b64 takes the bit modulo 64", {"s_bitcmp0_b64 s[0:1], s2"}, {0, 0x80000000, 127}, kS4, kS5, 0},
        // Operands.
        {"VCCZ with only the high half set", {"s_mov_b64 vcc, s[0:1]", "s_mov_b32 s4, src_vccz"}, {0, 1}, 0, kS5, 0},
        {"VCCZ with VCC clear", {"s_mov_b64 vcc, s[0:1]", "s_mov_b32 s4, src_vccz"}, {0, 0}, 1, kS5, 0},
        {"EXECZ with a live lane", {"s_mov_b32 s4, src_execz"}, {}, 0, kS5, 0},
        {"EXEC as a 64-bit source holds lane 0", {"s_mov_b64 s[4:5], exec"}, {}, 1, 0, 0},
        {"M0", {"s_mov_b32 m0, s0", "s_mov_b32 s4, m0"}, {0x1234}, 0x1234, kS5, 0},
        {"SCC as an operand", {kSetScc, "s_mov_b32 s4, src_scc"}, {}, 1, kS5, 1},
        {"a 64-bit literal has a zero high word", {"s_mov_b64 s[4:5], 0x12345678"}, {}, 0x12345678, 0, 0},
    };
    return cases;
}

// Takes the device check from OnDevice::SetUp, so that these tests are skipped rather than failed
// on a machine without a device.
class ScalarAlu : public OnDevice {};

TEST_F(ScalarAlu, CasesWorkedOutByHand) {
    for (const ScalarCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        Frame frame;
        frame.inputs = c.in;
        const TestSupport::GcnRun run = RunFrame(Program(c.lines), frame);
        // A run that was not dispatched ends the whole test here, the rows after it included. The
        // comparisons below use EXPECT, so one row can report several wrong registers and the loop
        // goes on.
        ASSERT_TRUE(run.dispatched) << run.error;
        const Results r = FrameResults(run);
        // All five values are compared even when the instruction writes only one, which catches a
        // stray write: s_cmp_lt_i32 has to leave s4 to s7 at their starting values.
        EXPECT_EQ(r.s4, c.s4);
        EXPECT_EQ(r.s5, c.s5);
        EXPECT_EQ(r.scc, c.scc);
        EXPECT_EQ(r.s6, c.s6);
        EXPECT_EQ(r.s7, c.s7);
    }
}

// Every inline constant code and a literal, as 32-bit and as 64-bit operands, in one program.
// The expected values are those of the assembly text itself: integers sign-extended, floats as
// single bits and, in 64-bit form, as the high word of the double.
TEST_F(ScalarAlu, InlineConstantsAndLiteral) {
    // The order of this list fixes the layout of the result buffer: 65 texts for 0 to 64, 16 for
    // -1 to -16 and 8 floats make 89. At 12 bytes each they take 1068 of the buffer's 4096 bytes,
    // and further texts have to fit in the rest.
    std::vector<std::string> texts;
    for (int i = 0; i <= 64; ++i) {
        texts.push_back(std::to_string(i));
    }
    for (int i = -1; i >= -16; --i) {
        texts.push_back(std::to_string(i));
    }
    for (const char* f : {"0.5", "-0.5", "1.0", "-1.0", "2.0", "-2.0", "4.0", "-4.0"}) {
        texts.push_back(f);
    }
    // s100 is the byte offset of the next store. It lies outside the s0-s15 that the frame loads,
    // so it has to be cleared first, and the writes to s4 and s5 below do not disturb it.
    std::vector<std::string> lines = {"s_mov_b32 s100, 0"};
    // Appends the dword in source to the results. A buffer store takes its data from a VGPR, hence
    // the copy to v0. The s_add_u32 overwrites SCC, which no line of this program reads.
    auto store = [&](const char* source) {
        lines.push_back(fmt::format("v_mov_b32 v0, {}", source));
        lines.push_back(StoreAt("s100"));
        lines.push_back("s_add_u32 s100, s100, 4");
    };
    // Each text leaves three dwords: the 32-bit value, then the low and the high word of the
    // 64-bit one. The first store has to come before s_mov_b64, which overwrites s4.
    for (const std::string& t : texts) {
        lines.push_back(fmt::format("s_mov_b32 s4, {}", t));
        store("s4");
        lines.push_back(fmt::format("s_mov_b64 s[4:5], {}", t));
        store("s4");
        store("s5");
    }
    // The literal adds one last dword behind the 89 groups, at byte 89 * 12 = 1068.
    lines.push_back("s_mov_b32 s4, 0x3e22f983");
    store("s4");
    lines.push_back("s_endpgm");
    // The standard epilogue is left out because its stores to bytes 0 to 16 would overwrite the
    // first results; that is why the lines carry their own s_endpgm.
    const TestSupport::GcnRun run = RunFrame(Program(lines, false), Frame{});
    ASSERT_TRUE(run.dispatched) << run.error;
    // Walks the texts in the order in which the program stored them: group i starts at byte 12 *
    // i, so -1, at index 65, is found at byte 780.
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        u32 single, low, high;
        // The decimal point alone tells a float from an integer here, so a float text has to be
        // written with one.
        if (texts[i].find('.') != std::string::npos) {
            const double d = std::stod(texts[i]);
            // The 64-bit form puts the upper half of the double in the high word and leaves the
            // low word zero. For 4.0 the single is 0x40800000 and the high word 0x40100000.
            single = std::bit_cast<u32>(static_cast<float>(d));
            low = 0;
            high = static_cast<u32>(std::bit_cast<u64>(d) >> 32);
        } else {
            // Going through s64 gives the sign extension: -16 is 0xFFFFFFF0 in the low word and
            // 0xFFFFFFFF in the high one, while 64 has a zero high word.
            const s64 v = std::stoll(texts[i]);
            single = low = static_cast<u32>(v);
            high = static_cast<u32>(static_cast<u64>(v) >> 32);
        }
        EXPECT_EQ(TestSupport::DwordAt(run.buffers[0], 12 * i), single);
        EXPECT_EQ(TestSupport::DwordAt(run.buffers[0], 12 * i + 4), low);
        EXPECT_EQ(TestSupport::DwordAt(run.buffers[0], 12 * i + 8), high);
    }
    // On this instruction set 1/(2*pi) is no inline constant: it travels as a literal.
    EXPECT_EQ(TestSupport::DwordAt(run.buffers[0], 12 * texts.size()), 0x3E22F983u);
}

struct ErrorCase {
    const char* name;
    std::vector<std::string> lines;
    // Compared as a whole. An unsupported opcode is named by its encoding and decimal number, with
    // its position in dwords in hex; operand and destination errors give no position.
    const char* error;
};

// Unsupported opcodes and operand codes fail the translation with their texts; the first one
// of a program wins. Rows in angle brackets are hand-made words the assembler refuses.
TEST(ScalarAluErrors, TextsOfUnsupportedOpcodesAndOperands) {
    // In the s_getpc_b64 row the s_mov_b32 takes dword 0, so the error is at 0x1. The last two
    // rows pin the order of the checks: s_bfe_u64 alone reports sop2 41, but with operand 125 as a
    // source it reports the operand, and an operand error in the first instruction hides the
    // s_getpc_b64 after it.
    const ErrorCase cases[] = {
        {"s_getpc_b64", {"s_mov_b32 s4, s0", "s_getpc_b64 s[4:5]"}, "sop1 31 at 0x1"},
        {"s_quadmask_b32", {"s_quadmask_b32 s4, s0"}, "sop1 44 at 0x0"},
        {"s_bfe_u64", {"s_bfe_u64 s[4:5], s[0:1], s2"}, "sop2 41 at 0x0"},
        {"s_cbranch_i_fork", {"s_cbranch_i_fork s[0:1], 4"}, "sopk 17 at 0x0"},
        {"SOPC opcode 17", {"<sopc 17 s0, s1>"}, "sopc 17 at 0x0"},
        {"operand 125", {"<s_mov_b32 s4, operand 125>"}, "operand 125"},
        {"operand 209", {"<s_mov_b32 s4, operand 209>"}, "operand 209"},
        {"operand 248", {"<s_mov_b32 s4, operand 248>"}, "operand 248"},
        {"operand 254", {"v_mov_b32 v0, src_lds_direct"}, "operand 254"},
        {"64-bit operand 251", {"s_mov_b64 s[4:5], src_vccz"}, "64-bit operand 251"},
        {"destination 125", {"<s_mov_b32 destination 125, s0>"}, "destination 125"},
        {"64-bit destination 104", {"<s_mov_b64 destination 104, s[0:1]>"}, "64-bit destination 104"},
        {"64-bit destination M0", {"<s_mov_b64 destination 124, s[0:1]>"}, "64-bit destination 124"},
        {"an operand is read before the opcode", {"<s_bfe_u64 s[4:5], s[0:1], operand 125>"}, "operand 125"},
        {"the first error wins", {"<s_mov_b32 s4, operand 125>", "s_getpc_b64 s[4:5]"}, "operand 125"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The epilogue is appended here as well, but it does not show in the errors, since each
        // program already fails in its own lines.
        const TestSupport::GcnRun run = RunFrame(Program(c.lines), Frame{});
        EXPECT_FALSE(run.translated);
        EXPECT_EQ(run.error, c.error);
    }
}

} // namespace
} // namespace GcnRunTest
