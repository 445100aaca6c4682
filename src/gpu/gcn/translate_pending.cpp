// Encodings whose translation is not built yet: each fails the translation with its own text.
#include <fmt/format.h>

#include "gpu/gcn/emitter.h"

namespace Gcn {

void Emitter::EmitInterpolation(const Instruction& inst) {
    SetError(fmt::format("vintrp {} at {:#x}", inst.opcode, inst.pc));
}

void Emitter::EmitLaneSwizzle(const Instruction& inst) {
    SetError(fmt::format("ds {} at {:#x}", inst.opcode, inst.pc));
}

} // namespace Gcn
