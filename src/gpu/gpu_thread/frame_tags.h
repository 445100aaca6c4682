#pragma once
// What the GPU side knows about the frame a flip shows: the present id of the frame being
// recorded or last rendered (0 = none); whether the latest submission was paced is `PacedFlag`.
#include <atomic>

#include "orbis/common/types.h"

namespace Zeph::GpuThread {

// Set on the GPU thread while it records a frame, 0 outside one.
extern thread_local u64 CurrentPresentId;
extern std::atomic<u64> LastRenderedPresentId;

// The tags a flip submitted on the calling thread carries: the thread's own present id when it
// records a frame, else the last rendered one, and the latest submission's paced flag.
void CurrentFrameTags(u64* present_id, bool* paced);

} // namespace Zeph::GpuThread
