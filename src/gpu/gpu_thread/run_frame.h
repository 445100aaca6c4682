#pragma once
// The job body of one submission on the GPU thread. Until the renderer exists every frame takes
// the null-GPU path: the submission counts as captured at once, and its CPU-visible packets are
// found by walking the command buffers and executed with every label written at once.
#include <atomic>
#include <string>

#include "orbis/common/types.h"

namespace Zeph::GpuThread {

struct SubmitJob;

// The last submission whose guest memory the GPU side has read; only grows. The game's frame
// loop waits on it before it reuses a frame arena.
extern std::atomic<u64> LastCapturedSubmit;

void RunFrame(SubmitJob& job);

// The raw log line the first frame writes.
constexpr const char* kNullGpuLine = "Renderer: not built yet; the GPU stays null";

// The reason the last submission whose walk was cut short lost the rest of its packets, with
// its number; empty while none was. For the diagnostics and tests.
struct SkippedSubmission {
    u64 submit = 0;
    std::string reason;
};
SkippedSubmission LastSkippedSubmission();
// Submissions cut short since the process started.
u64 SkippedSubmissionCount();

} // namespace Zeph::GpuThread
