// The registers an instruction writes: the one notion of a register write of all analysis passes.
#include <bit>

#include "gpu/gcn/analysis.h"

namespace Gcn {
namespace {

bool Sop2Writes64(u32 op) {
    return op == 11 || op == 41 || op == 42 || (op >= 15 && op <= 37 && (op & 1) != 0);
}

bool Sop1Writes64(u32 op) {
    switch (op) {
    case 4: case 6: case 8: case 10: case 12: case 28: case 30: case 31: case 45: case 47: case 49:
        return true;
    default:
        return op >= 33 && op <= 43;
    }
}

} // namespace

RegisterRange ScalarDefs(const Instruction& inst) {
    const u32 op = inst.opcode;
    switch (static_cast<Encoding>(inst.encoding)) {
    case Encoding::SOP2:
        return {inst.dst, Sop2Writes64(op) ? 2u : 1u};
    case Encoding::SOPK:
        return {inst.dst, (op >= 3 && op <= 14) ? 0u : 1u};
    case Encoding::SOP1:
        return {inst.dst, Sop1Writes64(op) ? 2u : 1u};
    case Encoding::SMRD:
        if (op <= 4) {
            return {inst.dst, 1u << op};
        }
        if (op >= 8 && op <= 12) {
            return {inst.dst, 1u << (op - 8)};
        }
        return {inst.dst, 2};
    case Encoding::VALU:
        if (op == 257 || op == 386) { // v_readlane_b32, v_readfirstlane_b32
            return {inst.dst, 1};
        }
        if (op < 256 || (op >= 293 && op <= 298)) { // compares and carry-outs
            return {inst.sdst, 2};
        }
        return {};
    default:
        return {};
    }
}

RegisterRange VectorDefs(const Instruction& inst) {
    const u32 op = inst.opcode;
    const u32 w0 = inst.word0;
    const u32 w1 = inst.word1;
    switch (static_cast<Encoding>(inst.encoding)) {
    case Encoding::VALU:
        if (op < 256 || op == 257 || op == 386) {
            return {};
        }
        return {inst.dst, 1};
    case Encoding::VINTRP:
        return {(w0 >> 18) & 0xFF, 1};
    case Encoding::DS:
        return {(w1 >> 24) & 0xFF, 4};
    case Encoding::MIMG: {
        u32 n = op >= 64 ? 4 : static_cast<u32>(std::popcount((w0 >> 8) & 0xF));
        n = n == 0 ? 1 : n;
        return {(w1 >> 8) & 0xFF, n + ((w0 >> 16) & 1)};
    }
    case Encoding::MUBUF:
    case Encoding::MTBUF: {
        if (op >= 4 && op <= 7) { // stores
            return {};
        }
        u32 n = 4;
        if (op <= 3) {
            n = op + 1;
        } else if (inst.encoding == static_cast<u8>(Encoding::MUBUF) && op >= 12 && op <= 15) {
            constexpr u32 kDwords[4] = {1, 2, 4, 3};
            n = kDwords[op - 12];
        }
        return {(w1 >> 8) & 0xFF, n + ((w1 >> 23) & 1)};
    }
    default:
        return {};
    }
}

// Every v_cmpx and v_cmpsx form (opcode bit 4 set in each block of sixteen), and any compare
// whose VOP3 destination is EXEC itself.
bool CompareWritesExec(const Instruction& inst) {
    return inst.encoding == static_cast<u8>(Encoding::VALU) && inst.opcode <= 255 &&
           ((inst.opcode & 0x10) != 0 || inst.sdst == kExec);
}

bool InstructionWritesExec(const Instruction& inst) {
    const bool scalarAlu = inst.encoding == static_cast<u8>(Encoding::SOP2) ||
                           inst.encoding == static_cast<u8>(Encoding::SOPK) ||
                           inst.encoding == static_cast<u8>(Encoding::SOP1);
    return (scalarAlu && (inst.dst == 126 || inst.dst == 127)) ||
           (inst.encoding == static_cast<u8>(Encoding::SOP1) && inst.opcode >= 36 && inst.opcode <= 43) ||
           CompareWritesExec(inst);
}

} // namespace Gcn
