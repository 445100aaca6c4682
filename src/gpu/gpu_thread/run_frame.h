#pragma once
// The job body of one submission on the GPU thread: the GPU thread's frame backend takes the
// submission and raises its captured signal; then the CPU-visible packets run, either those the
// backend's walk set aside or those found by walking the command buffers, and the labels that can
// wait are handed to the frame's retirement. Until the renderer exists the backend is the null
// one: the submission counts as captured at once and every label is written at once.
#include <atomic>
#include <string>

#include "orbis/common/types.h"

namespace Gpu {
class FrameBackend;
}

namespace Zeph::GpuThread {

struct SubmitJob;

// The last submission whose guest memory the GPU side has read; only grows. The game's frame
// loop waits on it before it reuses a frame arena.
extern std::atomic<u64> LastCapturedSubmit;

// Runs the job through `backend`; the one-argument form through the calling GPU thread's.
void RunFrame(SubmitJob& job, Gpu::FrameBackend& backend);
void RunFrame(SubmitJob& job);

// The backend of a GPU without a renderer: it renders nothing, raises the captured signal at
// once, leaves the walk to the GPU thread and holds no labels back. Logs kNullGpuLine once.
Gpu::FrameBackend& NullFrameBackend();

// The raw log line the first frame of the null backend writes.
constexpr const char* kNullGpuLine = "Renderer: not built yet; the GPU stays null";

// The Gpu::CpuRead function of the GPU thread: `guest` when all `length` bytes are readable guest
// memory, else null.
const void* ReadGuestIfReadable(void* context, const void* guest, u64 length);

// The reason the last submission whose walk was cut short lost the rest of its packets, with
// its number; empty while none was. For the diagnostics and tests.
struct SkippedSubmission {
    u64 submit = 0;
    std::string reason;
};
SkippedSubmission LastSkippedSubmissionForTest();
// Submissions cut short since the process started.
u64 SkippedSubmissionCount();

} // namespace Zeph::GpuThread
