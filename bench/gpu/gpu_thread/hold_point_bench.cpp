// The cost of the freeze and capture hold point in the game's submission while no flag is set,
// side by side with the hand-over as it is without the diagnostics at level 0: the same job built,
// numbered under the queue's lock and pushed, but no flag word read. Counters: the ratio
// ours / reference (target: a median of at most 1.01) and the mean time of each.
#include <atomic>
#include <vector>

#include <benchmark/benchmark.h>

#include "diagnostics/frame_capture.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/submit.h"
#include "support/side_by_side.h"

namespace {

using namespace Zeph::GpuThread;

void Nothing(SubmitJob&) {}

// The hand-over without the hold point: numbered under the queue's lock and pushed.
void PlainQueue(GpuJobQueue& queue, JobBody body, SubmitJob job) {
    queue.PushBuilt([&]() -> GpuJobQueue::Job {
        job.submit = SubmitCounter.fetch_add(1, std::memory_order_acq_rel) + 1;
        return [body, j = std::move(job)]() mutable { body(j); };
    });
}

void BM_HoldPointWithEveryFlagClear(benchmark::State& state) {
    // No GPU thread takes the jobs: its work would fall on the two sides unevenly.
    GpuJobQueue queue;
    const u32 stream[4] = {};
    const u32* buffers[1] = {stream};
    const u32 counts[1] = {4};
    Zeph::FrameCapture::ProcessCapture().flags.store(0);
    Bench::SideBySide sides;
    constexpr int kBatch = 32;
    for (auto _ : state) {
        sides.Round(
            [&] {
                for (int i = 0; i < kBatch; ++i) {
                    QueueSubmission(queue, &Nothing, BuildSubmission(buffers, counts));
                }
            },
            [&] {
                for (int i = 0; i < kBatch; ++i) {
                    PlainQueue(queue, &Nothing, BuildSubmission(buffers, counts));
                }
            });
    }
    sides.Report(state);
}
BENCHMARK(BM_HoldPointWithEveryFlagClear)->Iterations(500)->UseRealTime();

} // namespace
