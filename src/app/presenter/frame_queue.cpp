/*
 * Frames from the vblank thread enter a short queue, and the presentation thread is woken to take
 * them. Two locks split the work: presentationMutex guards the shared front state, conditionMutex
 * just the notification, and here they are taken one after the other, not nested. Enqueue and
 * Shutdown gather completions under the lock and run them after releasing it. The latency marker
 * functions use the pacer's own mutex instead. Start has to come before frames are kept; until
 * then, and after Shutdown, Enqueue completes them at once.
 */
#include "app/presenter/frame_queue.h"

#include <vector>

#include "app/presenter/pacer.h"
#include "gpu/gpu_thread/frame_tags.h"
#include "host/clock.h"
#include "orbis/common/log.h"

namespace Zeph::Presenter {

namespace {

void Wake(FrontState& front) {
    std::scoped_lock lock{front.conditionMutex};
    front.presentationCondition.notify_one();
}

void RunAll(std::vector<Completion>& completions) {
    for (Completion& completion : completions) {
        RunCompletion(completion);
    }
}

} // namespace

FrontState& Front() {
    static FrontState state;
    return state;
}

void Enqueue(u64 address, bool srgb, u64 presentId, bool paced, Completion completion) {
    FrontState& front = Front();
    std::vector<Completion> done;
    bool queued = false;
    {
        std::scoped_lock lock{front.presentationMutex};
        const Pacer* pacer = front.pacer;
        // A display more than 0.5 % slower than the pacing period cannot keep up: the game's flip
        // then completes at once and only the newest frame stays.
        bool slow = false;
        if (pacer != nullptr && !paced && front.fifoImageFence) {
            // With a period of 16,666,667 ns the limit is 16,666,667 + 83,333 = 16,750,000 ns, so
            // a display refreshing every 16,949,152 ns (59 Hz) counts as slow.
            const s64 period = pacer->vblankPeriodNs;
            slow = pacer->displayRefreshNs.load(std::memory_order_relaxed) > period + period / 200;
        }
        const s64 now = Host::SteadyNanos();
        if (!front.presenterRunning) {
            done.push_back(std::move(completion));
        } else if (slow) {
            for (QueuedFrame& frame : front.frameQueue) {
                done.push_back(std::move(frame.completion));
            }
            front.frameQueue.clear();
            done.push_back(std::move(completion));
            // The frame goes in with an empty completion because its own is already in done;
            // RunCompletion skips empty holders, so it cannot run twice.
            front.frameQueue.push_back({address, srgb, presentId, paced, now, Completion{}});
            queued = true;
        } else {
            // Trimming to one frame before the push keeps the limit of two. The dropped frame
            // becomes lastFrame, so a later redraw refers to the newest frame that left the queue.
            while (front.frameQueue.size() >= 2) {
                QueuedFrame& oldest = front.frameQueue.front();
                done.push_back(std::move(oldest.completion));
                front.lastFrame = {oldest.address, oldest.srgb, oldest.paced};
                front.frameQueue.pop_front();
            }
            front.frameQueue.push_back({address, srgb, presentId, paced, now, std::move(completion)});
            queued = true;
        }
    }
    if (queued) {
        Wake(front);
    }
    // Completions are foreign code. Run under presentationMutex, one that called back into Enqueue
    // would deadlock, as the mutex is not recursive.
    RunAll(done);
}

void RequestRedraw() {
    FrontState& front = Front();
    {
        std::scoped_lock lock{front.presentationMutex};
        front.redrawRequested = true;
    }
    Wake(front);
}

void SetLatencyMarker(Pacer* pacer, u64 presentId, u32 marker) {
    // This first test spares the mutex when Reflex is off. The flag is tested again under the lock
    // because DisableReflex may clear it in between.
    if (pacer == nullptr || presentId == 0 || !pacer->reflexActive.load()) {
        return;
    }
    std::scoped_lock lock{pacer->pacingMutex};
    if (pacer->swapchain != VK_NULL_HANDLE && pacer->reflexActive.load() && pacer->vkSetLatencyMarkerNV != nullptr) {
        const VkSetLatencyMarkerInfoNV info{VK_STRUCTURE_TYPE_SET_LATENCY_MARKER_INFO_NV, nullptr, presentId,
                                            static_cast<VkLatencyMarkerNV>(marker)};
        pacer->vkSetLatencyMarkerNV(pacer->device, pacer->swapchain, &info);
    }
}

void DisableReflex(Pacer* pacer) {
    if (pacer == nullptr) {
        return;
    }
    std::scoped_lock lock{pacer->pacingMutex};
    // The exchange lets just the caller that finds the flag set go on, so the sleep mode is
    // switched off and the message logged once.
    if (!pacer->reflexActive.exchange(false)) {
        return;
    }
    pacer->markedPresentId.store(0);
    if (pacer->swapchain != VK_NULL_HANDLE && pacer->vkSetLatencySleepModeNV != nullptr) {
        const VkLatencySleepModeInfoNV info{VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV, nullptr, VK_FALSE, VK_FALSE, 0};
        pacer->vkSetLatencySleepModeNV(pacer->device, pacer->swapchain, &info);
    }
    Common::Log::WriteLine("NVIDIA Reflex sleep failed; using normal presentation pacing");
}

void Start(Pacer* pacer, bool fifoImageFence) {
    FrontState& front = Front();
    std::scoped_lock lock{front.presentationMutex};
    front.pacer = pacer;
    front.fifoImageFence = fifoImageFence;
    front.presenterRunning = true;
}

void Shutdown() {
    FrontState& front = Front();
    std::vector<Completion> done;
    {
        std::scoped_lock lock{front.presentationMutex};
        // The flag falls under the same lock that empties the queue: a concurrent Enqueue either
        // gets in before and is drained here, or sees the flag down and completes at once.
        front.presenterRunning = false;
        for (QueuedFrame& frame : front.frameQueue) {
            if (frame.completion) {
                done.push_back(std::move(frame.completion));
            }
        }
        front.frameQueue.clear();
    }
    RunAll(done);
}

void RunCompletion(Completion& completion) {
    if (!completion) {
        return;
    }
    // A moved-from std::function has an unspecified value, hence the explicit reset. It comes
    // before the call, so the holder is already empty while the completion runs.
    Completion run = std::move(completion);
    completion = nullptr;
    run();
}

bool TakeFrameForTest(QueuedFrame& out) {
    FrontState& front = Front();
    std::scoped_lock lock{front.presentationMutex};
    if (front.frameQueue.empty()) {
        return false;
    }
    // The completion leaves with the frame and is not run here; the caller has to run it.
    out = std::move(front.frameQueue.front());
    front.frameQueue.pop_front();
    front.lastFrame = {out.address, out.srgb, out.paced};
    front.redrawRequested = false;
    return true;
}

s64 TakeVblankCorrection() {
    FrontState& front = Front();
    Pacer* pacer;
    {
        std::scoped_lock lock{front.presentationMutex};
        pacer = front.pacer;
    }
    // The exchange hands each correction out once. The pacer is used after the lock is released,
    // so it must outlive this call.
    return pacer != nullptr ? pacer->vblankCorrectionNs.exchange(0) : 0;
}

Libraries::VideoOut::VideoOutHooks VideoOutHooks() {
    Libraries::VideoOut::VideoOutHooks hooks;
    hooks.enqueue = [](u64 address, bool srgb, u64 present_id, bool paced, std::function<void()> completion) {
        Enqueue(address, srgb, present_id, paced, std::move(completion));
    };
    hooks.take_vblank_correction = &TakeVblankCorrection;
    hooks.current_frame = &GpuThread::CurrentFrameTags;
    return hooks;
}

} // namespace Zeph::Presenter
