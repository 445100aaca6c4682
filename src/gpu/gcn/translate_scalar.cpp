// Scalar ALU instructions (SOP2, SOPK, SOP1, SOPC). Only the moves are translated so far; every
// other opcode fails the translation with its encoding's text.
#include <fmt/format.h>

#include "gpu/gcn/emitter.h"

namespace Gcn {

void Emitter::EmitScalarAlu(const Instruction& inst) {
    switch (static_cast<Encoding>(inst.encoding)) {
    case Encoding::SOP1:
        if (inst.opcode == 3) { // s_mov_b32
            const u32 value = ReadOperand(inst.src0, inst.literal);
            StoreRegister(DestinationVariable(inst.dst), value);
            return;
        }
        if (inst.opcode == 4) { // s_mov_b64
            const Pair value = ReadOperand64(inst.src0, inst.literal);
            const Pair dst = DestinationPair(inst.dst);
            StoreRegister(dst.lo, value.lo);
            StoreRegister(dst.hi, value.hi);
            return;
        }
        SetError(fmt::format("sop1 {} at {:#x}", inst.opcode, inst.pc));
        return;
    case Encoding::SOPK:
        if (inst.opcode == 0) { // s_movk_i32: the immediate sign-extended
            const u32 value = static_cast<u32>(static_cast<s32>(static_cast<s16>(inst.literal & 0xFFFF)));
            StoreRegister(DestinationVariable(inst.dst), ConstU(value));
            return;
        }
        SetError(fmt::format("sopk {} at {:#x}", inst.opcode, inst.pc));
        return;
    case Encoding::SOP2:
        SetError(fmt::format("sop2 {} at {:#x}", inst.opcode, inst.pc));
        return;
    default:
        SetError(fmt::format("sopc {} at {:#x}", inst.opcode, inst.pc));
        return;
    }
}

} // namespace Gcn
