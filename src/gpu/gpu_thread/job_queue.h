#pragma once
// The GPU thread "ZEPH GPU" and its job queue. Game threads never render: each submission queues
// one job and returns; the GPU thread runs the jobs one after another, strictly in queue order.
// Others can wake it without a job (a packet that waits on memory listens for that wake). The
// thread holds one frame backend; between jobs it keeps the backend's frame in flight moving.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "host/thread.h"
#include "orbis/common/types.h"

namespace Gpu {
class FrameBackend;
}

namespace Zeph::GpuThread {

class GpuJobQueue {
public:
    using Job = std::function<void()>;

    GpuJobQueue() = default;
    ~GpuJobQueue();
    GpuJobQueue(const GpuJobQueue&) = delete;
    GpuJobQueue& operator=(const GpuJobQueue&) = delete;

    // Appends a job and notifies the thread; never waits for it.
    void Push(Job job);
    // As Push, unless the thread has stopped and would never run the job: false then.
    bool PushUnlessStopped(Job job);
    // Appends `job` with the queue lock held by `build`'s caller: `build` runs under the lock, so
    // numbering done inside it follows the queue order.
    void PushBuilt(const std::function<Job()>& build);
    // Sets the wake flag and notifies the thread.
    void Wake();
    // The wake flag, read and cleared in one step; and cleared alone.
    bool TakeWake();
    void ClearWake();

    // The backend the thread's frames run through and whose frame it polls between jobs; the null
    // backend until one is set. Set it before Start; it must outlive the thread.
    void SetBackend(Gpu::FrameBackend& backend);
    Gpu::FrameBackend& Backend() const;

    // Starts the thread (once; a second start while it runs ends the process, as a joinable
    // thread object does when it is replaced) at `priority`, not at its starter's.
    void Start(std::string name = "ZEPH GPU", Host::ThreadPriority priority = Host::ThreadPriority::Normal);
    // Requests the stop; the jobs already queued (and a pending wake) are served first.
    void RequestStop();
    // Requests the stop and joins.
    void Stop();
    bool StoppedForTest();

private:
    void ThreadMain(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any condition_;
    std::deque<Job> jobs_;
    bool wake_ = false;
    bool stopped_ = false;
    std::string name_;
    Host::ThreadPriority priority_ = Host::ThreadPriority::Normal;
    std::atomic<Gpu::FrameBackend*> backend_{nullptr};
    std::jthread thread_;
};

// The process's queue, created at static initialisation and never destroyed.
GpuJobQueue& JobQueue();
// The frame backend of the GPU thread that calls it (a job runs through its own thread's); off any
// GPU thread, the process's.
Gpu::FrameBackend& CurrentFrameBackend();
// Starts the process's GPU thread, with the backend start-up set on JobQueue() (the null one
// when it set none), above normal priority unless the CPU priority switch is off.
void StartGpuThread();
// The renderer's wake: the wake flag, the thread's notification, and the address a blocked wait on
// memory polls.
void WakeGpuThread();

// ZEPH_NULL_GPU was set at start-up (any value): no renderer is made and submissions carry no
// frame-memory description.
bool NullGpu();

} // namespace Zeph::GpuThread
