#include "gpu/gpu_thread/job_queue.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "gpu/gpu_thread/cpu_packets.h"
#include "host/futex.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"

namespace Zeph::GpuThread {

namespace {
const bool g_null_gpu = std::getenv("ZEPH_NULL_GPU") != nullptr;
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

void GpuJobQueue::ThreadMain(std::stop_token stop) {
    Common::SetCurrentThreadName(name_);
    for (;;) {
        Job job;
        {
            std::unique_lock lock{mutex_};
            condition_.wait(lock, stop, [this] { return !jobs_.empty() || wake_; });
            if (stop.stop_requested() && jobs_.empty() && !wake_) {
                stopped_ = true;
                return;
            }
            wake_ = false;
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
        }
        // A wake without a job would poll the renderer's frame in flight; there is none yet.
        if (!job) {
            continue;
        }
        try {
            job();
        } catch (const std::exception& e) {
            // The frame path reports its own faults; whatever escapes costs this job only.
            LOG_ERROR(Render, "GPU thread: a job failed: {}", e.what());
        }
    }
}

GpuJobQueue& JobQueue() {
    // Never destroyed: a game thread may still submit while the process ends.
    static GpuJobQueue* queue = new GpuJobQueue();
    return *queue;
}

void StartGpuThread() { JobQueue().Start(); }

void WakeGpuThread() {
    JobQueue().Wake();
    if (const u64 address = WaitedAddress.load(std::memory_order_acquire); address != 0) {
        Host::WakeByAddressAll(reinterpret_cast<const void*>(address));
    }
}

} // namespace Zeph::GpuThread
