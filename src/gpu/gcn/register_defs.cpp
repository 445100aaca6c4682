// The registers an instruction writes: the one notion of a register write of all analysis passes.
#include <bit>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {
namespace {

bool Flagged(const Instruction& inst, u32 flag) { return HasFlag(inst, flag); }

// The dwords a load's xN flag names, or `otherwise` for a row without one.
u32 FlaggedDwords(const Instruction& inst, u32 otherwise) {
    constexpr u32 kCounts[][2] = {{OpFlag::X1, 1}, {OpFlag::X2, 2},  {OpFlag::X3, 3},
                                  {OpFlag::X4, 4}, {OpFlag::X8, 8}, {OpFlag::X16, 16}};
    const u32 flags = OpcodeFlags(static_cast<Encoding>(inst.encoding), inst.opcode);
    for (const auto& [flag, count] : kCounts) {
        if ((flags & flag) != 0) {
            return count;
        }
    }
    return otherwise;
}

} // namespace

RegisterRange ScalarDefs(const Instruction& inst) {
    switch (static_cast<Encoding>(inst.encoding)) {
    case Encoding::SOP2:
    case Encoding::SOP1:
        return {inst.dst, Flagged(inst, OpFlag::Wide) ? 2u : 1u};
    case Encoding::SOPK:
        return {inst.dst, Flagged(inst, OpFlag::Compare) || Flagged(inst, OpFlag::Hwreg) ? 0u : 1u};
    case Encoding::SMRD:
        return {inst.dst, FlaggedDwords(inst, 2)}; // rows without a count write a pair
    case Encoding::VALU:
        if (Flagged(inst, OpFlag::ScalarDst)) { // v_readlane_b32, v_readfirstlane_b32
            return {inst.dst, 1};
        }
        if (IsCompare(inst.opcode) || Flagged(inst, OpFlag::Carry)) {
            return {inst.sdst, 2};
        }
        return {};
    default:
        return {};
    }
}

RegisterRange VectorDefs(const Instruction& inst) {
    const u32 w0 = inst.word0;
    const u32 w1 = inst.word1;
    switch (static_cast<Encoding>(inst.encoding)) {
    case Encoding::VALU:
        if (IsCompare(inst.opcode) || Flagged(inst, OpFlag::ScalarDst)) {
            return {};
        }
        return {inst.dst, 1};
    case Encoding::VINTRP:
        return {(w0 >> 18) & 0xFF, 1};
    case Encoding::DS:
        return {(w1 >> 24) & 0xFF, 4};
    case Encoding::MIMG: {
        u32 n = Flagged(inst, OpFlag::Gather) ? 4 : static_cast<u32>(std::popcount((w0 >> 8) & 0xF));
        n = n == 0 ? 1 : n;
        return {(w1 >> 8) & 0xFF, n + ((w0 >> 16) & 1)};
    }
    case Encoding::MUBUF:
    case Encoding::MTBUF:
        if (Flagged(inst, OpFlag::Store) || Flagged(inst, OpFlag::Cache)) {
            return {};
        }
        // An atomic writes its register(s) only when it returns the value before the operation
        // (GLC); the 64-bit forms, from opcode 80 on, return a pair.
        if (Flagged(inst, OpFlag::Atomic)) {
            return (w0 >> 14) & 1 ? RegisterRange{(w1 >> 8) & 0xFF, inst.opcode >= 80 ? 2u : 1u} : RegisterRange{};
        }
        // Rows without a count count a full quad.
        return {(w1 >> 8) & 0xFF, FlaggedDwords(inst, 4) + ((w1 >> 23) & 1)};
    default:
        return {};
    }
}

// Every v_cmpx and v_cmpsx form (opcode bit 4 set in each block of sixteen), and any compare
// whose VOP3 destination is EXEC itself.
bool CompareWritesExec(const Instruction& inst) {
    return inst.encoding == static_cast<u8>(Encoding::VALU) && IsCompare(inst.opcode) &&
           ((inst.opcode & kCompareWritesExecBit) != 0 || inst.sdst == kExec);
}

bool InstructionWritesExec(const Instruction& inst) {
    const bool scalarAlu = inst.encoding == static_cast<u8>(Encoding::SOP2) ||
                           inst.encoding == static_cast<u8>(Encoding::SOPK) ||
                           inst.encoding == static_cast<u8>(Encoding::SOP1);
    return (scalarAlu && !Flagged(inst, OpFlag::Hwreg) && (inst.dst == kExec || inst.dst == kExecHi)) ||
           (inst.encoding == static_cast<u8>(Encoding::SOP1) && Flagged(inst, OpFlag::Saveexec)) ||
           CompareWritesExec(inst);
}

} // namespace Gcn
