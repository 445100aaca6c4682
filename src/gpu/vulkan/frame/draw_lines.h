#pragma once
// The lines a captured frame lists for its draws and dispatches: the packet and the state
// registers that decide what it draws, in hexadecimal (viewport and blend constants as floats).
#include <string>

#include "gpu/vulkan/frame/registers.h"

namespace Gpu {

std::string DrawLine(u32 opcode, const u32* body, u64 available, const Registers& regs);
std::string DispatchLine(const u32* body, u64 available, const Registers& regs);

} // namespace Gpu
