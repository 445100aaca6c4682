#include "gpu/gpu_thread/frame_tags.h"

#include "gpu/gpu_thread/submit.h"

namespace Zeph::GpuThread {

thread_local u64 CurrentPresentId = 0;
std::atomic<u64> LastRenderedPresentId{0};

void CurrentFrameTags(u64* present_id, bool* paced) {
    *present_id = CurrentPresentId != 0 ? CurrentPresentId : LastRenderedPresentId.load(std::memory_order_acquire);
    *paced = PacedFlag.load(std::memory_order_acquire) != 0;
}

} // namespace Zeph::GpuThread
