#pragma once
// Where the branches of a decoded program land, by instruction position: the passes look this up
// for every instruction, so it is a table instead of a search of the pc set.
#include <vector>

#include "gpu/gcn/instruction.h"

namespace Gcn {

class BranchIndex {
public:
    explicit BranchIndex(const Program& program);

    // The first position whose instruction has `pc`, or -1.
    s32 PositionOf(u32 pc) const {
        const std::vector<s32>& table = pc < kFetchPcBase ? main_ : fetch_;
        const u32 i = pc < kFetchPcBase ? pc : pc - kFetchPcBase;
        return i < table.size() ? table[i] : -1;
    }
    // Whether the instruction at `position` has a pc that some branch targets.
    bool IsTarget(std::size_t position) const { return target_[position] != 0; }

private:
    std::vector<s32> main_, fetch_; // pc (less kFetchPcBase) -> first position, -1 for none
    std::vector<u8> target_;
};

} // namespace Gcn
