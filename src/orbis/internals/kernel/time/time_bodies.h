#pragma once
#include <span>

#include "orbis/core/loader/hle.h"
#include "orbis/internals/kernel/time/kernel_time.h"

namespace Libraries::Kernel {

// The bodies of the time calls, bound to their registration rows by name.
std::span<const Core::HleBody> TimeHleBodies();

} // namespace Libraries::Kernel

// The frequency reads are whole in their entries (made in kernel_time.cpp): a game may ask for the
// frequency each time it converts a counter reading. Their fast path is one load, the wait for a
// measurement still running realigns the stack itself.
template <>
inline constexpr bool Core::kLeafBody<&Libraries::Kernel::sceKernelGetTscFrequency> = true;
template <>
inline constexpr bool Core::kLeafBody<&Libraries::Kernel::sceKernelGetProcessTimeCounterFrequency> = true;
extern template struct Core::HostCallWrapperImpl<&Libraries::Kernel::sceKernelGetTscFrequency>;
extern template struct Core::HostCallWrapperImpl<&Libraries::Kernel::sceKernelGetProcessTimeCounterFrequency>;
