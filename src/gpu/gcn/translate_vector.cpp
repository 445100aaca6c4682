// Vector ALU instructions (VOP1, VOP2, VOPC, VOP3, in the VOP3 opcode numbering). Only v_mov_b32
// is translated so far; every other opcode fails the translation.
#include <fmt/format.h>

#include "gpu/gcn/emitter.h"

namespace Gcn {

namespace {
constexpr u16 kVMovB32 = 384 + 1;
}

void Emitter::EmitVectorAlu(const Instruction& inst) {
    // Source modifiers change the value, so a modified move is not a plain copy.
    const bool plain = inst.modifiers[0] == 0 && inst.modifiers[1] == 0 && inst.modifiers[2] == 0 &&
                       inst.modifiers[3] == 0;
    if (inst.opcode == kVMovB32 && plain) {
        const u32 value = ReadOperand(inst.src0, inst.literal);
        WriteVgpr(inst.dst >= kVgprBase ? inst.dst - kVgprBase : inst.dst, value);
        return;
    }
    SetError(fmt::format("valu {} at {:#x}", inst.opcode, inst.pc));
}

} // namespace Gcn
