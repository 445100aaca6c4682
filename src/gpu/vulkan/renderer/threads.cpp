// The retire thread, which retires a submitted frame as soon as the GPU is done with it, and the
// deferral of callbacks to that moment.
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

namespace {
constexpr u64 kRetireWaitNs = 50'000'000;
}

void Renderer::Impl::RetireThread(std::stop_token stop) {
    NameRendererThread(&threadNames, "ZEPH retire");
    u64 done = 0;
    while (!stop.stop_requested()) {
        u64 target = 0;
        {
            std::unique_lock lock(retire.retireMutex);
            if (!retire.retireCondition.wait(lock, stop, [&] { return retire.retireTarget > done; })) {
                return;
            }
            target = retire.retireTarget;
        }
        VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
        wait.semaphoreCount = 1;
        wait.pSemaphores = &retire.timelineSemaphore;
        wait.pValues = &target;
        const VkResult r = vkWaitSemaphores(queues.device, &wait, kRetireWaitNs);
        if (r == VK_TIMEOUT) {
            continue; // the target may have grown meanwhile, or a stop come in
        }
        done = target;
        if (r == VK_SUCCESS) {
            std::function<void()> frameDone;
            {
                std::lock_guard lock(retirement.frameDoneMutex);
                const Retirement::PendingFrame& p = retirement.pendingFrame;
                if (p.pending && !p.readBack && p.timelineValue == target) {
                    occlusion.ReadOcclusionResults(frameDone);
                }
            }
            if (frameDone) {
                frameDone();
            }
        }
        std::function<void()> notify;
        {
            std::lock_guard lock(retire.retireMutex);
            notify = retire.retireNotification;
        }
        if (notify) {
            notify();
        }
        if (r < 0) {
            return; // frames retire through the GPU thread's fence from now on
        }
    }
}

void Renderer::Impl::DeferRetirement(std::function<void()> done) {
    std::unique_lock lock(retirement.frameDoneMutex);
    Retirement::PendingFrame& p = retirement.pendingFrame;
    if (!p.pending || p.readBack) {
        lock.unlock();
        done();
        return;
    }
    if (p.frameDone) {
        p.frameDone = [first = std::move(p.frameDone), then = std::move(done)] {
            first();
            then();
        };
    } else {
        p.frameDone = std::move(done);
    }
}

void Renderer::DeferRetirement(std::function<void()> done) {
    impl_->DeferRetirement(std::move(done));
}

} // namespace Gpu
