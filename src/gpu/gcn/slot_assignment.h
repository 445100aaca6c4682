#pragma once
// Descriptor slot assignment: one forward walk that traces every scalar register back to the
// user-data registers and gives image, sampler, buffer and scalar-load instructions the index of
// the record they use.
#include <string>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/input.h"

namespace Gcn {

class BranchIndex;

struct SgprOrigin {
    bool known = false; // the register holds the dword named by path
    Gpu::DescriptorPath path;
    bool stable = false; // the same value on every path to this point
};

// Sets `resource`, `sampler` and `laneSlot` of the program's instructions and fills the
// analysis's `resources`, `typedBuffers`, `typedBufferStores`, `constantRanges` and
// `interpolants`. Returns "" or the first error; records made before it stay.
// `index` is the program's branch index.
std::string AssignSlots(const Input& input, Program& program, const BranchIndex& index, Analysis& analysis);

} // namespace Gcn
