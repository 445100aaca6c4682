// Encodings whose translation is not built yet: each fails the translation with its own text.
#include <fmt/format.h>

#include "gpu/gcn/emitter.h"

namespace Gcn {

void Emitter::EmitInterpolation(const Instruction& inst) {
    SetError(fmt::format("vintrp {} at {:#x}", inst.opcode, inst.pc));
}

void Emitter::EmitLaneSwizzle(const Instruction& inst) {
    SetError(fmt::format("ds {} at {:#x}", inst.opcode, inst.pc));
}

void Emitter::EmitBufferMemory(const Instruction& inst) {
    // Only the typed one-dword store of a 32-bit integer or float format exists so far, the form
    // through which the translation tests read results back.
    const u32 dfmt = (inst.word0 >> 19) & 15;
    const u32 nfmt = (inst.word0 >> 23) & 7;
    const bool rawBits = nfmt == 4 || nfmt == 5 || nfmt == 7;
    if (inst.encoding != static_cast<u8>(Encoding::MTBUF) || inst.opcode != 4 || dfmt != 4 || !rawBits) {
        SetError(fmt::format("buffer op {} at {:#x}", inst.opcode, inst.pc));
        return;
    }
    const bool offen = (inst.word0 >> 12) & 1;
    const bool idxen = (inst.word0 >> 13) & 1;
    const u32 vaddr = inst.word1 & 0xFF;
    const u32 vdata = (inst.word1 >> 8) & 0xFF;
    const u32 s = ((inst.word1 >> 16) & 31) * 4;
    const u32 value = LoadVgpr(vdata);
    const u32 index = idxen ? LoadVgpr(vaddr) : ConstU(0);
    const u32 voffset = offen ? LoadVgpr(vaddr + (idxen ? 1 : 0)) : ConstU(0);
    const u32 soffset = ReadOperand(inst.word1 >> 24, inst.literal);
    const u32 offset = EmitIAdd(EmitIAdd(ConstU(inst.word0 & 0xFFF), soffset), voffset);
    const u32 dword0 = EmitLoadU32(SgprVariable(s));
    const u32 dword1 = EmitLoadU32(SgprVariable(s + 1));
    const u32 records = EmitLoadU32(SgprVariable(s + 2));
    const u32 stride = EmitAndConstant(EmitShiftRightConstant(dword1, 16), 0x3FFF);
    const u32 outOfRange = EmitSelectTyped(ids.boolType, EmitNonZero(stride),
                                           EmitBinaryBool(spv::OpUGreaterThanEqual, index, records),
                                           EmitBinaryBool(spv::OpUGreaterThanEqual, offset, records));
    const IfLabels labels = EmitIf(EmitLogicalAnd(LaneActiveValue(), EmitLogicalNot(outOfRange)), false);
    const u32 scaled = EmitBinaryU64(spv::OpIMul, EmitUConvertU64(index), EmitUConvertU64(stride));
    const u32 address = EmitBinaryU64(spv::OpIAdd, EmitBinaryU64(spv::OpIAdd, EmitAddress48(dword0, dword1), scaled),
                                      EmitUConvertU64(offset));
    EmitStoreDword(address, value);
    CloseIf(labels);
}

} // namespace Gcn
