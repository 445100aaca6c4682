// Program control (SOPP): the end of the program, branches in the pc dispatch loop, the barrier,
// and the hints that have no effect here.
#include "gpu/gcn/emitter.h"

namespace Gcn {

void Emitter::EmitFlowControl(const Instruction& inst) {
    switch (inst.opcode) {
    case 1: // s_endpgm
        if (pcLoop) {
            StoreRegister(pcVariable, ConstU(kNone32));
            EmitBranch(dispatchMerge);
            CloseBlock();
        } else if (!lastInstruction) {
            EmitOp1(spv::OpReturn);
            CloseBlock();
        }
        return;
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9: {
        // Structured control flow handles branches itself; only the dispatch loop gets here.
        if (!pcLoop) {
            return;
        }
        const IfLabels labels = EmitIf(EmitBranchCondition(inst.opcode), false);
        StoreRegister(pcVariable, ConstU(BranchTarget(inst)));
        EmitBranch(dispatchMerge);
        CloseBlock();
        OpenLabel(labels.merge);
        return;
    }
    case 10: // s_barrier
        if (input.stage == static_cast<u8>(Stage::Compute)) {
            EmitVoid(spv::OpControlBarrier,
                     {ConstU(spv::ScopeWorkgroup), ConstU(spv::ScopeWorkgroup),
                      ConstU(spv::MemorySemanticsAcquireReleaseMask | spv::MemorySemanticsWorkgroupMemoryMask)});
        }
        return;
    default:
        return;
    }
}

} // namespace Gcn
