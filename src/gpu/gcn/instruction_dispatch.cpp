// The instruction translation's entry and the register access every translator shares: operand
// reads, scalar destinations, lane-masked vector writes and the lane-mask primitives.
#include <fmt/format.h>

#include "gpu/gcn/emitter.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {

namespace {

using Translator = void (Emitter::*)(const Instruction&);

// One translator per encoding, indexed by Encoding.
constexpr Translator kTranslators[] = {
    &Emitter::EmitScalarAlu,     // SOP2
    &Emitter::EmitScalarAlu,     // SOPK
    &Emitter::EmitScalarAlu,     // SOP1
    &Emitter::EmitScalarAlu,     // SOPC
    &Emitter::EmitFlowControl,   // SOPP
    &Emitter::EmitScalarMemory,  // SMRD
    &Emitter::EmitVectorAlu,     // VALU
    &Emitter::EmitInterpolation, // VINTRP
    &Emitter::EmitLaneSwizzle,   // DS
    &Emitter::EmitBufferMemory,  // MUBUF
    &Emitter::EmitBufferMemory,  // MTBUF
    &Emitter::EmitImage,         // MIMG
    &Emitter::EmitExport,        // EXP
};

// Inline float constants kInlineFloatFirst-kInlineFloatLast.
constexpr u32 kInlineFloats[] = {0x3F000000, 0xBF000000, 0x3F800000, 0xBF800000,
                                 0x40000000, 0xC0000000, 0x40800000, 0xC0800000};
// Their double forms' high words (the low words are 0).
constexpr u32 kInlineDoubleHigh[] = {0x3FE00000, 0xBFE00000, 0x3FF00000, 0xBFF00000,
                                     0x40000000, 0xC0000000, 0x40100000, 0xC0100000};

// Accepts codes 0-105 and 108-123. VCC, M0 and EXEC are left out because they live in variables of
// their own, which callers handle separately.
bool IsScalarRegister(u32 code) {
    return code <= kFlatScratchHi || (code >= kTrapFirst && code <= kTrapLast);
}

// The first register of a pair held in ordinary scalar variables.
bool IsScalarPair(u32 code) {
    // The trap range stops one short of its end because the pair also uses code + 1: 123 would
    // pair with 124, which is M0. Code 103 passes, with 104 as its second half.
    return code <= kLastSgpr || (code >= kTrapFirst && code < kTrapLast);
}

bool IsInlineNegative(u32 code) { return code >= kInlineMinusOne && code <= kInlineMinusMax; }
bool IsInlineFloat(u32 code) { return code >= kInlineFloatFirst && code <= kInlineFloatLast; }
// -1 for kInlineMinusOne down to -16.
u32 InlineNegative(u32 code) { return static_cast<u32>(static_cast<s32>(kInlineMax) - static_cast<s32>(code)); }

} // namespace

// Leaves a pointer to `inst` in `current`, from which later steps such as EmitRecordLoad take the
// pc, so the record must stay alive while its code is emitted. The table lookup relies on
// kTranslators keeping the order of Encoding.
void Emitter::EmitInstruction(const Instruction& inst, bool isLast, bool pcLoopMode) {
    current = &inst;
    pcLoop = pcLoopMode;
    // Flow control needs to know whether the function ends right after this instruction.
    lastInstruction = isLast;
    // Guards the table index; an encoding of 13 or more sets the error instead.
    if (inst.encoding >= std::size(kTranslators)) {
        SetError(fmt::format("encoding {} at {:#x}", inst.encoding, inst.pc));
        return;
    }
    (this->*kTranslators[inst.encoding])(inst);
}

// Returns the id of a 32-bit value, emitting a load at the current point for registers and a
// constant for inline codes. An unknown code sets the error and yields constant 0, so the caller
// still has a valid id until the walk stops.
u32 Emitter::ReadOperand(u32 code, u32 literal) {
    if (IsScalarRegister(code)) {
        return EmitLoad(ids.uintType, SgprVariable(code));
    }
    switch (code) {
    case kVcc:
        return EmitLoad(ids.uintType, ids.vccLo);
    case kVccHi:
        return EmitLoad(ids.uintType, ids.vccHi);
    case kM0:
        return EmitLoad(ids.uintType, ids.m0);
    case kExec:
        return EmitLoad(ids.uintType, ids.execLo);
    case kExecHi:
        return EmitLoad(ids.uintType, ids.execHi);
    case kVccz:
    case kExecz: {
        // The flag is derived from the stored mask on each read, so no write to VCC or EXEC has to
        // keep it up to date. It is 1 only when both halves are 0.
        const u32 lo = EmitLoad(ids.uintType, code == kVccz ? ids.vccLo : ids.execLo);
        const u32 hi = EmitLoad(ids.uintType, code == kVccz ? ids.vccHi : ids.execHi);
        const u32 both = Emit(spv::OpLogicalAnd, ids.boolType, {EmitEqualsConstant(lo, 0), EmitEqualsConstant(hi, 0)});
        return EmitSelect(ids.uintType, both, ConstU(1), ConstU(0));
    }
    case kScc:
        return EmitSelect(ids.uintType, EmitLoad(ids.boolType, ids.scc), ConstU(1), ConstU(0));
    case kLiteral:
        return ConstU(literal);
    default:
        break;
    }
    if (IsInlineInteger(static_cast<u16>(code))) {
        // Code 192 gives 192 - 128 = 64.
        return ConstU(code - kInlineZero);
    }
    if (IsInlineNegative(code)) {
        // Code 193 gives 192 - 193 = -1, or 0xFFFFFFFF; code 208 gives -16, or 0xFFFFFFF0.
        return ConstU(InlineNegative(code));
    }
    if (IsInlineFloat(code)) {
        return ConstU(kInlineFloats[code - kInlineFloatFirst]);
    }
    if (IsVgpr(static_cast<u16>(code))) {
        return LoadVgpr(code - kVgprBase);
    }
    SetError(fmt::format("operand {}", code));
    return ConstU(0);
}

// Gives the two halves as separate ids. Inline constants are widened by kind, and a literal gets a
// high half of 0. Vector registers are not accepted here and end in the error at the bottom.
Emitter::Pair Emitter::ReadOperand64(u32 code, u32 literal) {
    if (IsScalarPair(code)) {
        return {EmitLoad(ids.uintType, SgprVariable(code)), EmitLoad(ids.uintType, SgprVariable(code + 1))};
    }
    if (code == kVcc || code == kExec) {
        const bool vcc = code == kVcc;
        return {EmitLoad(ids.uintType, vcc ? ids.vccLo : ids.execLo), EmitLoad(ids.uintType, vcc ? ids.vccHi : ids.execHi)};
    }
    if (IsInlineInteger(static_cast<u16>(code))) {
        return {ConstU(code - kInlineZero), ConstU(0)};
    }
    if (IsInlineNegative(code)) {
        // Sign extension: the high half is all ones, so -1 stays -1 as a 64-bit integer.
        return {ConstU(InlineNegative(code)), ConstU(0xFFFFFFFF)};
    }
    if (IsInlineFloat(code)) {
        // Inline floats become doubles here, unlike in ReadOperand: code 242 (1.0) gives high word
        // 0x3FF00000 and low word 0.
        return {ConstU(0), ConstU(kInlineDoubleHigh[code - kInlineFloatFirst])};
    }
    if (code == kScc) {
        return {ReadOperand(kScc, 0), ConstU(0)};
    }
    if (code == kLiteral) {
        return {ConstU(literal), ConstU(0)};
    }
    SetError(fmt::format("64-bit operand {}", code));
    return {ConstU(0), ConstU(0)};
}

u32 Emitter::ReadOperandU64(u32 code, u32 literal) {
    const Pair value = ReadOperand64(code, literal);
    return EmitMakeU64(value.lo, value.hi);
}

// An `scc` of 0 means the instruction leaves SCC alone; this works because 0 is not a valid SPIR-V
// id. Otherwise `scc` is the id of a bool.
void Emitter::WriteScalar(const Instruction& inst, u32 value, u32 scc) {
    if (scc != 0) {
        StoreRegister(ids.scc, scc);
    }
    StoreRegister(DestinationVariable(inst.dst), value);
}

void Emitter::WriteScalar64(const Instruction& inst, u32 value64, u32 scc) {
    if (scc != 0) {
        StoreRegister(ids.scc, scc);
    }
    WriteDestination64(inst.dst, value64);
}

// Splits one 64-bit id over the pair. The value is already computed when the first half is stored,
// so a destination that overlaps the sources does no harm.
void Emitter::WriteDestination64(u32 code, u32 value64) {
    const Pair dst = DestinationPair(code);
    StoreRegister(dst.lo, EmitUConvertU32(value64));
    StoreRegister(dst.hi, EmitHighHalf(value64));
}

// Reads `value` from another lane. In a subgroup of 32, lane 40 becomes 40 mod 32 = 8; without the
// modulo the shuffle's result would be undefined for such an index.
u32 Emitter::EmitShuffle(u32 value, u32 lane) {
    AddCapability(spv::CapabilityGroupNonUniformShuffle);
    // Lanes past the subgroup wrap round, as a narrower subgroup is a wave of its own.
    const u32 source = Emit(spv::OpUMod, ids.uintType, {lane, SubgroupSize()});
    return Emit(spv::OpGroupNonUniformShuffle, ids.uintType, {ConstU(spv::ScopeSubgroup), value, source});
}

// Bits 16-31 of `high` are masked off so that other data in that register cannot reach the
// address.
u32 Emitter::EmitAddress48(u32 low, u32 high) {
    return EmitMakeU64(low, EmitAndConstant(high, 0xFFFF));
}

// Call this only for a register about to be written, since it drops cached masks as a side effect.
u32 Emitter::DestinationVariable(u32 code) {
    // A scalar write invalidates the cached lane masks of the pairs that hold the register.
    laneMasks.erase(code);
    // A pair is cached under its first register, so writing s5 affects s5:s6 (key 5) and s4:s5
    // (key 4). Code 0 has no lower neighbour.
    if (code > 0) {
        laneMasks.erase(code - 1);
    }
    switch (code) {
    case kVcc:
        return ids.vccLo;
    case kVccHi:
        return ids.vccHi;
    case kM0:
        return ids.m0;
    case kExec:
        return ids.execLo;
    case kExecHi:
        return ids.execHi;
    default:
        break;
    }
    if (IsScalarRegister(code)) {
        return SgprVariable(code);
    }
    SetError(fmt::format("destination {}", code));
    // M0 stands in as a valid variable so that the caller's store is well formed; the error
    // already set makes the translation fail.
    return ids.m0;
}

Emitter::Pair Emitter::DestinationPair(u32 code) {
    // Writing s4:s5 touches the pairs that start at 3, 4 and 5. For code 0, code - 1 wraps to a
    // value that is no operand code, so that erase finds nothing.
    for (u32 c : {code - 1, code, code + 1}) {
        laneMasks.erase(c);
    }
    if (code == kExec) {
        return {ids.execLo, ids.execHi};
    }
    if (code == kVcc) {
        return {ids.vccLo, ids.vccHi};
    }
    if (IsScalarPair(code)) {
        return {SgprVariable(code), SgprVariable(code + 1)};
    }
    SetError(fmt::format("64-bit destination {}", code));
    return {ids.m0, ids.m0};
}

// Vector writes must leave inactive lanes unchanged. When some lanes may be off, the old value is
// loaded and selected for them; the plain store is used only if EXEC is known to be full or is not
// written by the program.
void Emitter::WriteVgpr(u32 n, u32 value) {
    const u32 var = VgprVariable(n);
    if (!program.writesExec || execFull) {
        StoreRegister(var, value);
        return;
    }
    const u32 old = EmitLoad(ids.uintType, var);
    const u32 active = EmitLoad(ids.boolType, ids.active);
    StoreRegister(var, EmitSelect(ids.uintType, active, value, old));
}

// Only the variable is cached. The load is emitted anew at each call, so its id is valid in
// whichever block asks for it.
u32 Emitter::LaneIndex() {
    if (laneIndexVar == 0) {
        AddCapability(spv::CapabilityGroupNonUniform);
        laneIndexVar = DeclareBuiltIn(spv::StorageClassInput, ids.uintType, spv::BuiltInSubgroupLocalInvocationId, true);
    }
    return EmitLoad(ids.uintType, laneIndexVar);
}

u32 Emitter::SubgroupSize() {
    if (subgroupSizeVar == 0) {
        AddCapability(spv::CapabilityGroupNonUniform);
        subgroupSizeVar = DeclareBuiltIn(spv::StorageClassInput, ids.uintType, spv::BuiltInSubgroupSize, true);
    }
    return EmitLoad(ids.uintType, subgroupSizeVar);
}

// OpUConvert zero-extends, so the two halves share no bits when combined: low 1 and high 2 give
// 0x200000001.
u32 Emitter::EmitMakeU64(u32 low, u32 high) {
    const u32 lo = Emit(spv::OpUConvert, ids.u64Type, {low});
    const u32 hi = Emit(spv::OpUConvert, ids.u64Type, {high});
    const u32 shifted = Emit(spv::OpShiftLeftLogical, ids.u64Type, {hi, ConstU(32)});
    return Emit(spv::OpBitwiseOr, ids.u64Type, {lo, shifted});
}

// Tests this lane's bit in a 64-bit mask. The subgroup width is known only at run time, so both
// forms are computed and one is selected. In a wide subgroup, lane 35 reads bit 3 of `high`; the
// 32-bit shift by 35 is undefined there, but its result is discarded.
u32 Emitter::EmitLaneBit(u32 low, u32 high) {
    const u32 lane = LaneIndex();
    const u32 narrowBit = Emit(spv::OpBitwiseAnd, ids.uintType, {Emit(spv::OpShiftRightLogical, ids.uintType, {low, lane}), ConstU(1)});
    const u32 narrow = EmitNonZero(narrowBit);
    const u32 mask = EmitMakeU64(low, high);
    const u32 one = FindOrAddConstant(ids.u64Type, 1);
    const u32 wideBit = Emit(spv::OpBitwiseAnd, ids.u64Type, {Emit(spv::OpShiftRightLogical, ids.u64Type, {mask, lane}), one});
    const u32 wide = Emit(spv::OpINotEqual, ids.boolType, {wideBit, FindOrAddConstant(ids.u64Type, 0)});
    return EmitSelect(ids.boolType, EmitWideSubgroupTest(), wide, narrow);
}

// Returns a bool that is true when the branch is taken. The VCC and EXEC forms test both halves,
// so a mask with only high lanes set counts as nonzero. Other opcodes, s_branch among them, give
// constant true.
u32 Emitter::EmitBranchCondition(u32 opcode) {
    const auto op = static_cast<ProgramOp>(opcode);
    switch (op) {
    case ProgramOp::CbranchScc0:
        return Emit(spv::OpLogicalNot, ids.boolType, {EmitLoad(ids.boolType, ids.scc)});
    case ProgramOp::CbranchScc1:
        return EmitLoad(ids.boolType, ids.scc);
    case ProgramOp::CbranchVccz:
    case ProgramOp::CbranchVccnz:
    case ProgramOp::CbranchExecz:
    case ProgramOp::CbranchExecnz: {
        const bool vcc = op == ProgramOp::CbranchVccz || op == ProgramOp::CbranchVccnz;
        const u32 lo = EmitLoad(ids.uintType, vcc ? ids.vccLo : ids.execLo);
        const u32 hi = EmitLoad(ids.uintType, vcc ? ids.vccHi : ids.execHi);
        const u32 zero = Emit(spv::OpLogicalAnd, ids.boolType, {EmitEqualsConstant(lo, 0), EmitEqualsConstant(hi, 0)});
        const bool nonZero = op == ProgramOp::CbranchVccnz || op == ProgramOp::CbranchExecnz;
        return nonZero ? Emit(spv::OpLogicalNot, ids.boolType, {zero}) : zero;
    }
    default:
        return ConstBool(true);
    }
}

} // namespace Gcn
