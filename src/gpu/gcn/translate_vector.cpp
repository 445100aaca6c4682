// Vector ALU instructions (VOPC, VOP1, VOP2, VOP3, all in the VOP3 opcode numbering): the
// dispatch, the operand and result conventions, compares and their lane masks, v_cndmask and the
// carry forms, and the cross-lane instructions. The arithmetic lowerings are in
// vector_arithmetic.cpp.
#include <fmt/format.h>
#include <spirv/unified1/GLSL.std.450.h>

#include "gpu/gcn/emitter.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {

namespace {

// The last opcode the arithmetic lowerings know.
constexpr u32 kLastVectorOpcode = Op(VectorOp::FfbhI32);

// Inline float constants 240-247, read as f32 without a bitcast.
constexpr float kInlineFloatValues[] = {0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f, 4.0f, -4.0f};

// Any index other than 0 or 1 yields the third source. The same index selects the operand's bit in
// the modifier masks, so the two must agree.
u32 SourceCode(const Instruction& inst, u32 i) {
    return i == 0 ? inst.src0 : i == 1 ? inst.src1 : inst.src2;
}

// Float compares: v_cmp(s)(x)_*_f32 groups 0x00-0x1F and 0x40-0x5F.
bool IsFloatCompare(u32 opcode) {
    return opcode <= 0x1F || (opcode >= 0x40 && opcode <= 0x5F);
}

// Bit 4 is ignored, so the signed range is 0x80-0x87 and 0x90-0x97, the unsigned one 0xC0-0xC7 and
// 0xD0-0xD7. A low nibble above 7 is rejected.
bool IsIntCompare(u32 opcode) {
    const u32 low = opcode & 0xF;
    return low <= 7 && (((opcode & 0xE0) == 0x80) || ((opcode & 0xE0) == 0xC0));
}

} // namespace

// Reads source `i` as f32 and applies its modifiers. Bit i of modifiers[0] asks for the absolute
// value, bit i of modifiers[1] for negation. The order matters: with both set, 3 and -3 each
// become -3.
u32 Emitter::ReadFloatOperand(const Instruction& inst, u32 i) {
    const u32 code = SourceCode(inst, i);
    const bool inlineFloat = code >= kInlineFloatFirst && code <= kInlineFloatLast;
    // Other operands arrive as raw 32-bit patterns, so they are bitcast, not converted.
    u32 value = inlineFloat ? ConstF(kInlineFloatValues[code - kInlineFloatFirst])
                            : EmitBitcast(ids.floatType, ReadOperand(code, inst.literal));
    if ((inst.modifiers[0] >> i) & 1) {
        value = EmitExt(ids.floatType, GLSLstd450FAbs, {value});
    }
    if ((inst.modifiers[1] >> i) & 1) {
        value = Emit(spv::OpFNegate, ids.floatType, {value});
    }
    return value;
}

// Reinterprets the same 32 bits as signed. The absolute and negate bits are not consulted.
u32 Emitter::ReadSignedOperand(const Instruction& inst, u32 i) {
    return EmitBitcast(ids.intType, ReadOperand(SourceCode(inst, i), inst.literal));
}

void Emitter::WriteFloatResult(const Instruction& inst, u32 value) {
    static constexpr float kOmod[] = {1.0f, 2.0f, 4.0f, 0.5f};
    const u32 omod = inst.modifiers[3] & 3;
    // Selector 0 means no scaling, so the table's first entry is just a place holder and no
    // multiplication is emitted. The scale must come before the clamp: 0.3 times 4 is 1.2 and
    // clamps to 1, while clamping first would let 1.2 through.
    if (omod != 0) {
        value = Emit(spv::OpFMul, ids.floatType, {value, ConstF(kOmod[omod])});
    }
    if (inst.modifiers[2] != 0) {
        value = EmitExt(ids.floatType, GLSLstd450FClamp, {value, ConstF(0.0f), ConstF(1.0f)});
    }
    WriteVgpr(inst.dst, EmitBitcast(ids.uintType, value));
}

// Records a per-lane bool as a 64-bit lane mask. The bool is remembered under the register code
// for ReadMaskBool, and its ballot is stored in the register pair for code that reads the mask as
// an integer.
void Emitter::WriteMask(u32 code, u32 laneBit, bool skipStore) {
    const Pair pair = DestinationPair(code);
    if (!execFull && program.writesExec) {
        // Inactive lanes contribute 0 to the mask.
        laneBit = Emit(spv::OpLogicalAnd, ids.boolType, {EmitLoad(ids.boolType, ids.active), laneBit});
    }
    // EXEC is left out of the map, so reading it as a mask goes through its registers. For other
    // codes the remembered value is a SPIR-V id, usable only where the block that produced it
    // dominates the reader.
    if (code != kExec) {
        laneMasks[code] = laneBit;
        laneMaskKeys.push_back(code);
    }
    // With the store skipped the register pair keeps its old contents, and the new mask can be
    // found through `laneMasks` alone.
    if (skipStore) {
        return;
    }
    const u32 ballot = EmitBallot(laneBit);
    const u32 low = EmitExtract(ids.uintType, ballot, 0);
    // A subgroup of 32 lanes or fewer gets a zero high word, so 64-bit uses of the pair see no
    // lanes that do not exist.
    const u32 high = EmitSelect(ids.uintType, EmitWideSubgroupTest(), EmitExtract(ids.uintType, ballot, 1), ConstU(0));
    StoreRegister(pair.lo, low);
    StoreRegister(pair.hi, high);
}

// Prefers the remembered bool, which saves going through the ballot. Otherwise the invocation
// extracts its own lane's bit from the two halves; `literal` matters on that path alone.
u32 Emitter::ReadMaskBool(u32 code, u32 literal) {
    if (const auto it = laneMasks.find(code); it != laneMasks.end()) {
        return it->second;
    }
    const Pair halves = ReadOperand64(code, literal);
    return EmitLaneBit(halves.lo, halves.hi);
}

// Declares the built-in on first use, so a shader that doesn't count lanes needs neither the
// variable nor the capability for it. Id 0 marks it as undeclared. The mask has a bit set for each
// lane below the current one: lane 5 sees 0x1F.
u32 Emitter::LaneMaskBelow() {
    if (laneMaskBelowVar == 0) {
        AddCapability(spv::CapabilityGroupNonUniformBallot);
        laneMaskBelowVar = DeclareBuiltIn(spv::StorageClassInput, ids.uvec4, spv::BuiltInSubgroupLtMask, true);
    }
    return EmitLoad(ids.uvec4, laneMaskBelowVar);
}

namespace {

// The condition of a float compare by the low four bits of its opcode.
u32 FloatCondition(Emitter& e, u32 low, u32 x, u32 y) {
    // The ordered SPIR-V compares are false as soon as one operand is NaN, and the cases below
    // build on that.
    const u32 b = e.ids.boolType;
    auto ord = [&](spv::Op op) { return e.Emit(op, b, {x, y}); };
    // Less-or-greater is false on NaN, unlike a plain not-equal.
    auto lg = [&] { return e.Emit(spv::OpLogicalOr, b, {ord(spv::OpFOrdLessThan), ord(spv::OpFOrdGreaterThan)}); };
    auto unordered = [&] {
        return e.Emit(spv::OpLogicalOr, b, {e.Emit(spv::OpIsNan, b, {x}), e.Emit(spv::OpIsNan, b, {y})});
    };
    auto negate = [&](u32 c) { return e.Emit(spv::OpLogicalNot, b, {c}); };
    // Condition n is the negation of condition 15 - n. That is why the upper half negates ordered
    // compares rather than using the opposite relation: with a NaN operand, case 9 (not
    // greater-or-equal) is true while case 1 (less) is false.
    switch (low) {
    case 0: return e.ConstBool(false);
    case 1: return ord(spv::OpFOrdLessThan);
    case 2: return ord(spv::OpFOrdEqual);
    case 3: return ord(spv::OpFOrdLessThanEqual);
    case 4: return ord(spv::OpFOrdGreaterThan);
    case 5: return lg();
    case 6: return ord(spv::OpFOrdGreaterThanEqual);
    case 7: return negate(unordered());
    case 8: return unordered();
    case 9: return negate(ord(spv::OpFOrdGreaterThanEqual));
    case 10: return negate(lg());
    case 11: return negate(ord(spv::OpFOrdGreaterThan));
    case 12: return negate(ord(spv::OpFOrdLessThanEqual));
    case 13: return negate(ord(spv::OpFOrdEqual));
    case 14: return negate(ord(spv::OpFOrdLessThan));
    default: return e.ConstBool(true);
    }
}

u32 IntCondition(Emitter& e, u32 low, bool isSigned, u32 x, u32 y) {
    static constexpr spv::Op kSigned[] = {spv::OpNop,           spv::OpSLessThan, spv::OpIEqual,
                                          spv::OpSLessThanEqual, spv::OpSGreaterThan, spv::OpINotEqual,
                                          spv::OpSGreaterThanEqual};
    static constexpr spv::Op kUnsigned[] = {spv::OpNop,           spv::OpULessThan, spv::OpIEqual,
                                            spv::OpULessThanEqual, spv::OpUGreaterThan, spv::OpINotEqual,
                                            spv::OpUGreaterThanEqual};
    // 0 is constant false and 7 constant true, so the OpNop entries at index 0 are never emitted
    // and the tables can be indexed by `low` directly.
    if (low == 0 || low == 7) {
        return e.ConstBool(low == 7);
    }
    if (isSigned) {
        x = e.EmitBitcast(e.ids.intType, x);
        y = e.EmitBitcast(e.ids.intType, y);
    }
    return e.Emit(isSigned ? kSigned[low] : kUnsigned[low], e.ids.boolType, {x, y});
}

// The class bit of an f32: 1 signalling NaN, 2 quiet NaN, 4/512 -/+ infinity, 8/256 -/+ normal,
// 16/128 -/+ denormal, 32/64 -/+ zero.
u32 ClassBit(Emitter& e, u32 x) {
    const u32 u = e.ids.uintType;
    // The class is worked out on the bit pattern with integer operations, so these steps do not
    // depend on how float instructions treat NaN or denormals.
    const u32 bits = e.EmitBitcast(u, x);
    const u32 exponent = e.Emit(spv::OpBitwiseAnd, u, {e.Emit(spv::OpShiftRightLogical, u, {bits, e.ConstU(23)}), e.ConstU(255)});
    const u32 mantissa = e.Emit(spv::OpBitwiseAnd, u, {bits, e.ConstU(0x7FFFFF)});
    const u32 negative = e.EmitNonZero(e.Emit(spv::OpShiftRightLogical, u, {bits, e.ConstU(31)}));
    auto pick = [&](u32 neg, u32 pos) { return e.EmitSelect(u, negative, e.ConstU(neg), e.ConstU(pos)); };
    const u32 mantissaZero = e.EmitEqualsConstant(mantissa, 0);
    const u32 quiet = e.EmitNonZero(e.Emit(spv::OpBitwiseAnd, u, {mantissa, e.ConstU(0x400000)}));
    const u32 nan = e.EmitSelect(u, quiet, e.ConstU(2), e.ConstU(1));
    // Exponent 255 is infinity if the mantissa is zero and NaN otherwise, with the top mantissa
    // bit marking a quiet one: 0x7FC00000 gives 2 and 0xFF800000 gives 4.
    const u32 special = e.EmitSelect(u, mantissaZero, pick(4, 512), nan);
    // Exponent 0 covers zero and the denormals: 0x80000000 gives 32 and 0x00000001 gives 128.
    const u32 small = e.EmitSelect(u, mantissaZero, pick(32, 64), pick(16, 128));
    const u32 normal = pick(8, 256);
    const u32 notSpecial = e.EmitSelect(u, e.EmitEqualsConstant(exponent, 0), small, normal);
    return e.EmitSelect(u, e.EmitEqualsConstant(exponent, 255), special, notSpecial);
}

} // namespace

// Compares are handled first, then the instructions that involve lane masks, carries or other
// lanes. Whatever is left goes to EmitVectorArithmetic, whose false return becomes the error at
// the end.
void Emitter::EmitVectorAlu(const Instruction& inst) {
    const u32 op = inst.opcode;
    const auto vop = static_cast<VectorOp>(op);
    const u32 u = ids.uintType;
    if (IsCompare(inst.opcode)) {
        u32 condition = 0;
        // The second source is a set of class bits, read as an integer without float modifiers. A
        // mask of 3 accepts both kinds of NaN.
        if (vop == VectorOp::CmpClassF32 || vop == VectorOp::CmpxClassF32) {
            const u32 x = ReadFloatOperand(inst, 0);
            const u32 mask = ReadOperand(inst.src1, inst.literal);
            condition = EmitNonZero(Emit(spv::OpBitwiseAnd, u, {mask, ClassBit(*this, x)}));
        } else if (IsFloatCompare(op)) {
            const u32 x = ReadFloatOperand(inst, 0);
            const u32 y = ReadFloatOperand(inst, 1);
            // Just the low four bits reach the condition, so all the float groups accepted above
            // share one set of relations.
            condition = FloatCondition(*this, op & 0xF, x, y);
        } else if (IsIntCompare(op)) {
            const u32 x = ReadOperand(inst.src0, inst.literal);
            const u32 y = ReadOperand(inst.src1, inst.literal);
            condition = IntCondition(*this, op & 7, (op & 0xE0) == 0x80, x, y);
        } else {
            SetError(fmt::format("vopc {:#x} at {:#x}", op, inst.pc));
            return;
        }
        WriteMask(inst.sdst, condition, inst.flag != 0);
        if (HasFlag(inst, OpFlag::Exec)) {
            // The forms that also write EXEC do so after the destination mask, whose AND with the
            // active lanes must still see the state before this write. EXEC is not kept in
            // `laneMasks`, so its store cannot be skipped.
            WriteMask(kExec, condition, false);
        }
        return;
    }
    switch (vop) {
    case VectorOp::CndmaskB32: {
        const u32 a = ReadOperand(inst.src0, inst.literal);
        const u32 b = ReadOperand(inst.src1, inst.literal);
        const u32 c = ReadMaskBool(inst.src2, inst.literal);
        // A set mask bit selects the second source, hence `b` before `a`.
        WriteVgpr(inst.dst, EmitSelect(u, c, b, a));
        return;
    }
    case VectorOp::ReadlaneB32: {
        // A non-negative slot means the value was kept in a variable of its own by a writelane, so
        // no cross-lane shuffle is needed. The result goes to a scalar destination and bypasses
        // WriteVgpr.
        const u32 value = inst.laneSlot < 0
                              ? EmitShuffle(ReadOperand(inst.src0, inst.literal), ReadOperand(inst.src1, inst.literal))
                              : EmitLoad(u, LaneSlotVariable(static_cast<u32>(inst.laneSlot)));
        StoreRegister(DestinationVariable(inst.dst), value);
        return;
    }
    case VectorOp::WritelaneB32: { // the target lane is written whatever EXEC says
        // The slot is filled in addition to the vector register, so ordinary reads of that
        // register still find the value.
        if (inst.laneSlot >= 0) {
            StoreRegister(LaneSlotVariable(static_cast<u32>(inst.laneSlot)), ReadOperand(inst.src0, inst.literal));
        }
        const u32 v = VgprVariable(inst.dst);
        const u32 old = EmitLoad(u, v);
        const u32 value = ReadOperand(inst.src0, inst.literal);
        // The lane number wraps at the subgroup size: 35 in a subgroup of 32 addresses lane 3.
        // Lanes that do not match store their old value back.
        const u32 target = Emit(spv::OpUMod, u, {ReadOperand(inst.src1, inst.literal), SubgroupSize()});
        const u32 hit = Emit(spv::OpIEqual, ids.boolType, {LaneIndex(), target});
        StoreRegister(v, EmitSelect(u, hit, value, old));
        return;
    }
    case VectorOp::MbcntLoU32B32:
    case VectorOp::MbcntHiU32B32: {
        // The low form takes word 0 of the mask and the high form word 1. Chained through src1
        // with full source masks they give the lane index: lane 40 counts 32 in the low word and 8
        // more in the high one.
        const u32 below = EmitExtract(u, LaneMaskBelow(), op - Op(VectorOp::MbcntLoU32B32));
        const u32 masked = Emit(spv::OpBitwiseAnd, u, {ReadOperand(inst.src0, inst.literal), below});
        const u32 count = Emit(spv::OpBitCount, u, {masked});
        WriteVgpr(inst.dst, Emit(spv::OpIAdd, u, {count, ReadOperand(inst.src1, inst.literal)}));
        return;
    }
    case VectorOp::AddI32:
    case VectorOp::SubI32:
    case VectorOp::SubrevI32:
    case VectorOp::AddcU32:
    case VectorOp::SubbU32:
    case VectorOp::SubbrevU32: {
        const u32 a = ReadOperand(inst.src0, inst.literal);
        const u32 b = ReadOperand(inst.src1, inst.literal);
        const u32 bt = ids.boolType;
        const u32 u64 = ids.u64Type;
        u32 result = 0;
        u32 carry = 0;
        // The three forms without a carry in come first in the numbering. The reversed subtraction
        // swaps the operands, so it computes src1 - src0.
        if (vop <= VectorOp::SubrevI32) {
            const u32 x = vop == VectorOp::SubrevI32 ? b : a;
            const u32 y = vop == VectorOp::SubrevI32 ? a : b;
            if (vop == VectorOp::AddI32) {
                result = Emit(spv::OpIAdd, u, {a, b});
                carry = Emit(spv::OpULessThan, bt, {result, a});
            } else {
                result = Emit(spv::OpISub, u, {x, y});
                carry = Emit(spv::OpUGreaterThan, bt, {y, x});
            }
        } else {
            // The carry in is this lane's bit of the src2 mask. It is read before WriteMask below,
            // since the carry out may go to the same register pair.
            const u32 cin = EmitSelect(u, ReadMaskBool(inst.src2, inst.literal), ConstU(1), ConstU(0));
            auto wide = [&](u32 v) { return Emit(spv::OpUConvert, u64, {v}); };
            if (vop == VectorOp::AddcU32) {
                result = Emit(spv::OpIAdd, u, {Emit(spv::OpIAdd, u, {a, b}), cin});
                // A wrapped 32-bit sum cannot always reveal the carry when there is one coming in.
                // In 64 bits 0xFFFFFFFF + 0 + 1 is 0x100000000, and the high word shows it.
                const u32 sum = Emit(spv::OpIAdd, u64, {Emit(spv::OpIAdd, u64, {wide(a), wide(b)}), wide(cin)});
                const u32 high = Emit(spv::OpShiftRightLogical, u64, {sum, ConstU(32)});
                carry = Emit(spv::OpINotEqual, bt, {high, FindOrAddConstant(u64, 0)});
            } else {
                const u32 x = vop == VectorOp::SubbU32 ? a : b;
                const u32 y = vop == VectorOp::SubbU32 ? b : a;
                result = Emit(spv::OpISub, u, {Emit(spv::OpISub, u, {x, y}), cin});
                // The total to subtract is formed in 64 bits: 0xFFFFFFFF plus a borrow would wrap
                // to 0 and seem to fit into x = 0.
                const u32 taken = Emit(spv::OpIAdd, u64, {wide(y), wide(cin)});
                carry = Emit(spv::OpUGreaterThan, bt, {taken, wide(x)});
            }
        }
        WriteMask(inst.sdst, carry, false);
        WriteVgpr(inst.dst, result);
        return;
    }
    case VectorOp::ReadfirstlaneB32: {
        const u32 lo = EmitLoad(u, ids.execLo);
        const u32 hi = EmitLoad(u, ids.execHi);
        // The low word decides if it has a lane set, or if the subgroup has no more than 32 lanes
        // and the high word means nothing.
        const u32 narrow = Emit(spv::OpULessThanEqual, ids.boolType, {SubgroupSize(), ConstU(32)});
        const u32 useLow = Emit(spv::OpLogicalOr, ids.boolType, {narrow, EmitNonZero(lo)});
        const u32 lowFirst = EmitBitcast(u, EmitExt(ids.intType, GLSLstd450FindILsb, {lo}));
        // Bit positions in the high word start at lane 32: low word 0 and high word 0x10 select
        // lane 36.
        const u32 highFirst = Emit(spv::OpIAdd, u, {ConstU(32), EmitBitcast(u, EmitExt(ids.intType, GLSLstd450FindILsb, {hi}))});
        const u32 first = EmitSelect(u, useLow, lowFirst, highFirst);
        StoreRegister(DestinationVariable(inst.dst), EmitShuffle(ReadOperand(inst.src0, inst.literal), first));
        return;
    }
    default:
        break;
    }
    // The opcode limit is tested first, so EmitVectorArithmetic is not called for numbers beyond
    // its last known one.
    if (op > kLastVectorOpcode || !EmitVectorArithmetic(inst)) {
        SetError(fmt::format("valu {} at {:#x}", op, inst.pc));
    }
}

} // namespace Gcn
