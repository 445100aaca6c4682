// The position tables of a decoded program.
#include "gpu/gcn/branch_index.h"

#include <algorithm>

namespace Gcn {

BranchIndex::BranchIndex(const Program& program) {
    const auto& insts = program.instructions;
    u32 mainSize = 0, fetchSize = 0;
    for (const Instruction& inst : insts) {
        if (inst.pc < kFetchPcBase) {
            mainSize = std::max(mainSize, inst.pc + 1);
        } else {
            fetchSize = std::max(fetchSize, inst.pc - kFetchPcBase + 1);
        }
    }
    main_.assign(mainSize, -1);
    fetch_.assign(fetchSize, -1);
    for (std::size_t i = 0; i < insts.size(); ++i) {
        const u32 pc = insts[i].pc;
        s32& slot = pc < kFetchPcBase ? main_[pc] : fetch_[pc - kFetchPcBase];
        if (slot < 0) {
            slot = static_cast<s32>(i);
        }
    }
    // Marked at the first position of each target pc, then read back through every position,
    // so that a pc decoded twice is a target at both.
    std::vector<u8> marked(insts.size(), 0);
    for (const Instruction& inst : insts) {
        if (IsBranch(inst)) {
            if (const s32 t = PositionOf(BranchTarget(inst)); t >= 0) {
                marked[static_cast<std::size_t>(t)] = 1;
            }
        }
    }
    target_.assign(insts.size(), 0);
    for (std::size_t i = 0; i < insts.size(); ++i) {
        target_[i] = marked[static_cast<std::size_t>(PositionOf(insts[i].pc))];
    }
}

} // namespace Gcn
