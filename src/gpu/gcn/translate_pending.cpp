// Encodings whose translation is not built yet: each fails the translation with its own text.
#include <fmt/format.h>

#include "gpu/gcn/emitter.h"

namespace Gcn {

void Emitter::EmitScalarMemory(const Instruction& inst) {
    // Loads that the analysis placed in the stage's uniform block need no guest memory.
    if (inst.resource >= 0 && (inst.opcode <= 4 || (inst.opcode >= 8 && inst.opcode <= 12))) {
        const u32 n = 1u << (inst.opcode & 7);
        for (u32 i = 0; i < n; ++i) {
            const u32 value = UniformDword(static_cast<u32>(inst.resource) + i);
            StoreRegister(DestinationVariable(inst.dst + i), value);
        }
        return;
    }
    SetError(fmt::format("smrd {} at {:#x}", inst.opcode, inst.pc));
}

void Emitter::EmitInterpolation(const Instruction& inst) {
    SetError(fmt::format("vintrp {} at {:#x}", inst.opcode, inst.pc));
}

void Emitter::EmitLaneSwizzle(const Instruction& inst) {
    SetError(fmt::format("ds {} at {:#x}", inst.opcode, inst.pc));
}

void Emitter::EmitBufferMemory(const Instruction& inst) {
    SetError(fmt::format("buffer op {} at {:#x}", inst.opcode, inst.pc));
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
