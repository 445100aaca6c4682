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

void Emitter::EmitImage(const Instruction& inst) {
    SetError(fmt::format("mimg {} at {:#x}", inst.opcode, inst.pc));
}

// The capture instrumentation comes with the export capture translation; until then no
// invocation wins the claim, so a probe captures nothing.
u32 Emitter::EmitClaimCapture(u32 address) {
    (void)address;
    return ConstBool(false);
}

void Emitter::EmitCaptureRegisters(u32 address) {
    (void)address;
}

} // namespace Gcn
