/*
 * Defines the label counter and registers its address, not a copy, with the guest sleep code.
 */
#include "gpu/gpu_thread/label_counter.h"

#include "orbis/common/util.h"

namespace Zeph::GpuThread {

std::atomic<u32> LabelCounter{0};

void InstallLabelCounter() { Common::SetGuestSleepLabelCounter(&LabelCounter); }

} // namespace Zeph::GpuThread
