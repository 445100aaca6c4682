#pragma once
// The GPU thread's label counter: incremented after every label write the GPU thread performs,
// waking all waiters, so that the game's short sleeps can wait for the next label instead.
#include <atomic>

#include "orbis/common/types.h"

namespace Zeph::GpuThread {

extern std::atomic<u32> LabelCounter;

// Hands the counter to the guest sleep path, which lives below the GPU side.
void InstallLabelCounter();

} // namespace Zeph::GpuThread
