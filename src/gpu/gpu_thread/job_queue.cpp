#include "gpu/gpu_thread/job_queue.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "diagnostics/frame_capture.h"
#include "diagnostics/live_boom.h"
#include "diagnostics/profiler.h"
#include "gpu/gpu_thread/arena_guards.h"
#include "gpu/gpu_thread/cpu_packets.h"
#include "gpu/gpu_thread/frame_backend.h"
#include "gpu/gpu_thread/run_frame.h"
#include "host/futex.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"

namespace Zeph::GpuThread {

namespace {
constexpr std::chrono::milliseconds kPollInterval{1};
const bool g_null_gpu = std::getenv("ZEPH_NULL_GPU") != nullptr;
thread_local const GpuJobQueue* t_running_queue = nullptr;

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

void GpuJobQueue::Start(std::string name) {
    name_ = std::move(name);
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

bool GpuJobQueue::Stopped() {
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
    Zeph::Profiler::RegisterThread(1);
    t_running_queue = this;
    // After a job the backend may have a frame in flight; one that has no retire thread of its own
    // is polled every millisecond until it reports none.
    bool polling = false;
    for (;;) {
        Gpu::FrameBackend& backend = Backend();
        Job job;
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
                return;
            }
            wake_ = false;
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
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

void StartGpuThread() { JobQueue().Start(); }

void WakeGpuThread() {
    JobQueue().Wake();
    if (const u64 address = WaitedAddress.load(std::memory_order_acquire); address != 0) {
        Host::WakeByAddressAll(reinterpret_cast<const void*>(address));
    }
}

} // namespace Zeph::GpuThread
