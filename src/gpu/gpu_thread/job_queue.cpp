#include "gpu/gpu_thread/job_queue.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "diagnostics/frame_capture.h"
#include "diagnostics/live_boom.h"
#include "diagnostics/profiler.h"
#include "gpu/gpu_thread/arena_guards.h"
#include "gpu/gpu_thread/cpu_packets.h"
#include "gpu/gpu_thread/cpu_seats.h"
#include "gpu/gpu_thread/frame_backend.h"
#include "gpu/gpu_thread/run_frame.h"
#include "gpu/gpu_thread/thread_stats.h"
#include "host/clock.h"
#include "host/futex.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"

namespace Zeph::GpuThread {

namespace {
constexpr std::chrono::milliseconds kPollInterval{1};
const bool g_null_gpu = std::getenv("ZEPH_NULL_GPU") != nullptr;
thread_local const GpuJobQueue* t_running_queue = nullptr;
std::atomic<bool> g_priority_refusal_logged{false};

// A poll that throws is reported and counts as no frame in flight, so the thread goes on without
// polling a broken frame every millisecond.
bool Poll(Gpu::FrameBackend& backend) {
    try {
        return backend.PollFrame();
    } catch (const std::exception& e) {
        LOG_ERROR(Render, "GPU thread: polling the frame in flight failed: {}", e.what());
        return true;
    }
}
} // namespace

bool NullGpu() { return g_null_gpu; }

GpuJobQueue::~GpuJobQueue() { Stop(); }

void GpuJobQueue::Push(Job job) {
    {
        std::scoped_lock lock{mutex_};
        jobs_.push_back(std::move(job));
    }
    condition_.notify_one();
}

bool GpuJobQueue::PushUnlessStopped(Job job) {
    {
        std::scoped_lock lock{mutex_};
        if (stopped_) {
            return false;
        }
        jobs_.push_back(std::move(job));
    }
    condition_.notify_one();
    return true;
}

void GpuJobQueue::PushBuilt(const std::function<Job()>& build) {
    {
        std::scoped_lock lock{mutex_};
        jobs_.push_back(build());
    }
    condition_.notify_one();
}

void GpuJobQueue::Wake() {
    {
        std::scoped_lock lock{mutex_};
        wake_ = true;
    }
    condition_.notify_one();
}

bool GpuJobQueue::TakeWake() {
    std::scoped_lock lock{mutex_};
    return std::exchange(wake_, false);
}

void GpuJobQueue::ClearWake() {
    std::scoped_lock lock{mutex_};
    wake_ = false;
}

void GpuJobQueue::Start(std::string name, Host::ThreadPriority priority) {
    name_ = std::move(name);
    priority_ = priority;
    {
        std::scoped_lock lock{mutex_};
        stopped_ = false;
    }
    if (thread_.joinable()) {
        std::terminate();
    }
    thread_ = std::jthread([this](std::stop_token stop) { ThreadMain(stop); });
}

void GpuJobQueue::RequestStop() { thread_.request_stop(); }

void GpuJobQueue::Stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

bool GpuJobQueue::StoppedForTest() {
    std::scoped_lock lock{mutex_};
    return stopped_;
}

void GpuJobQueue::SetBackend(Gpu::FrameBackend& backend) { backend_.store(&backend, std::memory_order_release); }

Gpu::FrameBackend& GpuJobQueue::Backend() const {
    Gpu::FrameBackend* backend = backend_.load(std::memory_order_acquire);
    return backend != nullptr ? *backend : NullFrameBackend();
}

void GpuJobQueue::ThreadMain(std::stop_token stop) {
    Common::SetCurrentThreadName(name_);
    if (!Host::SetCurrentThreadPriority(priority_) && priority_ != Host::ThreadPriority::Normal &&
        !g_priority_refusal_logged.exchange(true)) {
        LOG_WARNING(Render, "The host refused an above-normal priority for {}; it runs at the default", name_);
    }
    Zeph::Profiler::RegisterThread(1);
    t_running_queue = this;
    // At a debug level the thread keeps its statistics window and writes it out once a second.
    std::unique_ptr<StatisticsWindow> statistics;
    if (Common::DebugLevel() > 0) {
        statistics = std::make_unique<StatisticsWindow>(Host::SteadyNanos());
    }
    SetThreadStatistics(statistics.get());
    // After a job the backend may have a frame in flight; one that has no retire thread of its own
    // is polled every millisecond until it reports none.
    bool polling = false;
    for (;;) {
        Gpu::FrameBackend& backend = Backend();
        Job job;
        const s64 idleStart = statistics != nullptr ? Host::SteadyNanos() : 0;
        {
            std::unique_lock lock{mutex_};
            const auto ready = [this] { return !jobs_.empty() || wake_; };
            while (polling && !backend.RetiresOnItsOwn()) {
                if (condition_.wait_for(lock, stop, kPollInterval, ready) || stop.stop_requested()) {
                    break;
                }
                lock.unlock();
                polling = !Poll(backend);
                lock.lock();
            }
            condition_.wait(lock, stop, ready);
            if (stop.stop_requested() && jobs_.empty() && !wake_) {
                stopped_ = true;
                lock.unlock();
                // Nothing may stay held by a GPU thread that no longer renders.
                if (this == &JobQueue()) {
                    FrameCapture::ProcessCapture().Release();
                    LiveBoom::ProcessModel().Stop();
                    LiveBoom::StopGuards();
                }
                // The last frame's retirement may still hold labels the game waits for.
                Poll(backend);
                SetThreadStatistics(nullptr);
                return;
            }
            wake_ = false;
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
        }
        if (statistics != nullptr) {
            statistics->AddIdle(static_cast<double>(Host::SteadyNanos() - idleStart) / 1e6);
        }
        // A wake without a job: the backend's frame may have retired.
        if (!job) {
            polling = !Poll(backend);
            continue;
        }
        try {
            job();
        } catch (const std::exception& e) {
            // The frame path reports its own faults; whatever escapes costs this job only.
            LOG_ERROR(Render, "GPU thread: a job failed: {}", e.what());
        }
        if (statistics != nullptr) {
            for (const std::string& line : statistics->Take(Host::SteadyNanos(), Backend())) {
                Common::Log::WriteLine(line);
            }
        }
        polling = true;
    }
}

GpuJobQueue& JobQueue() {
    // Never destroyed: a game thread may still submit while the process ends.
    static GpuJobQueue* queue = new GpuJobQueue();
    return *queue;
}

Gpu::FrameBackend& CurrentFrameBackend() {
    return t_running_queue != nullptr ? t_running_queue->Backend() : JobQueue().Backend();
}

void StartGpuThread() {
    JobQueue().Start("ZEPH GPU", HostCpuSeats().raisePriority ? Host::ThreadPriority::AboveNormal
                                                              : Host::ThreadPriority::Normal);
}

void WakeGpuThread() {
    JobQueue().Wake();
    if (const u64 address = WaitedAddress.load(std::memory_order_acquire); address != 0) {
        Host::WakeByAddressAll(reinterpret_cast<const void*>(address));
    }
}

} // namespace Zeph::GpuThread
