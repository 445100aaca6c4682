// Scalar ALU instructions (SOP2, SOPK, SOP1, SOPC): integer arithmetic on the register variables
// that every lane computes alike, SCC, the whole-quad masks and the save-EXEC family.
#include <spirv/unified1/GLSL.std.450.h>

#include "gpu/gcn/emitter.h"

namespace Gcn {

namespace {

// Compare opcodes in the order eq, lg, gt, ge, lt, le.
constexpr u32 kSignedCompares[] = {spv::OpIEqual,     spv::OpINotEqual,   spv::OpSGreaterThan,
                                   spv::OpSGreaterThanEqual, spv::OpSLessThan, spv::OpSLessThanEqual};
constexpr u32 kUnsignedCompares[] = {spv::OpIEqual,     spv::OpINotEqual,   spv::OpUGreaterThan,
                                     spv::OpUGreaterThanEqual, spv::OpULessThan, spv::OpULessThanEqual};

} // namespace

u32 Emitter::EmitLogicOp(u32 kind, u32 a, u32 b, u32 type) {
    auto op = [&](u32 code, u32 x, u32 y) { return Emit(code, type, {x, y}); };
    auto inv = [&](u32 x) { return Emit(spv::OpNot, type, {x}); };
    switch (kind) {
    case 0:
        return op(spv::OpBitwiseAnd, a, b);
    case 1:
        return op(spv::OpBitwiseOr, a, b);
    case 2:
        return op(spv::OpBitwiseXor, a, b);
    case 3:
        return op(spv::OpBitwiseAnd, a, inv(b));
    case 4:
        return op(spv::OpBitwiseOr, a, inv(b));
    case 5:
        return inv(op(spv::OpBitwiseAnd, a, b));
    case 6:
        return inv(op(spv::OpBitwiseOr, a, b));
    default:
        return inv(op(spv::OpBitwiseXor, a, b));
    }
}

u32 Emitter::EmitWqm32(u32 x) {
    const u32 t = EmitBitwiseOr(EmitBitwiseOr(x, EmitShiftRightConstant(x, 1)),
                                EmitBitwiseOr(EmitShiftRightConstant(x, 2), EmitShiftRightConstant(x, 3)));
    return EmitIMul(EmitAndConstant(t, 0x11111111), ConstU(15));
}

u32 Emitter::EmitWqm64(u32 x) {
    auto shr = [&](u32 k) { return EmitShiftRightConstantU64(x, k); };
    const u32 t = EmitBinaryU64(spv::OpBitwiseOr, EmitBinaryU64(spv::OpBitwiseOr, x, shr(1)),
                                EmitBinaryU64(spv::OpBitwiseOr, shr(2), shr(3)));
    const u32 quads = EmitBinaryU64(spv::OpBitwiseAnd, t, ConstantU64(0x1111111111111111));
    const u32 wide = EmitBinaryU64(spv::OpIMul, quads, ConstantU64(15));
    // A narrow subgroup is a wave of its own: only the low word holds lanes.
    const u32 narrow = EmitUConvertU64(EmitWqm32(EmitUConvertU32(x)));
    return EmitSelectTyped(ids.u64Type, EmitWideSubgroupTest(), wide, narrow);
}

void Emitter::EmitScalarAlu(const Instruction& inst) {
    const u32 boolType = ids.boolType;
    const u32 u64 = ids.u64Type;
    auto nonZero = [&](u32 v) { return EmitNonZero(v); };
    auto loadScc = [&] { return EmitLoad(boolType, ids.scc); };
    auto sccAsOne = [&] { return EmitSelectU32(loadScc(), ConstU(1), ConstU(0)); };
    auto bit31 = [&](u32 v) { return nonZero(EmitAndConstant(v, 0x80000000)); };
    auto fail = [&](const char* format) { SetError(FormatError(format, inst.opcode, inst.pc)); };

    switch (static_cast<Encoding>(inst.encoding)) {
    case Encoding::SOP2: {
        const u32 s0 = ReadOperand(inst.src0, inst.literal);
        const u32 s1 = ReadOperand(inst.src1, inst.literal);
        if (!error.empty()) {
            return;
        }
        const u32 op = inst.opcode;
        if (op >= 14 && op <= 29) {
            const u32 kind = (op - 14) >> 1;
            if ((op & 1) == 0) {
                const u32 d = EmitLogicOp(kind, s0, s1, ids.uintType);
                WriteScalar(inst, d, nonZero(d));
            } else {
                const u32 a = ReadOperandU64(inst.src0, inst.literal);
                const u32 b = ReadOperandU64(inst.src1, inst.literal);
                const u32 d = EmitLogicOp(kind, a, b, u64);
                WriteScalar64(inst, d, EmitNonZero64(d));
            }
            return;
        }
        switch (op) {
        case 0: { // s_add_u32
            const u32 d = EmitIAdd(s0, s1);
            WriteScalar(inst, d, EmitBinaryBool(spv::OpULessThan, d, s0));
            return;
        }
        case 1: { // s_sub_u32
            WriteScalar(inst, EmitISub(s0, s1), EmitBinaryBool(spv::OpUGreaterThan, s1, s0));
            return;
        }
        case 2: { // s_add_i32
            const u32 d = EmitIAdd(s0, s1);
            const u32 overflow = EmitBitwiseAnd(EmitBitwiseXor(s0, d), EmitNot(EmitBitwiseXor(s0, s1)));
            WriteScalar(inst, d, bit31(overflow));
            return;
        }
        case 3: { // s_sub_i32
            const u32 d = EmitISub(s0, s1);
            const u32 overflow = EmitBitwiseAnd(EmitBitwiseXor(s0, d), EmitBitwiseXor(s0, s1));
            WriteScalar(inst, d, bit31(overflow));
            return;
        }
        case 4: { // s_addc_u32
            const u32 c = sccAsOne();
            const u32 d = EmitIAdd(EmitIAdd(s0, s1), c);
            const u32 wide = EmitBinaryU64(spv::OpIAdd, EmitBinaryU64(spv::OpIAdd, EmitUConvertU64(s0), EmitUConvertU64(s1)),
                                           EmitUConvertU64(c));
            WriteScalar(inst, d, EmitNonZero64(EmitShiftRightConstantU64(wide, 32)));
            return;
        }
        case 5: { // s_subb_u32
            const u32 c = sccAsOne();
            const u32 d = EmitISub(EmitISub(s0, s1), c);
            const u32 taken = EmitBinaryU64(spv::OpIAdd, EmitUConvertU64(s1), EmitUConvertU64(c));
            WriteScalar(inst, d, EmitBinaryBool(spv::OpUGreaterThan, taken, EmitUConvertU64(s0)));
            return;
        }
        case 6: // s_min_i32
        case 8: { // s_max_i32
            const u32 a = EmitBitcastI32(s0);
            const u32 b = EmitBitcastI32(s1);
            const bool min = op == 6;
            const u32 d = EmitBitcastU32(EmitExtInst2(ids.intType, min ? GLSLstd450SMin : GLSLstd450SMax, a, b));
            WriteScalar(inst, d, EmitBinaryBool(min ? spv::OpSLessThan : spv::OpSGreaterThan, a, b));
            return;
        }
        case 7: // s_min_u32
        case 9: { // s_max_u32
            const bool min = op == 7;
            const u32 d = EmitExtInst2(ids.uintType, min ? GLSLstd450UMin : GLSLstd450UMax, s0, s1);
            WriteScalar(inst, d, EmitBinaryBool(min ? spv::OpULessThan : spv::OpUGreaterThan, s0, s1));
            return;
        }
        case 10: // s_cselect_b32
            WriteScalar(inst, EmitSelectU32(loadScc(), s0, s1), 0);
            return;
        case 11: { // s_cselect_b64
            const u32 a = ReadOperandU64(inst.src0, inst.literal);
            const u32 b = ReadOperandU64(inst.src1, inst.literal);
            WriteScalar64(inst, EmitSelectTyped(u64, loadScc(), a, b), 0);
            return;
        }
        case 30: // s_lshl_b32
        case 32: // s_lshr_b32
        case 34: { // s_ashr_i32
            const u32 n = EmitAndConstant(s1, 31);
            const u32 d = op == 30 ? EmitShiftLeftLogical(s0, n)
                          : op == 32 ? EmitShiftRightLogical(s0, n)
                                     : EmitShiftRightArithmetic(s0, n);
            WriteScalar(inst, d, nonZero(d));
            return;
        }
        case 31: // s_lshl_b64
        case 33: // s_lshr_b64
        case 35: { // s_ashr_i64
            const u32 a = ReadOperandU64(inst.src0, inst.literal);
            const u32 n = EmitAndConstant(s1, 63);
            u32 d;
            if (op == 35) {
                d = EmitBitcast(u64, Emit(spv::OpShiftRightArithmetic, ids.i64Type, {EmitBitcast(ids.i64Type, a), n}));
            } else {
                d = EmitBinaryU64(op == 31 ? spv::OpShiftLeftLogical : spv::OpShiftRightLogical, a, n);
            }
            WriteScalar64(inst, d, EmitNonZero64(d));
            return;
        }
        case 36: { // s_bfm_b32
            const u32 mask = EmitISub(EmitShiftLeftLogical(ConstU(1), EmitAndConstant(s0, 31)), ConstU(1));
            WriteScalar(inst, EmitShiftLeftLogical(mask, EmitAndConstant(s1, 31)), 0);
            return;
        }
        case 38: // s_mul_i32
            WriteScalar(inst, EmitIMul(s0, s1), 0);
            return;
        case 39: // s_bfe_u32
        case 40: { // s_bfe_i32
            const bool isSigned = op == 40;
            const u32 width = EmitAndConstant(EmitShiftRightConstant(s1, 16), 127);
            const u32 field = isSigned ? EmitBfeI32(s0, s1, width) : EmitBfeU32(s0, s1, width);
            // A width of 32 or more takes everything above the offset; the 5-bit extract would
            // wrap it round to a narrow field.
            const u32 offset = EmitAndConstant(s1, 31);
            const u32 rest = isSigned ? EmitShiftRightArithmetic(s0, offset) : EmitShiftRightLogical(s0, offset);
            const u32 d = EmitSelectU32(EmitBinaryBool(spv::OpUGreaterThanEqual, width, ConstU(32)), rest, field);
            WriteScalar(inst, d, nonZero(d));
            return;
        }
        case 44: { // s_absdiff_i32
            const u32 diff = EmitBitcastI32(EmitISub(s0, s1));
            const u32 d = EmitBitcastU32(EmitExtInst1(ids.intType, GLSLstd450SAbs, diff));
            WriteScalar(inst, d, nonZero(d));
            return;
        }
        default:
            fail("sop2 {} at {:#x}");
            return;
        }
    }
    case Encoding::SOPK: {
        const u32 d = ReadOperand(inst.dst, 0);
        if (!error.empty()) {
            return;
        }
        const u32 imm = inst.literal & 0xFFFF;
        const u32 k = static_cast<u32>(static_cast<s32>(static_cast<s16>(imm)));
        const u32 op = inst.opcode;
        if (op >= 3 && op <= 8) {
            StoreRegister(ids.scc, EmitSignedCompare(kSignedCompares[op - 3], d, ConstU(k)));
            return;
        }
        if (op >= 9 && op <= 14) {
            StoreRegister(ids.scc, EmitBinaryBool(kUnsignedCompares[op - 9], d, ConstU(imm)));
            return;
        }
        switch (op) {
        case 0: // s_movk_i32
            WriteScalar(inst, ConstU(k), 0);
            return;
        case 2: // s_cmovk_i32
            WriteScalar(inst, EmitSelectU32(loadScc(), ConstU(k), d), 0);
            return;
        case 15: { // s_addk_i32
            const u32 kk = ConstU(k);
            const u32 sum = EmitIAdd(d, kk);
            const u32 overflow = EmitBitwiseAnd(EmitBitwiseXor(d, sum), EmitNot(EmitBitwiseXor(d, kk)));
            WriteScalar(inst, sum, bit31(overflow));
            return;
        }
        case 16: // s_mulk_i32
            WriteScalar(inst, EmitIMul(d, ConstU(k)), 0);
            return;
        case 18: // s_getreg_b32: no hardware state is modelled
            WriteScalar(inst, ConstU(0), 0);
            return;
        case 19: // s_setreg_b32
        case 21: // s_setreg_imm32_b32
            return;
        default:
            fail("sopk {} at {:#x}");
            return;
        }
    }
    case Encoding::SOP1: {
        const u32 op = inst.opcode;
        auto s0 = [&] { return ReadOperand(inst.src0, inst.literal); };
        auto S0 = [&] { return ReadOperandU64(inst.src0, inst.literal); };
        auto current = [&] { return EmitLoadU32(DestinationVariable(inst.dst)); };
        if (op >= 36 && op <= 43) { // the save-EXEC family
            const u32 s = S0();
            const u32 e = EmitMakeU64(EmitLoadU32(ids.execLo), EmitLoadU32(ids.execHi));
            const u32 n = EmitLogicOp(op - 36, s, e, u64);
            WriteDestination64(inst.dst, e);
            StoreRegister(ids.execLo, EmitUConvertU32(n));
            StoreRegister(ids.execHi, EmitHighHalf(n));
            StoreRegister(ids.scc, EmitNonZero64(n));
            return;
        }
        switch (op) {
        case 3: // s_mov_b32
            WriteScalar(inst, s0(), 0);
            return;
        case 4: // s_mov_b64
            WriteScalar64(inst, S0(), 0);
            return;
        case 5: { // s_cmov_b32
            const u32 v = s0();
            WriteScalar(inst, EmitSelectU32(loadScc(), v, current()), 0);
            return;
        }
        case 6: { // s_cmov_b64
            const u32 v = S0();
            const Pair dst = DestinationPair(inst.dst);
            const u32 old = EmitMakeU64(EmitLoadU32(dst.lo), EmitLoadU32(dst.hi));
            WriteScalar64(inst, EmitSelectTyped(u64, loadScc(), v, old), 0);
            return;
        }
        case 7: { // s_not_b32
            const u32 d = EmitNot(s0());
            WriteScalar(inst, d, nonZero(d));
            return;
        }
        case 8: { // s_not_b64
            const u32 d = EmitNotU64(S0());
            WriteScalar64(inst, d, EmitNonZero64(d));
            return;
        }
        case 9: { // s_wqm_b32
            const u32 d = EmitWqm32(s0());
            WriteScalar(inst, d, nonZero(d));
            return;
        }
        case 10: { // s_wqm_b64
            const u32 d = EmitWqm64(S0());
            WriteScalar64(inst, d, EmitNonZero64(d));
            return;
        }
        case 11: // s_brev_b32
            WriteScalar(inst, Emit(spv::OpBitReverse, ids.uintType, {s0()}), 0);
            return;
        case 15: { // s_bcnt1_i32_b32
            const u32 d = Emit(spv::OpBitCount, ids.uintType, {s0()});
            WriteScalar(inst, d, nonZero(d));
            return;
        }
        case 16: { // s_bcnt1_i32_b64
            const Pair v = ReadOperand64(inst.src0, inst.literal);
            const u32 d = EmitIAdd(Emit(spv::OpBitCount, ids.uintType, {v.lo}), Emit(spv::OpBitCount, ids.uintType, {v.hi}));
            WriteScalar(inst, d, nonZero(d));
            return;
        }
        case 19: // s_ff1_i32_b32: FindILsb gives -1 for 0
            WriteScalar(inst, EmitBitcastU32(EmitExtInst1(ids.intType, GLSLstd450FindILsb, s0())), 0);
            return;
        case 21: { // s_flbit_i32_b32
            const u32 v = s0();
            const u32 msb = EmitBitcastU32(EmitExtInst1(ids.intType, GLSLstd450FindUMsb, v));
            WriteScalar(inst, EmitSelectU32(EmitEqualsConstant(v, 0), ConstU(0xFFFFFFFF), EmitISub(ConstU(31), msb)), 0);
            return;
        }
        case 25: // s_sext_i32_i8
        case 26: { // s_sext_i32_i16
            const u32 n = ConstU(op == 25 ? 24 : 16);
            WriteScalar(inst, EmitShiftRightArithmetic(EmitShiftLeftLogical(s0(), n), n), 0);
            return;
        }
        case 27: // s_bitset0_b32
        case 29: { // s_bitset1_b32
            const u32 bit = EmitShiftLeftLogical(ConstU(1), EmitAndConstant(s0(), 31));
            const u32 d = current();
            WriteScalar(inst, op == 27 ? EmitBitwiseAnd(d, EmitNot(bit)) : EmitBitwiseOr(d, bit), 0);
            return;
        }
        case 52: { // s_abs_i32
            const u32 d = EmitBitcastU32(EmitExtInst1(ids.intType, GLSLstd450SAbs, EmitBitcastI32(s0())));
            WriteScalar(inst, d, nonZero(d));
            return;
        }
        default:
            fail("sop1 {} at {:#x}");
            return;
        }
    }
    case Encoding::SOPC: {
        const u32 s0 = ReadOperand(inst.src0, inst.literal);
        const u32 s1 = ReadOperand(inst.src1, inst.literal);
        if (!error.empty()) {
            return;
        }
        const u32 op = inst.opcode;
        if (op <= 5) {
            StoreRegister(ids.scc, EmitSignedCompare(kSignedCompares[op], s0, s1));
            return;
        }
        if (op <= 11) {
            StoreRegister(ids.scc, EmitBinaryBool(kUnsignedCompares[op - 6], s0, s1));
            return;
        }
        switch (op) {
        case 12: // s_bitcmp0_b32
        case 13: { // s_bitcmp1_b32
            const u32 bit = EmitAndConstant(EmitShiftRightLogical(s0, EmitAndConstant(s1, 31)), 1);
            StoreRegister(ids.scc, EmitEqualsConstant(bit, op == 12 ? 0 : 1));
            return;
        }
        case 14: // s_bitcmp0_b64
        case 15: { // s_bitcmp1_b64
            const u32 a = ReadOperandU64(inst.src0, inst.literal);
            const u32 shifted = EmitBinaryU64(spv::OpShiftRightLogical, a, EmitAndConstant(s1, 63));
            const u32 bit = EmitBinaryU64(spv::OpBitwiseAnd, shifted, ConstantU64(1));
            StoreRegister(ids.scc, EmitBinaryBool(spv::OpIEqual, bit, ConstantU64(op == 14 ? 0 : 1)));
            return;
        }
        case 16: // s_setvskip
            return;
        default:
            fail("sopc {} at {:#x}");
            return;
        }
    }
    default:
        return;
    }
}

} // namespace Gcn
