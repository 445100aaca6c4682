// The hand-off of one parallel job to the recorder threads.

#include <fmt/format.h>

#include "diagnostics/profiler.h"
#include "diagnostics/render_probe.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "host/thread.h"
#include "orbis/common/log.h"

namespace Gpu {

namespace {
// Marks the thread as running a share of a job for the share's length. A share that writes guest
// memory (a draw reading memory not yet mirrored) then hashes on its own thread: the other
// threads are busy with the same job, and a job published meanwhile would never be taken up.
class Share {
public:
    Share() : before_(InParallelShare) { InParallelShare = true; }
    ~Share() { InParallelShare = before_; }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

private:
    bool before_;
};
} // namespace

void RecorderPool::RunParallel(const std::function<void(u32)>& work) {
    const u32 n = static_cast<u32>(recorderThreads.size());
    {
        std::lock_guard lock(jobMutex);
        job = &work;
        ++jobGeneration;
        jobPending = n;
    }
    jobCondition.notify_all();
    {
        Share share;
        work(n);
    }
    std::unique_lock lock(jobMutex);
    jobCondition.wait(lock, [&] { return jobPending == 0; });
    job = nullptr;
}

void NameRendererThread(ThreadNames* names, const std::string& name) {
    Host::SetCurrentThreadName(name);
    if (name.size() > Host::kMaxOsThreadName && names != nullptr) {
        // The host keeps 15 bytes; the log keeps the whole name beside the host's id.
        const s32 tid = Host::CurrentThreadId();
        Common::Log::WriteLine(fmt::format("Renderer: thread {} \"{}\" runs as \"{}\"", tid, name,
                                           name.substr(0, Host::kMaxOsThreadName)));
        std::lock_guard lock(names->mutex);
        names->named.emplace_back(tid, name);
    }
}

void RecorderPool::RecorderThread(u32 index, u64 seen) {
    NameRendererThread(names, fmt::format("ZEPH recorder {}", index));
    Zeph::Profiler::RegisterThread(index + 2);
    for (;;) {
        const std::function<void(u32)>* current = nullptr;
        {
            std::unique_lock lock(jobMutex);
            jobCondition.wait(lock, [&] { return jobStop || jobGeneration != seen; });
            if (jobStop) {
                return;
            }
            seen = jobGeneration;
            current = job;
        }
        Zeph::RenderProbe::CurrentSlot = nullptr;
        if (probed && index < Zeph::RenderProbe::kGpuSlot) {
            Zeph::RenderProbe::ProcessProbe().Claim(index);
        }
        {
            Share share;
            (*current)(index);
        }
        std::lock_guard lock(jobMutex);
        if (--jobPending == 0) {
            jobCondition.notify_all();
        }
    }
}

void RecorderPool::StartRecorderThreads(u32 count) {
    u64 generation = 0;
    {
        // A thread runs only jobs published after it was started.
        std::lock_guard lock(jobMutex);
        jobStop = false;
        generation = jobGeneration;
    }
    for (u32 i = 0; i < count; ++i) {
        recorderThreads.emplace_back([this, i, generation] { RecorderThread(i, generation); });
    }
}

void RecorderPool::StopRecorderThreads() {
    {
        std::lock_guard lock(jobMutex);
        jobStop = true;
    }
    jobCondition.notify_all();
    for (std::thread& t : recorderThreads) {
        t.join();
    }
    recorderThreads.clear();
}

} // namespace Gpu
