#include "gpu/gpu_thread/run_frame.h"

#include <mutex>

#include "gpu/gpu_thread/cpu_packets.h"
#include "gpu/gpu_thread/submit.h"
#include "host/futex.h"
#include "orbis/common/log.h"

namespace Zeph::GpuThread {

std::atomic<u64> LastCapturedSubmit{0};

namespace {

std::once_flag g_null_gpu_note;
std::mutex g_skipped_mutex;
SkippedSubmission g_last_skipped;
std::atomic<u64> g_skipped_count{0};

u64 FrameSyncObject() {
    u64 pointer = 0;
    ReadGameData(GameData::kFrameSyncObject, &pointer, sizeof(pointer));
    return pointer;
}

} // namespace

void RunFrame(SubmitJob& job) {
    std::call_once(g_null_gpu_note, [] { Common::Log::WriteLine(kNullGpuLine); });
    LastCapturedSubmit.store(job.submit, std::memory_order_release);
    Host::WakeByAddressAll(&LastCapturedSubmit);

    PacketWalk walk;
    walk.frame_sync = FrameSyncObject();
    WalkSubmission(job.buffers, walk);
    if (walk.Failed()) {
        // The first one is worth an error; a game that sends many sends the same fault each frame.
        if (g_skipped_count.load(std::memory_order_relaxed) == 0) {
            LOG_ERROR(Render, "GPU thread: submit {} skipped from the faulty packet on: {}", job.submit, walk.fault);
        } else {
            LOG_WARNING(Render, "GPU thread: submit {} skipped from the faulty packet on: {}", job.submit, walk.fault);
        }
        std::scoped_lock lock{g_skipped_mutex};
        g_last_skipped = {job.submit, walk.fault};
        g_skipped_count.fetch_add(1, std::memory_order_relaxed);
    }
}

SkippedSubmission LastSkippedSubmission() {
    std::scoped_lock lock{g_skipped_mutex};
    return g_last_skipped;
}

u64 SkippedSubmissionCount() { return g_skipped_count.load(std::memory_order_relaxed); }

} // namespace Zeph::GpuThread
