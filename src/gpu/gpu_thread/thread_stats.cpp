/*
 * Sums the figures of GPU-thread jobs and, once a window of at least a second has passed, formats
 * them as per-frame averages. AddJob only adds; Take closes the window, drains the counters kept
 * elsewhere and starts afresh. The window is reached through a thread-local pointer and has no
 * lock of its own, while the outside counters come through atomics or through a callback guarded
 * by a mutex.
 */
#include "gpu/gpu_thread/thread_stats.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/gpu_thread/frame_backend.h"
#include "gpu/gpu_thread/submit.h"
#include "gpu/guest_memory/gpu_access.h"

namespace Zeph::GpuThread {

namespace {
constexpr s64 kWindowNs = 1'000'000'000;

std::mutex g_sources_mutex;
StatisticsSources g_sources;
// Borrowed, not owned: whoever sets it must keep the window alive until the pointer is replaced or
// cleared.
thread_local StatisticsWindow* t_window = nullptr;
} // namespace

void SetStatisticsSources(StatisticsSources sources) {
    std::scoped_lock lock{g_sources_mutex};
    g_sources = std::move(sources);
}

void StatisticsWindow::AddJob(const JobFigures& job) {
    ++frames_;
    sum_.renderMs += job.renderMs;
    sum_.recordMs += job.recordMs;
    sum_.processMs += job.processMs;
    sum_.pageMs += job.pageMs;
    sum_.segmentsMs += job.segmentsMs;
    sum_.waitMs += job.waitMs;
    sum_.waits += job.waits;
    // A job without waits leaves the details of the last real wait standing, so the line can still
    // show them.
    if (job.waits != 0) {
        sum_.waitAddress = job.waitAddress;
        sum_.waitFunction = job.waitFunction;
        sum_.waitReference = job.waitReference;
        sum_.waitValue = job.waitValue;
    }
    late_ += job.late ? 1 : 0;
}

std::vector<std::string> StatisticsWindow::Take(s64 nowNs, Gpu::FrameBackend& backend) {
    // Returning early leaves the outside counters untouched, so they go on adding up for the next
    // full window. The frame test also keeps the divisions by `n` below from dividing by zero.
    if (frames_ == 0 || nowNs - start_ < kWindowNs) {
        return {};
    }
    const double n = static_cast<double>(frames_);
    // The real length, which may exceed one second: 500 queries over 1.25 s print as 400/s.
    const double seconds = static_cast<double>(nowNs - start_) / 1e9;
    std::pair<u64, u64> vblank{0, 0};
    {
        // Held during the callback, so the sources can't be swapped while it runs; the callback
        // must not call SetStatisticsSources itself, as the mutex isn't recursive.
        std::scoped_lock lock{g_sources_mutex};
        if (g_sources.takeVblankCounters) {
            vblank = g_sources.takeVblankCounters();
        }
    }
    // Reading and zeroing in one step loses no wait that another thread counts in between.
    const u64 held = BackPressure.waits.exchange(0, std::memory_order_relaxed);
    const u64 heldUs = BackPressure.waitedUs.exchange(0, std::memory_order_relaxed);
    const u64 queries = GuestMemory::HostQueryFallbacks.exchange(0, std::memory_order_relaxed);
    Gpu::BackendFigures b;
    const bool renderer = backend.TakeFigures(b);
    const JobFigures& j = sum_;
    std::vector<std::string> lines;
    // Retire time isn't measured but derived: 5.0 ms of render with 3.5 ms of record shows as 1.5.
    lines.push_back(fmt::format(
        "TEMP gpu thread: {} frames/s; per frame idle {:.2f} render {:.2f} (record {:.2f} retire {:.2f}) process "
        "{:.2f} ms; waits {:.2f}/frame {:.2f} ms/frame, last {:x} fn {} ref {:x} now {:x}; frame loop held for the "
        "copy {} times {:.2f} ms; vblank loops {} flips {}; late copies {}",
        frames_, idleMs_ / n, j.renderMs / n, j.recordMs / n, (j.renderMs - j.recordMs) / n, j.processMs / n,
        static_cast<double>(j.waits) / n, j.waitMs / n, j.waitAddress, j.waitFunction, j.waitReference, j.waitValue,
        held, static_cast<double>(heldUs) / 1000, vblank.first, vblank.second, late_));
    const auto& p = b.phaseMs;
    lines.push_back(fmt::format(
        "TEMP render phases ms/frame: beginframe {:.2f} chain {:.2f} | setup {:.2f} walk {:.2f} blocks {:.2f} tail "
        "{:.2f} xfer-submit {:.2f} fence {:.2f} readback {:.2f} submit {:.2f}; guest memory queries {}/s; GPU xfer "
        "{:.2f} copy {:.2f} render {:.2f} readback-copy {:.2f} ms, staged {:.2f} MB, texture uploads {:.1f}",
        j.pageMs / n, j.segmentsMs / n, p[0] / n, p[1] / n, p[2] / n, p[3] / n, p[4] / n, p[5] / n, p[6] / n, p[7] / n,
        static_cast<u64>(static_cast<double>(queries) / seconds), b.gpuMs[0] / n, b.gpuMs[1] / n, b.gpuMs[2] / n,
        b.gpuMs[3] / n, b.stagedMb / n, static_cast<double>(b.textureUploads) / n));
    if (renderer) {
        lines.push_back(fmt::format("TEMP vram MB: mirror {:.0f}, image blocks {:.0f} (free {:.0f}, targets {:.0f}, "
                                    "draining {:.0f}), dedicated images {:.0f}, device buffers {:.0f}, host buffers "
                                    "{:.0f}; {} guest textures held",
                                    b.mirrorMb, b.imageBlocksMb, b.imageFreeMb, b.targetBlocksMb, b.drainingBlocksMb,
                                    b.dedicatedImagesMb, b.deviceBuffersMb, b.hostBuffersMb, b.guestTextures));
    }
    *this = StatisticsWindow(nowNs);
    return lines;
}

StatisticsWindow* ThreadStatistics() { return t_window; }

void SetThreadStatistics(StatisticsWindow* window) { t_window = window; }

} // namespace Zeph::GpuThread
