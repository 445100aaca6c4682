// The arithmetic, conversion, bit and transcendental lowerings of the vector ALU, and the three
// lowerings that depend on what the front end found in the whole program (the adjusted exponent
// of power sites, the depth-resolve maximum, the split high multiply).
#include <algorithm>
#include <bit>

#include <spirv/unified1/GLSL.std.450.h>

#include "gpu/gcn/emitter.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {

namespace {

// Kept as a bit pattern because FindOrAddConstant is handed the raw bits of a float constant. It
// is the largest finite float, and negFltMax below uses the same bits with the sign bit set.
constexpr u32 kFltMaxBits = 0x7F7FFFFF;

// The low 24 bits sign-extended, as i32.
u32 SignExtend24(Emitter& e, u32 x) {
    // Moving bit 23 up to bit 31 drops the top byte and makes bit 23 the sign, which the
    // arithmetic shift then copies back down. 0x00FFFFFF becomes 0xFFFFFF00 and then -1;
    // 0x00800000 becomes -8388608.
    const u32 up = e.Emit(spv::OpShiftLeftLogical, e.ids.uintType, {x, e.ConstU(8)});
    return e.Emit(spv::OpShiftRightArithmetic, e.ids.intType, {e.EmitBitcast(e.ids.intType, up), e.ConstU(8)});
}

u32 Low24(Emitter& e, u32 x) {
    return e.Emit(spv::OpBitwiseAnd, e.ids.uintType, {x, e.ConstU(0xFFFFFF)});
}

// Keeps the low five bits of a shift count, so 33 shifts by 1. SPIR-V leaves a shift undefined
// when its count reaches the operand's width, so a count taken from a register has to pass through
// here first.
u32 Masked(Emitter& e, u32 n) {
    return e.Emit(spv::OpBitwiseAnd, e.ids.uintType, {n, e.ConstU(31)});
}

} // namespace

// A zero on either side forces the product to +0, even against infinity or NaN, where the plain
// multiply would give NaN. The equality also holds for -0, so -0 times 5 gives +0. The plain
// product is still emitted and the select discards it.
u32 Emitter::EmitLegacyMul(u32 a, u32 b) {
    const u32 p = Emit(spv::OpFMul, ids.floatType, {a, b});
    const u32 zero = ConstF(0.0f);
    const u32 z = Emit(spv::OpLogicalOr, ids.boolType, {Emit(spv::OpFOrdEqual, ids.boolType, {a, zero}),
                                                       Emit(spv::OpFOrdEqual, ids.boolType, {b, zero})});
    return EmitSelect(ids.floatType, z, zero, p);
}

// Shared by the multiply lowering and the power adjustment, so the adjusted exponent follows the
// same zero rule as the multiply it stands in for.
u32 Emitter::EmitVectorMul(u32 opcode, u32 a, u32 b) {
    return opcode == Op(VectorOp::MulLegacyF32) ? EmitLegacyMul(a, b) : Emit(spv::OpFMul, ids.floatType, {a, b});
}

// Emits one of the four cube map values, chosen by k: 0 the face number, 1 and 2 the two face
// coordinates, anything else twice the signed major component. Each case builds the answer for all
// three possible major axes, and the final selects take one at run time. For (1, -3, 2) the y axis
// is major and negative, so the four results are 3, 1, -2 and -6.
u32 Emitter::EmitCubeOp(u32 k, u32 x, u32 y, u32 z) {
    const u32 f = ids.floatType;
    const u32 bt = ids.boolType;
    auto abs = [&](u32 v) { return EmitExt(f, GLSLstd450FAbs, {v}); };
    auto ge = [&](u32 p, u32 q) { return Emit(spv::OpFOrdGreaterThanEqual, bt, {p, q}); };
    auto negative = [&](u32 v) { return Emit(spv::OpFOrdLessThan, bt, {v, ConstF(0.0f)}); };
    auto neg = [&](u32 v) { return Emit(spv::OpFNegate, f, {v}); };
    auto sel = [&](u32 c, u32 p, u32 q) { return EmitSelect(f, c, p, q); };
    const u32 ax = abs(x), ay = abs(y), az = abs(z);
    // The order settles ties: z wins over both others, then y wins over x, so (1, 1, 1) lands on
    // face 4. All four values must use the same order, or the coordinates would belong to another
    // face than the number.
    const u32 zMajor = Emit(spv::OpLogicalAnd, bt, {ge(az, ax), ge(az, ay)});
    // Needs no comparison with az, because it counts only once zMajor is false: with ay >= ax, z
    // can then have lost only by being smaller than y.
    const u32 yMajor = ge(ay, ax);
    const u32 xNeg = negative(x), yNeg = negative(y), zNeg = negative(z);
    u32 zv = 0, yv = 0, xv = 0;
    switch (k) {
    case 0:
        zv = sel(zNeg, ConstF(5.0f), ConstF(4.0f));
        yv = sel(yNeg, ConstF(3.0f), ConstF(2.0f));
        xv = sel(xNeg, ConstF(1.0f), ConstF(0.0f));
        break;
    case 1:
        zv = sel(zNeg, neg(x), x);
        yv = x;
        xv = sel(xNeg, z, neg(z));
        break;
    case 2:
        zv = neg(y);
        yv = sel(yNeg, neg(z), z);
        xv = neg(y);
        break;
    default: {
        const u32 two = ConstF(2.0f);
        zv = Emit(spv::OpFMul, f, {two, z});
        yv = Emit(spv::OpFMul, f, {two, y});
        xv = Emit(spv::OpFMul, f, {two, x});
        break;
    }
    }
    return sel(zMajor, zv, sel(yMajor, yv, xv));
}

// Takes x, the base-2 logarithm of a power's base, and y, its exponent, and returns a reduced
// exponent plus a term to add to the new product. The faster the base changes between neighbouring
// pixels, the lower the exponent gets. With y = 6 and a clamped variation of 1/3, the exponent
// becomes 1 / (1/6 + 1/3) = 2 and the correction log2(4/8) = -1.
Emitter::PowerAdjust Emitter::EmitPowerAdjust(u32 x, u32 y) {
    const u32 f = ids.floatType;
    const u32 bt = ids.boolType;
    const u32 one = ConstF(1.0f), two = ConstF(2.0f), zero = ConstF(0.0f);
    // Exp2 undoes the logarithm to get the base back. Capping it at 1 keeps 1 - e2 from going
    // negative ahead of the square root.
    const u32 e2 = EmitExt(f, GLSLstd450FMin, {EmitExt(f, GLSLstd450Exp2, {x}), one});
    const u32 inner = Emit(spv::OpFMul, f, {two, Emit(spv::OpFSub, f, {one, e2})});
    // When the base is the cosine between two unit vectors, this is the distance between their
    // tips, since that distance squared is 2 - 2cos.
    const u32 s = EmitExt(f, GLSLstd450Sqrt, {EmitExt(f, GLSLstd450FMax, {inner, zero})});
    // Screen-space derivatives belong to the fragment stage, which is why the caller reaches this
    // method only when pixel is set.
    const u32 dx = Emit(spv::OpDPdx, f, {s});
    const u32 dy = Emit(spv::OpDPdy, f, {s});
    const u32 sum = Emit(spv::OpFAdd, f, {Emit(spv::OpFMul, f, {dx, dx}), Emit(spv::OpFMul, f, {dy, dy})});
    const u32 v = Emit(spv::OpFMul, f, {ConstF(4.0f), sum});
    // Limits v to at most 1; being four times a sum of squares, it needs no lower bound. Both
    // comparisons are ordered, so a NaN fails each of them and ends as 0, which means no
    // reduction.
    const u32 sat = EmitSelect(f, Emit(spv::OpFOrdLessThan, bt, {v, one}), v,
                               EmitSelect(f, Emit(spv::OpFOrdGreaterThanEqual, bt, {v, one}), one, zero));
    const u32 reduced = Emit(spv::OpFDiv, f, {one, Emit(spv::OpFAdd, f, {Emit(spv::OpFDiv, f, {one, y}), sat})});
    // Only a positive exponent is reduced. Zero or a negative one passes through unchanged, and
    // the infinite 1/y that a zero would cause is computed but not selected.
    const u32 y2 = EmitSelect(f, Emit(spv::OpFOrdGreaterThan, bt, {y, zero}), reduced, y);
    // With y2 equal to y the ratio is 1 and its logarithm 0, so an unchanged exponent gets no
    // correction. A smaller y2 gives a ratio below 1 and so a negative correction, which dims the
    // widened power.
    const u32 ratio = Emit(spv::OpFDiv, f, {Emit(spv::OpFAdd, f, {y2, two}), Emit(spv::OpFAdd, f, {y, two})});
    const u32 l = EmitExt(f, GLSLstd450Log2, {ratio});
    // The ordered test is false for NaN, so an exponent of -2, where the ratio is 0/0, ends with a
    // correction of 0.
    const u32 corr = EmitSelect(f, Emit(spv::OpFOrdLessThan, bt, {l, one}), l, zero);
    return {y2, corr};
}

// Lowers one instruction and returns true, or returns false with nothing emitted when the opcode
// has no case here. Operands are often read into locals first because C++ does not fix the order
// in which function arguments are evaluated, and the locals do.
bool Emitter::EmitVectorArithmetic(const Instruction& inst) {
    const auto op = static_cast<VectorOp>(inst.opcode);
    const u32 u = ids.uintType;
    const u32 s = ids.intType;
    const u32 f = ids.floatType;
    const u32 u64 = ids.u64Type;
    const u32 i64 = ids.i64Type;
    auto F = [&](u32 i) { return ReadFloatOperand(inst, i); };
    // Passes on just the operand field and the literal, whereas F and S hand the whole instruction
    // to their readers. Use it where the raw 32 bits are wanted.
    auto U = [&](u32 i) { return ReadOperand(i == 0 ? inst.src0 : i == 1 ? inst.src1 : inst.src2, inst.literal); };
    auto S = [&](u32 i) { return ReadSignedOperand(inst, i); };
    auto ext = [&](u32 type, u32 fn, std::initializer_list<u32> args) { return EmitExt(type, fn, args); };
    auto bin = [&](spv::Op o, u32 type, u32 a, u32 b) { return Emit(o, type, {a, b}); };
    // Float results go through WriteFloatResult with the whole instruction, while integer results
    // go straight to the destination register. That register is written as u32 here, so a signed
    // value must take resultS for its bitcast.
    auto resultF = [&](u32 v) { WriteFloatResult(inst, v); };
    auto resultI = [&](u32 v) { WriteVgpr(inst.dst, v); };
    auto resultS = [&](u32 v) { WriteVgpr(inst.dst, EmitBitcast(u, v)); };
    auto fltMax = [&] { return FindOrAddConstant(f, kFltMaxBits); };
    auto negFltMax = [&] { return FindOrAddConstant(f, 0xFF7FFFFF); };
    // Loads what the destination holds before this instruction, for the accumulating forms. It has
    // to be called before the result is written.
    auto oldDst = [&] { return EmitBitcast(f, LoadVgpr(inst.dst)); };
    auto literalF = [&] { return FindOrAddConstant(f, inst.literal); };

    switch (op) {
    case VectorOp::AddF32: resultF(bin(spv::OpFAdd, f, F(0), F(1))); return true;
    case VectorOp::SubF32: resultF(bin(spv::OpFSub, f, F(0), F(1))); return true;
    // The reversed subtraction computes src1 - src0, so operands 5 and 7 give 2.
    case VectorOp::SubrevF32: { const u32 a = F(0); resultF(bin(spv::OpFSub, f, F(1), a)); return true; }
    case VectorOp::MacLegacyF32: { const u32 a = F(0), b = F(1); resultF(bin(spv::OpFAdd, f, EmitLegacyMul(a, b), oldDst())); return true; }
    case VectorOp::MulLegacyF32:
    case VectorOp::MulF32: {
        const u32 a = F(0), b = F(1);
        const auto& sites = analysis.powSites;
        // The search relies on sites being sorted by mulKey, which is twice the multiply's pc plus
        // a low bit saying which source holds the logarithm. For pc 20 it looks for 40 and so
        // finds 40 or 41; if the next key is 42, the shift gives 21 and the multiply is an
        // ordinary one.
        const auto it = std::lower_bound(sites.begin(), sites.end(), inst.pc * 2,
                                         [](const PowSite& site, u32 key) { return site.mulKey < key; });
        if (pixel && it != sites.end() && (it->mulKey >> 1) == inst.pc) {
            const bool logIsSrc1 = (it->mulKey & 1) != 0;
            const u32 x = logIsSrc1 ? b : a;
            const u32 y = logIsSrc1 ? a : b;
            const PowerAdjust adjust = EmitPowerAdjust(x, y);
            // Adding the correction to the exponent scales the final power: 2^(x * y2 + c) is the
            // base to the power y2, times 2^c.
            const u32 adjusted = bin(spv::OpFAdd, f, EmitVectorMul(Op(op), x, adjust.exponent), adjust.correction);
            // One multiply can feed several exponentials, and their sites lie next to each other
            // in the sorted list. Each is filed under the pc of its ExpF32, which looks it up
            // later, so the multiply has to be lowered before them. try_emplace keeps an entry
            // that is already there.
            for (auto r = it; r != sites.end() && (r->mulKey >> 1) == inst.pc; ++r) {
                adjustedExponents.try_emplace(r->expPc, adjusted);
            }
        }
        // The register still receives the plain product. Only the recorded exponentials use the
        // adjusted value, so other readers of this register see no change.
        resultF(EmitVectorMul(Op(op), a, b));
        return true;
    }
    case VectorOp::MulI32I24: { const u32 a = SignExtend24(*this, U(0)); resultS(bin(spv::OpIMul, s, a, SignExtend24(*this, U(1)))); return true; }
    // The product of two 24-bit values can need 48 bits, so it is formed in 64. The arithmetic
    // shift keeps the sign: -1 times 1 yields 0xFFFFFFFF, and 2^22 times 2^22 yields 4096.
    case VectorOp::MulHiI32I24: {
        const u32 a = Emit(spv::OpSConvert, i64, {SignExtend24(*this, U(0))});
        const u32 b = Emit(spv::OpSConvert, i64, {SignExtend24(*this, U(1))});
        const u32 p = bin(spv::OpShiftRightArithmetic, i64, bin(spv::OpIMul, i64, a, b), ConstU(32));
        resultI(Emit(spv::OpUConvert, u, {p}));
        return true;
    }
    case VectorOp::MulU32U24: { const u32 a = Low24(*this, U(0)); resultI(bin(spv::OpIMul, u, a, Low24(*this, U(1)))); return true; }
    // The largest product, 0xFFFFFF squared, is 0xFFFFFE000001, so the result never exceeds
    // 0xFFFF.
    case VectorOp::MulHiU32U24: {
        const u32 a = Emit(spv::OpUConvert, u64, {Low24(*this, U(0))});
        const u32 b = Emit(spv::OpUConvert, u64, {Low24(*this, U(1))});
        resultI(Emit(spv::OpUConvert, u, {bin(spv::OpShiftRightLogical, u64, bin(spv::OpIMul, u64, a, b), ConstU(32))}));
        return true;
    }
    // The compare and select is deliberate in its operand order: a NaN on either side makes the
    // test false and returns src1. GLSL's FMin, used for MinF32, does not say which operand comes
    // back for a NaN.
    case VectorOp::MinLegacyF32: { const u32 a = F(0), b = F(1); resultF(EmitSelect(f, bin(spv::OpFOrdLessThan, ids.boolType, a, b), a, b)); return true; }
    case VectorOp::MaxLegacyF32: { const u32 a = F(0), b = F(1); resultF(EmitSelect(f, bin(spv::OpFOrdGreaterThanEqual, ids.boolType, a, b), a, b)); return true; }
    case VectorOp::MinF32: { const u32 a = F(0); resultF(ext(f, GLSLstd450FMin, {a, F(1)})); return true; }
    case VectorOp::MaxF32: {
        const u32 a = F(0);
        u32 m = ext(f, GLSLstd450FMax, {a, F(1)});
        // At the one instruction recorded as the depth-resolve maximum, msMaxValue joins as a
        // further operand. Zero is never a valid SPIR-V id, so it serves as the mark for no value.
        if (inst.pc == depthResolve.maxPc && msMaxValue != 0) {
            m = ext(f, GLSLstd450FMax, {m, msMaxValue});
        }
        resultF(m);
        return true;
    }
    case VectorOp::MinI32: { const u32 a = S(0); resultS(ext(s, GLSLstd450SMin, {a, S(1)})); return true; }
    case VectorOp::MaxI32: { const u32 a = S(0); resultS(ext(s, GLSLstd450SMax, {a, S(1)})); return true; }
    case VectorOp::MinU32: { const u32 a = U(0); resultI(ext(u, GLSLstd450UMin, {a, U(1)})); return true; }
    case VectorOp::MaxU32: { const u32 a = U(0); resultI(ext(u, GLSLstd450UMax, {a, U(1)})); return true; }
    case VectorOp::LshrB32: case VectorOp::LshrrevB32: case VectorOp::AshrI32: case VectorOp::AshrrevI32: case VectorOp::LshlB32: case VectorOp::LshlrevB32: {
        const u32 a = U(0), b = U(1);
        const bool reverse = (Op(op) & 1) == 0; // the reversed forms have the even opcodes
        const u32 value = reverse ? b : a;
        // The reversed forms take the count from src0 and the value from src1, so LshlrevB32 with
        // 4 and 1 gives 1 << 4 = 16.
        const u32 count = Masked(*this, reverse ? a : b);
        // These range tests depend on the opcode numbering: logical right shifts first, then
        // arithmetic right, then left. Renumbering the enumerators would pick the wrong shift.
        if (op <= VectorOp::LshrrevB32) {
            resultI(bin(spv::OpShiftRightLogical, u, value, count));
        } else if (op <= VectorOp::AshrrevI32) {
            resultI(EmitBitcast(u, bin(spv::OpShiftRightArithmetic, s, EmitBitcast(s, value), count)));
        } else {
            resultI(bin(spv::OpShiftLeftLogical, u, value, count));
        }
        return true;
    }
    case VectorOp::AndB32: { const u32 a = U(0); resultI(bin(spv::OpBitwiseAnd, u, a, U(1))); return true; }
    case VectorOp::OrB32: { const u32 a = U(0); resultI(bin(spv::OpBitwiseOr, u, a, U(1))); return true; }
    case VectorOp::XorB32: { const u32 a = U(0); resultI(bin(spv::OpBitwiseXor, u, a, U(1))); return true; }
    case VectorOp::BfmB32: {
        const u32 a = U(0), b = U(1);
        // Builds a run of src0 ones and then moves it up by src1: 4 and 8 give 0xF00. A width of
        // 32 is masked to 0 and so gives 0, not a full word.
        const u32 ones = bin(spv::OpISub, u, bin(spv::OpShiftLeftLogical, u, ConstU(1), Masked(*this, a)), ConstU(1));
        resultI(bin(spv::OpShiftLeftLogical, u, ones, Masked(*this, b)));
        return true;
    }
    case VectorOp::MacF32: { const u32 a = F(0), b = F(1); resultF(bin(spv::OpFAdd, f, bin(spv::OpFMul, f, a, b), oldDst())); return true; }
    // Here the literal is the multiplier, src0 * literal + src1; in MadakF32 below it is the
    // addend.
    case VectorOp::MadmkF32: { const u32 a = F(0), b = F(1); resultF(bin(spv::OpFAdd, f, bin(spv::OpFMul, f, a, literalF()), b)); return true; }
    case VectorOp::MadakF32: { const u32 a = F(0), b = F(1); resultF(bin(spv::OpFAdd, f, bin(spv::OpFMul, f, a, b), literalF())); return true; }
    // Adding src1 lets a count run on over several words: 0xFF with 3 in src1 gives 11.
    case VectorOp::BcntU32B32: { const u32 a = U(0); resultI(bin(spv::OpIAdd, u, Emit(spv::OpBitCount, u, {a}), U(1))); return true; }
    case VectorOp::LdexpF32: { const u32 a = F(0); resultF(ext(f, GLSLstd450Ldexp, {a, S(1)})); return true; }
    case VectorOp::CvtPknormI16F32: case VectorOp::CvtPknormU16F32: case VectorOp::CvtPkrtzF16F32: {
        const u32 a = F(0), b = F(1);
        // All three packers put the first component in the low 16 bits. The normalized ones clamp
        // before scaling, so (1.0, 0.0) packs to 0x0000FFFF unsigned and 0x00007FFF signed.
        const u32 fn = op == VectorOp::CvtPknormI16F32 ? GLSLstd450PackSnorm2x16 : op == VectorOp::CvtPknormU16F32 ? GLSLstd450PackUnorm2x16 : GLSLstd450PackHalf2x16;
        resultI(ext(u, fn, {Emit(spv::OpCompositeConstruct, ids.vec2, {a, b})}));
        return true;
    }
    case VectorOp::CvtPkU16U32: case VectorOp::CvtPkI16I32: {
        const u32 a = U(0), b = U(1);
        // Keeps the low 16 bits of each source without clamping, which is why the signed and
        // unsigned forms can share it. 0x12345 and 2 give 0x00022345.
        resultI(bin(spv::OpBitwiseOr, u, bin(spv::OpShiftLeftLogical, u, b, ConstU(16)), bin(spv::OpBitwiseAnd, u, a, ConstU(0xFFFF))));
        return true;
    }
    case VectorOp::MadLegacyF32: { const u32 a = F(0), b = F(1); resultF(bin(spv::OpFAdd, f, EmitLegacyMul(a, b), F(2))); return true; }
    case VectorOp::MadF32: { const u32 a = F(0), b = F(1); resultF(bin(spv::OpFAdd, f, bin(spv::OpFMul, f, a, b), F(2))); return true; }
    case VectorOp::MadI32I24: {
        const u32 a = SignExtend24(*this, U(0)), b = SignExtend24(*this, U(1));
        // Only the two factors are narrowed to 24 bits; the addend takes part with all 32.
        resultS(bin(spv::OpIAdd, s, bin(spv::OpIMul, s, a, b), S(2)));
        return true;
    }
    case VectorOp::MadU32U24: {
        const u32 a = Low24(*this, U(0)), b = Low24(*this, U(1));
        resultI(bin(spv::OpIAdd, u, bin(spv::OpIMul, u, a, b), U(2)));
        return true;
    }
    case VectorOp::CubeidF32: case VectorOp::CubescF32: case VectorOp::CubetcF32: case VectorOp::CubemaF32: {
        const u32 x = F(0), y = F(1), z = F(2);
        // The subtraction turns the opcode into the k that EmitCubeOp expects, so the four cube
        // opcodes must stay consecutive and in this order.
        resultF(EmitCubeOp(Op(op) - Op(VectorOp::CubeidF32), x, y, z));
        return true;
    }
    case VectorOp::BfeU32: { const u32 a = U(0), b = U(1); resultI(EmitBfeU32(a, b, U(2))); return true; }
    case VectorOp::BfeI32: { const u32 a = U(0), b = U(1); resultI(EmitBfeI32(a, b, U(2))); return true; }
    case VectorOp::BfiB32: {
        const u32 a = U(0), b = U(1), c = U(2);
        // src0 is the mask: its set bits take from src1, its clear bits from src2. 0xFF00, 0x1234
        // and 0xABCD give 0x12CD.
        resultI(bin(spv::OpBitwiseOr, u, bin(spv::OpBitwiseAnd, u, a, b), bin(spv::OpBitwiseAnd, u, Emit(spv::OpNot, u, {a}), c)));
        return true;
    }
    case VectorOp::FmaF32: { const u32 a = F(0), b = F(1); resultF(ext(f, GLSLstd450Fma, {a, b, F(2)})); return true; }
    case VectorOp::AlignbitB32: case VectorOp::AlignbyteB32: {
        const u32 a = U(0), b = U(1), c = U(2);
        // The byte form turns the low two bits of src2 into 0, 8, 16 or 24, so 5 shifts by 8.
        // Either way the count stays below 32, and the low word of the shifted 64-bit value is the
        // result.
        const u32 count = op == VectorOp::AlignbitB32 ? Masked(*this, c) : bin(spv::OpShiftLeftLogical, u, bin(spv::OpBitwiseAnd, u, c, ConstU(3)), ConstU(3));
        const u32 joined = EmitMakeU64(b, a);
        resultI(Emit(spv::OpUConvert, u, {bin(spv::OpShiftRightLogical, u64, joined, count)}));
        return true;
    }
    case VectorOp::Min3F32: { const u32 a = F(0), b = F(1); resultF(ext(f, GLSLstd450FMin, {ext(f, GLSLstd450FMin, {a, b}), F(2)})); return true; }
    case VectorOp::Min3I32: { const u32 a = S(0), b = S(1); resultS(ext(s, GLSLstd450SMin, {ext(s, GLSLstd450SMin, {a, b}), S(2)})); return true; }
    case VectorOp::Min3U32: { const u32 a = U(0), b = U(1); resultI(ext(u, GLSLstd450UMin, {ext(u, GLSLstd450UMin, {a, b}), U(2)})); return true; }
    case VectorOp::Max3F32: { const u32 a = F(0), b = F(1); resultF(ext(f, GLSLstd450FMax, {ext(f, GLSLstd450FMax, {a, b}), F(2)})); return true; }
    case VectorOp::Max3I32: { const u32 a = S(0), b = S(1); resultS(ext(s, GLSLstd450SMax, {ext(s, GLSLstd450SMax, {a, b}), S(2)})); return true; }
    case VectorOp::Max3U32: { const u32 a = U(0), b = U(1); resultI(ext(u, GLSLstd450UMax, {ext(u, GLSLstd450UMax, {a, b}), U(2)})); return true; }
    case VectorOp::Med3F32: case VectorOp::Med3I32: case VectorOp::Med3U32: {
        const u32 type = op == VectorOp::Med3F32 ? f : op == VectorOp::Med3I32 ? s : u;
        const u32 mn = op == VectorOp::Med3F32 ? GLSLstd450FMin : op == VectorOp::Med3I32 ? GLSLstd450SMin : GLSLstd450UMin;
        const u32 mx = op == VectorOp::Med3F32 ? GLSLstd450FMax : op == VectorOp::Med3I32 ? GLSLstd450SMax : GLSLstd450UMax;
        auto read = [&](u32 i) { return op == VectorOp::Med3F32 ? F(i) : op == VectorOp::Med3I32 ? S(i) : U(i); };
        const u32 a = read(0), b = read(1), c = read(2);
        // The median is max(min(a, b), min(max(a, b), c)), which holds c between the other two.
        // For 5, 1 and 3 it is max(1, min(5, 3)) = 3; with c = 9 it is 5.
        const u32 m = ext(type, mx, {ext(type, mn, {a, b}), ext(type, mn, {ext(type, mx, {a, b}), c})});
        if (op == VectorOp::Med3F32) {
            resultF(m);
        } else if (op == VectorOp::Med3I32) {
            resultS(m);
        } else {
            resultI(m);
        }
        return true;
    }
    case VectorOp::SadU32: {
        const u32 a = U(0), b = U(1), c = U(2);
        // Both differences are emitted, and the unsigned comparison picks the one that did not
        // wrap. 3, 10 and 5 give 7 + 5 = 12.
        const u32 diff = EmitSelect(u, bin(spv::OpUGreaterThan, ids.boolType, a, b), bin(spv::OpISub, u, a, b), bin(spv::OpISub, u, b, a));
        resultI(bin(spv::OpIAdd, u, diff, c));
        return true;
    }
    // The low 32 bits of a product do not depend on whether the factors are signed, so one
    // lowering serves both.
    case VectorOp::MulLoU32: case VectorOp::MulLoI32: { const u32 a = U(0); resultI(bin(spv::OpIMul, u, a, U(1))); return true; }
    case VectorOp::MulHiU32: {
        const u32 a = U(0), b = U(1);
        // A nonzero id means the special lowering has supplied the high word; zero falls through
        // to the full 64-bit multiply.
        if (const u32 r = GameShaderHighMultiply(a, b); r != 0) {
            resultI(r);
            return true;
        }
        const u32 p = bin(spv::OpIMul, u64, Emit(spv::OpUConvert, u64, {a}), Emit(spv::OpUConvert, u64, {b}));
        resultI(Emit(spv::OpUConvert, u, {bin(spv::OpShiftRightLogical, u64, p, ConstU(32))}));
        return true;
    }
    case VectorOp::MulHiI32: {
        // Sign extension is what sets this apart from MulHiU32: -2 times 3 gives a high word of
        // 0xFFFFFFFF here, while the same bits taken as unsigned give 2.
        const u32 a = Emit(spv::OpSConvert, i64, {S(0)});
        const u32 b = Emit(spv::OpSConvert, i64, {S(1)});
        const u32 p = bin(spv::OpShiftRightArithmetic, i64, bin(spv::OpIMul, i64, a, b), ConstU(32));
        resultI(Emit(spv::OpUConvert, u, {p}));
        return true;
    }
    case VectorOp::Nop: return true;
    case VectorOp::MovB32: resultI(U(0)); return true;
    case VectorOp::CvtF32I32: resultF(Emit(spv::OpConvertSToF, f, {S(0)})); return true;
    case VectorOp::CvtF32U32: resultF(Emit(spv::OpConvertUToF, f, {U(0)})); return true;
    // SPIR-V's own float-to-integer conversion is undefined for values outside the target's range,
    // so these conversions go through the helpers instead.
    case VectorOp::CvtU32F32: resultI(EmitF32ToU32Sat(F(0))); return true;
    case VectorOp::CvtI32F32: resultI(EmitF32ToI32Sat(F(0))); return true;
    // The second component is a constant zero, which leaves the upper 16 bits clear: 1.0 becomes
    // 0x00003C00.
    case VectorOp::CvtF16F32: resultI(ext(u, GLSLstd450PackHalf2x16, {Emit(spv::OpCompositeConstruct, ids.vec2, {F(0), ConstF(0.0f)})})); return true;
    case VectorOp::CvtF32F16: resultF(EmitExtract(f, ext(ids.vec2, GLSLstd450UnpackHalf2x16, {U(0)}), 0)); return true;
    // Halves round upwards: 2.5 gives 3 and -2.5 gives -2. RndneF32 sends halves to the even
    // neighbour instead.
    case VectorOp::CvtRpiI32F32: resultI(EmitF32ToI32Sat(ext(f, GLSLstd450Floor, {bin(spv::OpFAdd, f, F(0), ConstF(0.5f))}))); return true;
    case VectorOp::CvtFlrI32F32: resultI(EmitF32ToI32Sat(ext(f, GLSLstd450Floor, {F(0)}))); return true;
    case VectorOp::CvtF32Ubyte0: case VectorOp::CvtF32Ubyte1: case VectorOp::CvtF32Ubyte2: case VectorOp::CvtF32Ubyte3: {
        // The distance from CvtF32Ubyte0 picks the byte, so the four opcodes must be consecutive.
        // The result is not normalized: Ubyte2 of 0x00AB0000 is 171.0.
        const u32 byte = bin(spv::OpBitwiseAnd, u, bin(spv::OpShiftRightLogical, u, U(0), ConstU(8 * (Op(op) - Op(VectorOp::CvtF32Ubyte0)))), ConstU(255));
        resultF(Emit(spv::OpConvertUToF, f, {byte}));
        return true;
    }
    case VectorOp::FractF32: resultF(ext(f, GLSLstd450Fract, {F(0)})); return true;
    case VectorOp::TruncF32: resultF(ext(f, GLSLstd450Trunc, {F(0)})); return true;
    case VectorOp::CeilF32: resultF(ext(f, GLSLstd450Ceil, {F(0)})); return true;
    case VectorOp::RndneF32: resultF(ext(f, GLSLstd450RoundEven, {F(0)})); return true;
    case VectorOp::FloorF32: resultF(ext(f, GLSLstd450Floor, {F(0)})); return true;
    case VectorOp::ExpF32: {
        // An entry left by the multiply replaces the operand, which is then not read at all.
        // Without an entry this is a plain Exp2.
        const auto it = adjustedExponents.find(inst.pc);
        resultF(ext(f, GLSLstd450Exp2, {it != adjustedExponents.end() ? it->second : F(0)}));
        return true;
    }
    // Raises a result of minus infinity to the lowest finite float, so that a later multiply by
    // zero does not turn it into NaN.
    case VectorOp::LogClampF32: resultF(ext(f, GLSLstd450FMax, {ext(f, GLSLstd450Log2, {F(0)}), negFltMax()})); return true;
    case VectorOp::LogF32: resultF(ext(f, GLSLstd450Log2, {F(0)})); return true;
    // Holds the infinity of a division by zero at the largest finite float of the same sign; the
    // unclamped forms below let it through.
    case VectorOp::RcpClampF32: resultF(ext(f, GLSLstd450FClamp, {bin(spv::OpFDiv, f, ConstF(1.0f), F(0)), negFltMax(), fltMax()})); return true;
    case VectorOp::RcpLegacyF32: case VectorOp::RcpF32: case VectorOp::RcpIflagF32: resultF(bin(spv::OpFDiv, f, ConstF(1.0f), F(0))); return true;
    case VectorOp::RsqClampF32: resultF(ext(f, GLSLstd450FClamp, {ext(f, GLSLstd450InverseSqrt, {F(0)}), negFltMax(), fltMax()})); return true;
    case VectorOp::RsqLegacyF32: case VectorOp::RsqF32: resultF(ext(f, GLSLstd450InverseSqrt, {F(0)})); return true;
    case VectorOp::SqrtF32: resultF(ext(f, GLSLstd450Sqrt, {F(0)})); return true;
    case VectorOp::SinF32: case VectorOp::CosF32: {
        // The hardware takes the angle in turns.
        const u32 radians = bin(spv::OpFMul, f, F(0), FindOrAddConstant(f, 0x40C90FDB));
        // An input of 0.25 is a quarter turn, so its sine is 1 and its cosine about 0.
        resultF(ext(f, op == VectorOp::SinF32 ? GLSLstd450Sin : GLSLstd450Cos, {radians}));
        return true;
    }
    case VectorOp::NotB32: resultI(Emit(spv::OpNot, u, {U(0)})); return true;
    case VectorOp::BfrevB32: resultI(Emit(spv::OpBitReverse, u, {U(0)})); return true;
    case VectorOp::FfbhU32: {
        const u32 a = U(0);
        const u32 msb = EmitBitcast(u, ext(s, GLSLstd450FindUMsb, {a}));
        // FindUMsb numbers bits from the bottom, so 31 minus it counts the leading zeros:
        // 0x00010000 gives 31 - 16 = 15. For zero it returns -1, which would come out as 32, hence
        // the select.
        resultI(EmitSelect(u, EmitEqualsConstant(a, 0), ConstU(0xFFFFFFFF), bin(spv::OpISub, u, ConstU(31), msb)));
        return true;
    }
    // FindILsb already returns -1 for zero, which the bitcast turns into 0xFFFFFFFF, so no select
    // is needed.
    case VectorOp::FfblB32: resultI(EmitBitcast(u, ext(s, GLSLstd450FindILsb, {U(0)}))); return true;
    case VectorOp::FfbhI32: {
        const u32 a = S(0);
        const u32 msb = EmitBitcast(u, ext(s, GLSLstd450FindSMsb, {a}));
        const u32 bits = EmitBitcast(u, a);
        // FindSMsb finds the highest bit that differs from the sign and returns -1 for both 0 and
        // -1, so both need the replacement. 0xFFFF0000 gives 31 - 15 = 16.
        const u32 none = Emit(spv::OpLogicalOr, ids.boolType, {EmitEqualsConstant(bits, 0), EmitEqualsConstant(bits, 0xFFFFFFFF)});
        resultI(EmitSelect(u, none, ConstU(0xFFFFFFFF), bin(spv::OpISub, u, ConstU(31), msb)));
        return true;
    }
    default:
        return false;
    }
}

} // namespace Gcn
