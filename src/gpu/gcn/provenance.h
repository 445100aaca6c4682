#pragma once
// Value-set provenance of the scalar registers over the control-flow graph: where buffer
// descriptors and 64-bit pointers come from, following pointer arithmetic, selects and joins.
#include "gpu/gcn/analysis.h"

namespace Gcn {

class BranchIndex;

// The whole pass: fills bufferDescriptors, untrackedLoads and pointerReads.
// `index` is the program's branch index.
void TraceProvenance(const Program& program, const BranchIndex& index, Analysis& analysis);

} // namespace Gcn
