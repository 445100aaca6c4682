#pragma once
// What the GPU side knows about the frame a flip shows: the present id of the frame being
// recorded or last rendered (0 = none); whether the latest submission was paced is `PacedFlag`.
#include <atomic>

#include "orbis/common/types.h"

namespace Zeph::GpuThread {

// Set on the GPU thread while it records a frame, 0 outside one.
extern thread_local u64 CurrentPresentId;
extern std::atomic<u64> LastRenderedPresentId;

// The presenter's side of the latency markers, linked when a run starts: the present id its last
// latency sleep marked, taken once (0 when none), and a marker set for a present id (ignoring 0
// and doing nothing while the markers are off). Unlinked: no markers.
struct LatencyMarkerLinks {
    std::atomic<u64 (*)()> takeMarkedPresentId{nullptr};
    std::atomic<void (*)(u64 presentId, u32 marker)> setMarker{nullptr};
};
extern LatencyMarkerLinks LatencyMarkers;
inline constexpr u32 kSimulationEndMarker = 1;
inline constexpr u32 kRenderSubmitStartMarker = 2;
inline constexpr u32 kRenderSubmitEndMarker = 3;

// The present id a submission carries: the one the presenter marked last, with its simulation
// marked ended; 0 without the presenter.
u64 TakeSubmissionPresentId();
// Sets `marker` for `presentId` when the presenter is linked.
void SetLatencyMarker(u64 presentId, u32 marker);

// The tags a flip submitted on the calling thread carries: the thread's own present id when it
// records a frame, else the last rendered one, and the latest submission's paced flag.
void CurrentFrameTags(u64* present_id, bool* paced);

} // namespace Zeph::GpuThread
