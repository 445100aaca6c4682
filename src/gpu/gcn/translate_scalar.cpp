// Scalar ALU instructions (SOP2, SOPK, SOP1, SOPC): integer arithmetic on the register variables
// that every lane computes alike, SCC, the whole-quad masks and the save-EXEC family.
#include <spirv/unified1/GLSL.std.450.h>

#include "gpu/gcn/emitter.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {

namespace {

// Compare opcodes in the order eq, lg, gt, ge, lt, le.
constexpr u32 kSignedCompares[] = {spv::OpIEqual,     spv::OpINotEqual,   spv::OpSGreaterThan,
                                   spv::OpSGreaterThanEqual, spv::OpSLessThan, spv::OpSLessThanEqual};
// Parallel to the signed table above, so one opcode distance picks the same relation in both.
// Equal and not-equal share their SPIR-V opcodes because the sign does not matter there. The
// entries are indexed by the opcode minus the family's eq opcode, so reordering one would quietly
// change the condition.
constexpr u32 kUnsignedCompares[] = {spv::OpIEqual,     spv::OpINotEqual,   spv::OpUGreaterThan,
                                     spv::OpUGreaterThanEqual, spv::OpULessThan, spv::OpULessThanEqual};

} // namespace

// `kind` is a position in the order and, or, xor, and-not, or-not, nand, nor, xnor. The SOP2 path
// gets it from the opcode distance halved, the save-EXEC path from the distance itself. Anything
// from 7 up lands on xnor, so callers must check the opcode range first. `type` has to be the type
// of both operands, 32-bit or 64-bit.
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
        // The inversion applies to the second operand, so operand order matters here and in the
        // next case. The save-EXEC path passes its source as `a` and the old EXEC as `b`, which
        // makes this source & ~EXEC.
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

// Turns every nonzero group of four bits into 0xF and leaves zero groups at 0. For x = 0x120 the
// ORed shifts give 0x1FC, the mask keeps 0x110, and the multiplication by 15 makes 0xFF0.
u32 Emitter::EmitWqm32(u32 x) {
    const u32 t = EmitBitwiseOr(EmitBitwiseOr(x, EmitShiftRightConstant(x, 1)),
                                EmitBitwiseOr(EmitShiftRightConstant(x, 2), EmitShiftRightConstant(x, 3)));
    // Shifts of at most 3 can bring bits of the next nibble down to bits 1-3 of this one but not
    // to bit 0, so the mask removes the spill. Each nibble is then 0 or 1, and 15 times that fits
    // in four bits without a carry into its neighbour.
    return EmitIMul(EmitAndConstant(t, 0x11111111), ConstU(15));
}

// Same method as the 32-bit form, on a mask of 64 lanes. The narrow variant is emitted beside it
// and the subgroup test picks between the two.
u32 Emitter::EmitWqm64(u32 x) {
    auto shr = [&](u32 k) { return EmitShiftRightConstantU64(x, k); };
    const u32 t = EmitBinaryU64(spv::OpBitwiseOr, EmitBinaryU64(spv::OpBitwiseOr, x, shr(1)),
                                EmitBinaryU64(spv::OpBitwiseOr, shr(2), shr(3)));
    const u32 quads = EmitBinaryU64(spv::OpBitwiseAnd, t, ConstantU64(0x1111111111111111));
    const u32 wide = EmitBinaryU64(spv::OpIMul, quads, ConstantU64(15));
    // A narrow subgroup is a wave of its own: only the low word holds lanes.
    const u32 narrow = EmitUConvertU64(EmitWqm32(EmitUConvertU32(x)));
    // The narrow value has a zero high word. The caller derives SCC from all 64 bits, so high bits
    // that stand for no lane would otherwise set it.
    return EmitSelectTyped(ids.u64Type, EmitWideSubgroupTest(), wide, narrow);
}

// Selects by encoding, then by opcode. The u32 locals are mostly SPIR-V ids rather than values:
// arithmetic on registers is emitted for the shader to run, while tests on the opcode are decided
// here. The last argument of WriteScalar and WriteScalar64 is the bool id of the new SCC; 0, which
// is no valid id, is passed where the instruction yields none.
void Emitter::EmitScalarAlu(const Instruction& inst) {
    const u32 boolType = ids.boolType;
    const u32 u64 = ids.u64Type;
    auto nonZero = [&](u32 v) { return EmitNonZero(v); };
    // SCC is kept as a bool variable. Calling this emits a load at that point, so it has to come
    // before the write that may replace SCC.
    auto loadScc = [&] { return EmitLoad(boolType, ids.scc); };
    auto sccAsOne = [&] { return EmitSelectU32(loadScc(), ConstU(1), ConstU(0)); };
    // Signed overflow is worked out in the sign position, so the add and subtract cases below
    // reduce to testing this bit.
    auto bit31 = [&](u32 v) { return nonZero(EmitAndConstant(v, 0x80000000)); };
    auto fail = [&](const char* format) { SetError(FormatError(format, inst.opcode, inst.pc)); };

    switch (static_cast<Encoding>(inst.encoding)) {
    case Encoding::SOP2: {
        // Both sources are read as 32-bit values whatever the opcode. The 64-bit cases read the
        // pairs again, and the 64-bit shifts still take their count from this `s1`.
        const u32 s0 = ReadOperand(inst.src0, inst.literal);
        const u32 s1 = ReadOperand(inst.src1, inst.literal);
        // Reading an operand can set `error`. Stopping here keeps the cases below from building
        // instructions on ids that came from a failed read.
        if (!error.empty()) {
            return;
        }
        const auto op = static_cast<ScalarOp>(inst.opcode);
        if (op >= ScalarOp::AndB32 && op <= ScalarOp::XnorB64) {
            // The 32-bit and 64-bit forms alternate, so half the distance is the operation and the
            // low opcode bit is the width. XorB64 lies 5 above AndB32: 5 >> 1 = 2 selects xor, and
            // the odd opcode selects 64 bits.
            const u32 kind = (Op(op) - Op(ScalarOp::AndB32)) >> 1;
            if ((Op(op) & 1) == 0) { // the 32-bit forms have the even opcodes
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
        case ScalarOp::AddU32: {
            const u32 d = EmitIAdd(s0, s1);
            // An unsigned sum that wrapped is smaller than either operand: 0xFFFFFFFF + 2 gives 1,
            // which is below 0xFFFFFFFF, so SCC becomes 1.
            WriteScalar(inst, d, EmitBinaryBool(spv::OpULessThan, d, s0));
            return;
        }
        case ScalarOp::SubU32: {
            // The borrow is read off the inputs: a subtraction wraps exactly when the second
            // operand is larger.
            WriteScalar(inst, EmitISub(s0, s1), EmitBinaryBool(spv::OpUGreaterThan, s1, s0));
            return;
        }
        case ScalarOp::AddI32: {
            const u32 d = EmitIAdd(s0, s1);
            // An addition overflows when the operands share a sign and the result does not. For
            // 0x7FFFFFFF + 1 = 0x80000000, s0 ^ d is 0xFFFFFFFF and ~(s0 ^ s1) is 0x80000001, so
            // bit 31 of the AND is set.
            const u32 overflow = EmitBitwiseAnd(EmitBitwiseXor(s0, d), EmitNot(EmitBitwiseXor(s0, s1)));
            WriteScalar(inst, d, bit31(overflow));
            return;
        }
        case ScalarOp::SubI32: {
            const u32 d = EmitISub(s0, s1);
            // A subtraction can overflow only if the signs of the operands differ, hence no
            // inversion here. For 0x80000000 - 1 = 0x7FFFFFFF both XORs have bit 31 set.
            const u32 overflow = EmitBitwiseAnd(EmitBitwiseXor(s0, d), EmitBitwiseXor(s0, s1));
            WriteScalar(inst, d, bit31(overflow));
            return;
        }
        case ScalarOp::AddcU32: {
            const u32 c = sccAsOne();
            const u32 d = EmitIAdd(EmitIAdd(s0, s1), c);
            // The sum is repeated in 64 bits because comparing it with s0 breaks down once there
            // is a carry in: with s1 = 0xFFFFFFFF and c = 1 the result equals s0 although a carry
            // left the word. Bit 32 of the wide sum holds it.
            const u32 wide = EmitBinaryU64(spv::OpIAdd, EmitBinaryU64(spv::OpIAdd, EmitUConvertU64(s0), EmitUConvertU64(s1)),
                                           EmitUConvertU64(c));
            WriteScalar(inst, d, EmitNonZero64(EmitShiftRightConstantU64(wide, 32)));
            return;
        }
        case ScalarOp::SubbU32: {
            const u32 c = sccAsOne();
            const u32 d = EmitISub(EmitISub(s0, s1), c);
            // Widened before adding the borrow, since 0xFFFFFFFF + 1 would wrap to 0 in 32 bits
            // and the borrow out would be lost.
            const u32 taken = EmitBinaryU64(spv::OpIAdd, EmitUConvertU64(s1), EmitUConvertU64(c));
            WriteScalar(inst, d, EmitBinaryBool(spv::OpUGreaterThan, taken, EmitUConvertU64(s0)));
            return;
        }
        case ScalarOp::MinI32:
        case ScalarOp::MaxI32: {
            const u32 a = EmitBitcastI32(s0);
            const u32 b = EmitBitcastI32(s1);
            const bool min = op == ScalarOp::MinI32;
            const u32 d = EmitBitcastU32(EmitExtInst2(ids.intType, min ? GLSLstd450SMin : GLSLstd450SMax, a, b));
            // SCC tells whether the first operand was strictly the smaller or larger one. Equal
            // operands give 0.
            WriteScalar(inst, d, EmitBinaryBool(min ? spv::OpSLessThan : spv::OpSGreaterThan, a, b));
            return;
        }
        case ScalarOp::MinU32:
        case ScalarOp::MaxU32: {
            const bool min = op == ScalarOp::MinU32;
            const u32 d = EmitExtInst2(ids.uintType, min ? GLSLstd450UMin : GLSLstd450UMax, s0, s1);
            WriteScalar(inst, d, EmitBinaryBool(min ? spv::OpULessThan : spv::OpUGreaterThan, s0, s1));
            return;
        }
        case ScalarOp::CselectB32:
            // SCC is an input here and stays as it was.
            WriteScalar(inst, EmitSelectU32(loadScc(), s0, s1), 0);
            return;
        case ScalarOp::CselectB64: {
            const u32 a = ReadOperandU64(inst.src0, inst.literal);
            const u32 b = ReadOperandU64(inst.src1, inst.literal);
            WriteScalar64(inst, EmitSelectTyped(u64, loadScc(), a, b), 0);
            return;
        }
        case ScalarOp::LshlB32:
        case ScalarOp::LshrB32:
        case ScalarOp::AshrI32: {
            // SPIR-V leaves a shift by the operand width or more undefined, so the count keeps its
            // low five bits: 33 shifts by 1.
            const u32 n = EmitAndConstant(s1, 31);
            const u32 d = op == ScalarOp::LshlB32 ? EmitShiftLeftLogical(s0, n)
                          : op == ScalarOp::LshrB32 ? EmitShiftRightLogical(s0, n)
                                     : EmitShiftRightArithmetic(s0, n);
            WriteScalar(inst, d, nonZero(d));
            return;
        }
        case ScalarOp::LshlB64:
        case ScalarOp::LshrB64:
        case ScalarOp::AshrI64: {
            const u32 a = ReadOperandU64(inst.src0, inst.literal);
            // The count is a 32-bit operand even though the value is a pair, and six bits of it
            // are kept to stay below the 64-bit width.
            const u32 n = EmitAndConstant(s1, 63);
            u32 d;
            if (op == ScalarOp::AshrI64) {
                d = EmitBitcast(u64, Emit(spv::OpShiftRightArithmetic, ids.i64Type, {EmitBitcast(ids.i64Type, a), n}));
            } else {
                d = EmitBinaryU64(op == ScalarOp::LshlB64 ? spv::OpShiftLeftLogical : spv::OpShiftRightLogical, a, n);
            }
            WriteScalar64(inst, d, EmitNonZero64(d));
            return;
        }
        case ScalarOp::BfmB32: {
            // Builds s0 ones and moves them up by s1: s0 = 4 and s1 = 8 give 0xF00. A width of 32
            // is masked to 0 and yields an empty mask.
            const u32 mask = EmitISub(EmitShiftLeftLogical(ConstU(1), EmitAndConstant(s0, 31)), ConstU(1));
            WriteScalar(inst, EmitShiftLeftLogical(mask, EmitAndConstant(s1, 31)), 0);
            return;
        }
        case ScalarOp::MulI32:
            WriteScalar(inst, EmitIMul(s0, s1), 0);
            return;
        case ScalarOp::BfeU32:
        case ScalarOp::BfeI32: {
            const bool isSigned = op == ScalarOp::BfeI32;
            // The second operand packs the offset in bits 0-4 and the width in bits 16-22.
            // 0x00080004 means offset 4 and width 8, which takes 0x23 out of 0x1234.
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
        case ScalarOp::AbsdiffI32: {
            // The difference wraps to 32 bits before its absolute value is taken: 0x7FFFFFFF minus
            // 0x80000001 is 0xFFFFFFFE, read as -2, so the result is 2.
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
        // In SOPK the destination doubles as the first source of the compares, the conditional
        // move, the addition and the multiplication, so its old value is read before the dispatch.
        const u32 d = ReadOperand(inst.dst, 0);
        if (!error.empty()) {
            return;
        }
        const u32 imm = inst.literal & 0xFFFF;
        // Sign-extends the 16-bit immediate: 0xFFFE becomes 0xFFFFFFFE, or -2. The unsigned
        // compares use `imm` instead, where the same field is 65534.
        const u32 k = static_cast<u32>(static_cast<s32>(static_cast<s16>(imm)));
        const auto op = static_cast<ScalarKOp>(inst.opcode);
        if (op >= ScalarKOp::CmpkEqI32 && op <= ScalarKOp::CmpkLeI32) {
            StoreRegister(ids.scc, EmitSignedCompare(kSignedCompares[Op(op) - Op(ScalarKOp::CmpkEqI32)], d, ConstU(k)));
            return;
        }
        if (op >= ScalarKOp::CmpkEqU32 && op <= ScalarKOp::CmpkLeU32) {
            StoreRegister(ids.scc, EmitBinaryBool(kUnsignedCompares[Op(op) - Op(ScalarKOp::CmpkEqU32)], d, ConstU(imm)));
            return;
        }
        switch (op) {
        case ScalarKOp::MovkI32:
            WriteScalar(inst, ConstU(k), 0);
            return;
        case ScalarKOp::CmovkI32:
            // The register is written either way; with SCC clear it gets back the value read
            // above.
            WriteScalar(inst, EmitSelectU32(loadScc(), ConstU(k), d), 0);
            return;
        case ScalarKOp::AddkI32: {
            const u32 kk = ConstU(k);
            const u32 sum = EmitIAdd(d, kk);
            // The same sign test as in s_add_i32, with the sign-extended immediate as second
            // operand.
            const u32 overflow = EmitBitwiseAnd(EmitBitwiseXor(d, sum), EmitNot(EmitBitwiseXor(d, kk)));
            WriteScalar(inst, sum, bit31(overflow));
            return;
        }
        case ScalarKOp::MulkI32:
            WriteScalar(inst, EmitIMul(d, ConstU(k)), 0);
            return;
        case ScalarKOp::GetregB32: // no hardware state is modelled
            WriteScalar(inst, ConstU(0), 0);
            return;
        case ScalarKOp::SetregB32:
        case ScalarKOp::SetregImm32B32:
            return;
        default:
            fail("sopk {} at {:#x}");
            return;
        }
    }
    case Encoding::SOP1: {
        const auto op = static_cast<ScalarUnaryOp>(inst.opcode);
        // The two widths are separate lambdas so that an opcode emits just the read it needs. Each
        // call emits the read again, so a value used twice is kept in a local.
        auto s0 = [&] { return ReadOperand(inst.src0, inst.literal); };
        auto S0 = [&] { return ReadOperandU64(inst.src0, inst.literal); };
        // For instructions that may keep all or part of the old destination; it must be loaded
        // before the write.
        auto current = [&] { return EmitLoadU32(DestinationVariable(inst.dst)); };
        if (op >= ScalarUnaryOp::AndSaveexecB64 && op <= ScalarUnaryOp::XnorSaveexecB64) { // the save-EXEC family
            // The source and the old EXEC are both loaded before any store, because the
            // destination may be the source pair itself. This family has no 32-bit forms, so the
            // opcode distance is the logic kind without halving.
            const u32 s = S0();
            const u32 e = EmitMakeU64(EmitLoadU32(ids.execLo), EmitLoadU32(ids.execHi));
            const u32 n = EmitLogicOp(Op(op) - Op(ScalarUnaryOp::AndSaveexecB64), s, e, u64);
            // The destination receives EXEC as it was before the operation, while SCC below
            // describes the new one. Should the destination be EXEC itself, the two stores that
            // follow win.
            WriteDestination64(inst.dst, e);
            StoreRegister(ids.execLo, EmitUConvertU32(n));
            StoreRegister(ids.execHi, EmitHighHalf(n));
            StoreRegister(ids.scc, EmitNonZero64(n));
            return;
        }
        switch (op) {
        case ScalarUnaryOp::MovB32:
            WriteScalar(inst, s0(), 0);
            return;
        case ScalarUnaryOp::MovB64:
            WriteScalar64(inst, S0(), 0);
            return;
        case ScalarUnaryOp::CmovB32: {
            const u32 v = s0();
            WriteScalar(inst, EmitSelectU32(loadScc(), v, current()), 0);
            return;
        }
        case ScalarUnaryOp::CmovB64: {
            const u32 v = S0();
            const Pair dst = DestinationPair(inst.dst);
            // A 64-bit select needs both alternatives as one value, so the old halves are joined
            // first and written back unchanged if SCC is clear.
            const u32 old = EmitMakeU64(EmitLoadU32(dst.lo), EmitLoadU32(dst.hi));
            WriteScalar64(inst, EmitSelectTyped(u64, loadScc(), v, old), 0);
            return;
        }
        case ScalarUnaryOp::NotB32: {
            const u32 d = EmitNot(s0());
            WriteScalar(inst, d, nonZero(d));
            return;
        }
        case ScalarUnaryOp::NotB64: {
            const u32 d = EmitNotU64(S0());
            WriteScalar64(inst, d, EmitNonZero64(d));
            return;
        }
        case ScalarUnaryOp::WqmB32: {
            const u32 d = EmitWqm32(s0());
            WriteScalar(inst, d, nonZero(d));
            return;
        }
        case ScalarUnaryOp::WqmB64: {
            const u32 d = EmitWqm64(S0());
            WriteScalar64(inst, d, EmitNonZero64(d));
            return;
        }
        case ScalarUnaryOp::BrevB32:
            WriteScalar(inst, Emit(spv::OpBitReverse, ids.uintType, {s0()}), 0);
            return;
        case ScalarUnaryOp::Bcnt1I32B32: {
            const u32 d = Emit(spv::OpBitCount, ids.uintType, {s0()});
            WriteScalar(inst, d, nonZero(d));
            return;
        }
        case ScalarUnaryOp::Bcnt1I32B64: {
            // The halves are counted separately and added. The total is at most 64, and SCC says
            // whether any bit was set.
            const Pair v = ReadOperand64(inst.src0, inst.literal);
            const u32 d = EmitIAdd(Emit(spv::OpBitCount, ids.uintType, {v.lo}), Emit(spv::OpBitCount, ids.uintType, {v.hi}));
            WriteScalar(inst, d, nonZero(d));
            return;
        }
        case ScalarUnaryOp::Ff1I32B32: // FindILsb gives -1 for 0
            WriteScalar(inst, EmitBitcastU32(EmitExtInst1(ids.intType, GLSLstd450FindILsb, s0())), 0);
            return;
        case ScalarUnaryOp::FlbitI32B32: {
            const u32 v = s0();
            const u32 msb = EmitBitcastU32(EmitExtInst1(ids.intType, GLSLstd450FindUMsb, v));
            // Counts the zeros above the highest set bit: 0x00010000 has its top bit at 16, giving
            // 31 - 16 = 15. FindUMsb returns -1 for 0, which would come out as 32, so the select
            // puts 0xFFFFFFFF there.
            WriteScalar(inst, EmitSelectU32(EmitEqualsConstant(v, 0), ConstU(0xFFFFFFFF), EmitISub(ConstU(31), msb)), 0);
            return;
        }
        case ScalarUnaryOp::SextI32I8:
        case ScalarUnaryOp::SextI32I16: {
            // Moves the sign bit of the narrow value up to bit 31 and shifts back arithmetically:
            // the byte 0x80 becomes 0x80000000, then 0xFFFFFF80. Higher bits of the source drop
            // out on the way up.
            const u32 n = ConstU(op == ScalarUnaryOp::SextI32I8 ? 24 : 16);
            WriteScalar(inst, EmitShiftRightArithmetic(EmitShiftLeftLogical(s0(), n), n), 0);
            return;
        }
        case ScalarUnaryOp::Bitset0B32:
        case ScalarUnaryOp::Bitset1B32: {
            // The bit number wraps at 32, so 35 addresses bit 3. The other bits come from the
            // current destination.
            const u32 bit = EmitShiftLeftLogical(ConstU(1), EmitAndConstant(s0(), 31));
            const u32 d = current();
            WriteScalar(inst, op == ScalarUnaryOp::Bitset0B32 ? EmitBitwiseAnd(d, EmitNot(bit)) : EmitBitwiseOr(d, bit), 0);
            return;
        }
        case ScalarUnaryOp::AbsI32: {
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
        const auto op = static_cast<ScalarCompareOp>(inst.opcode);
        // The signed compares open the SOPC numbering and the unsigned ones follow, so each range
        // test needs just an upper bound. They must stay in this order.
        if (op <= ScalarCompareOp::CmpLeI32) {
            StoreRegister(ids.scc, EmitSignedCompare(kSignedCompares[Op(op) - Op(ScalarCompareOp::CmpEqI32)], s0, s1));
            return;
        }
        if (op <= ScalarCompareOp::CmpLeU32) {
            StoreRegister(ids.scc, EmitBinaryBool(kUnsignedCompares[Op(op) - Op(ScalarCompareOp::CmpEqU32)], s0, s1));
            return;
        }
        switch (op) {
        case ScalarCompareOp::Bitcmp0B32:
        case ScalarCompareOp::Bitcmp1B32: {
            const u32 bit = EmitAndConstant(EmitShiftRightLogical(s0, EmitAndConstant(s1, 31)), 1);
            // Isolates the bit picked by the low five bits of s1 and compares it with the wanted
            // value: s1 = 37 tests bit 5, and SCC is set if it is 0 or 1 according to the opcode.
            StoreRegister(ids.scc, EmitEqualsConstant(bit, op == ScalarCompareOp::Bitcmp0B32 ? 0 : 1));
            return;
        }
        case ScalarCompareOp::Bitcmp0B64:
        case ScalarCompareOp::Bitcmp1B64: {
            // `s0` covers 32 bits, so the value is read again as a pair. The bit number is still
            // the 32-bit `s1`, now with six bits kept.
            const u32 a = ReadOperandU64(inst.src0, inst.literal);
            const u32 shifted = EmitBinaryU64(spv::OpShiftRightLogical, a, EmitAndConstant(s1, 63));
            const u32 bit = EmitBinaryU64(spv::OpBitwiseAnd, shifted, ConstantU64(1));
            StoreRegister(ids.scc, EmitBinaryBool(spv::OpIEqual, bit, ConstantU64(op == ScalarCompareOp::Bitcmp0B64 ? 0 : 1)));
            return;
        }
        case ScalarCompareOp::Setvskip:
            return;
        default:
            fail("sopc {} at {:#x}");
            return;
        }
    }
    // Nothing is emitted and no error is set here, so the caller must send just the four scalar
    // ALU encodings to this method.
    default:
        return;
    }
}

} // namespace Gcn
