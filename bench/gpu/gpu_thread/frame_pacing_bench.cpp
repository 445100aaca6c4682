// Frame pacing of submissions and the GPU thread's frame loop.
//
// Paced submissions: a game frame loop whose frames take `work` µs submits with the pacing word
// set; the mean period between paced submissions stays at one 59.94 Hz period (16.683 ms) while
// the work fits in it, and follows the work when it does not. Counters: the mean period and the
// worst deviation of a period from the larger of the two.
//
// Frame round trip: one submission with a memory write and an end-of-pipe label with interrupt,
// from the game thread through the job queue to the label's counter bump, as the game's frame
// loop waits for it with the null GPU.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <sys/mman.h>

#include <benchmark/benchmark.h>

#include "gpu/gpu_thread/cpu_packets.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/label_counter.h"
#include "gpu/gpu_thread/submit.h"
#include "host/clock.h"
#include "host/futex.h"
#include "orbis/common/util.h"

namespace {

using namespace Zeph::GpuThread;

void BM_PacedSubmissions(benchmark::State& state) {
    const s64 work_ns = state.range(0) * 1000;
    constexpr int kFrames = 10;
    double mean_ms = 0;
    double worst_ms = 0;
    for (auto _ : state) {
        SubmitPacer pacer;
        f32 rate = 30.0f;
        pacer.Step(1, &rate);
        const s64 start = pacer.LastPacedNs();
        s64 last = start;
        const double expected = static_cast<double>(std::max<s64>(kPacedPeriodNs, work_ns));
        for (int i = 0; i < kFrames; ++i) {
            Common::PreciseSleep(work_ns);
            pacer.Step(1, &rate);
            const s64 now = pacer.LastPacedNs();
            worst_ms = std::max(worst_ms, std::abs(static_cast<double>(now - last) - expected) / 1e6);
            last = now;
        }
        mean_ms = static_cast<double>(last - start) / kFrames / 1e6;
        pacer.Step(0, &rate);
    }
    state.counters["mean_period_ms"] = mean_ms;
    state.counters["worst_deviation_ms"] = worst_ms;
}
BENCHMARK(BM_PacedSubmissions)->Arg(0)->Arg(5'000)->Arg(15'000)->Arg(20'000)->Iterations(3)->UseRealTime();

// Host memory stands in for guest memory here: the round trip measures the queue and the walk,
// not the area lookups.
u8* g_region = nullptr;
constexpr u64 kRegion = 0x10000;
bool Inside(u64 addr, u64 len) {
    const u64 base = reinterpret_cast<u64>(g_region);
    return addr >= base && len <= kRegion && addr - base <= kRegion - len;
}
const GuestAccess kAccess{&Inside, &Inside};

void WalkJob(SubmitJob& job) {
    PacketWalk walk;
    walk.access = &kAccess;
    WalkSubmission(job.buffers, walk);
}

void BM_FrameRoundTrip(benchmark::State& state) {
    g_region = static_cast<u8*>(mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    GpuJobQueue queue;
    queue.Start("ZEPH GPU bench");
    u32* cmd = reinterpret_cast<u32*>(g_region);
    const u64 data = reinterpret_cast<u64>(g_region) + 0x8000;
    const u32 stream[] = {
        0xC0033700, 5u << 8, static_cast<u32>(data), static_cast<u32>(data >> 32), 1, // WRITE_DATA
        0xC0044700, 0x504, static_cast<u32>(data + 8),
        (static_cast<u32>((data + 8) >> 32) & 0xFFFF) | (2u << 24) | (2u << 29), 7, 0, // EVENT_WRITE_EOP
    };
    std::memcpy(cmd, stream, sizeof(stream));
    const u32* buffers[1] = {cmd};
    const u32 counts[1] = {sizeof(stream) / 4};
    for (auto _ : state) {
        const u32 target = LabelCounter.load() + 2;
        SubmitTo(queue, &WalkJob, buffers, counts);
        for (u32 v = LabelCounter.load(); static_cast<s32>(v - target) < 0; v = LabelCounter.load()) {
            Host::WaitOnAddress(&LabelCounter, v, 1'000'000);
        }
    }
    queue.Stop();
    munmap(g_region, kRegion);
}
BENCHMARK(BM_FrameRoundTrip)->UseRealTime();

} // namespace
