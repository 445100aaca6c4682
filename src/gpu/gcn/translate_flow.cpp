// Program control (SOPP): the end of the program, branches in the pc dispatch loop, the barrier,
// and the hints that have no effect here.
#include "gpu/gcn/emitter.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {

void Emitter::EmitFlowControl(const Instruction& inst) {
    switch (static_cast<ProgramOp>(inst.opcode)) {
    case ProgramOp::Endpgm:
        if (pcLoop) {
            StoreRegister(pcVariable, ConstU(kNone32));
            EmitBranch(dispatchMerge);
            CloseBlock();
        } else if (!lastInstruction) {
            EmitOp1(spv::OpReturn);
            CloseBlock();
        }
        return;
    case ProgramOp::Branch:
    case ProgramOp::CbranchScc0:
    case ProgramOp::CbranchScc1:
    case ProgramOp::CbranchVccz:
    case ProgramOp::CbranchVccnz:
    case ProgramOp::CbranchExecz:
    case ProgramOp::CbranchExecnz: {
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
    case ProgramOp::Barrier:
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
