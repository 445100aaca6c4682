/*
 * Carries a present id from the presenter to a submission and on to the flip, through function
 * pointers that may be null.
 */
#include "gpu/gpu_thread/frame_tags.h"

#include "gpu/gpu_thread/submit.h"

namespace Zeph::GpuThread {

thread_local u64 CurrentPresentId = 0;
std::atomic<u64> LastRenderedPresentId{0};
LatencyMarkerLinks LatencyMarkers;

void SetLatencyMarker(u64 presentId, u32 marker) {
    // Without a marked present id (the markers are off) the presenter is not asked at all.
    if (presentId == 0) {
        return;
    }
    // Loaded once into a local, so the pointer tested is the pointer called.
    if (const auto set = LatencyMarkers.setMarker.load(std::memory_order_acquire); set != nullptr) {
        set(presentId, marker);
    }
}

u64 TakeSubmissionPresentId() {
    const auto take = LatencyMarkers.takeMarkedPresentId.load(std::memory_order_acquire);
    if (take == nullptr) {
        return 0;
    }
    const u64 id = take();
    // An id of 0 comes through here too; SetLatencyMarker drops it.
    SetLatencyMarker(id, kSimulationEndMarker);
    return id;
}

void CurrentFrameTags(u64* present_id, bool* paced) {
    *present_id = CurrentPresentId != 0 ? CurrentPresentId : LastRenderedPresentId.load(std::memory_order_acquire);
    *paced = PacedFlag.load(std::memory_order_acquire) != 0;
}

} // namespace Zeph::GpuThread
