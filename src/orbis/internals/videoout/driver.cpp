#include "orbis/internals/videoout/driver.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "diagnostics/frame_recorder.h"
#include "host/clock.h"
#include "host/futex.h"
#include "host/thread.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/internals/kernel/equeue/equeue.h"
#include "orbis/internals/kernel/time/tsc.h"
#include "orbis/internals/videoout/vblank_schedule.h"

namespace Libraries::VideoOut {

namespace {

// What the vblank thread spins before each tick: enough for a wake-up from a sleep with no timer
// slack on a busy machine, little enough to leave the core to the others.
constexpr s64 kWakeMarginNs = 50'000;

std::atomic<u64> g_vblank_ticks{0};
std::atomic<u64> g_flips{0};

void ResetPortState(VideoOutPort& port) {
    port.previousBuffer = -1;
    port.vblankStatus = {};
    for (s32 i = 0; i < kBufferSlots; ++i) {
        port.labels[i] = 0;
        port.buffers[i] = {};
    }
    for (AttributeGroup& group : port.groups) {
        group = {};
    }
    port.flipStatus = {};
    port.flipStatus.flipArg = -1;
    port.flipStatus.currentBuffer = -1;
}

// Raises a display event on every listed queue that still exists; a closed queue is skipped.
void TriggerAll(const std::vector<s64>& queues, u64 ident, u64 data) {
    for (const s64 handle : queues) {
        if (auto queue = Kernel::EventQueueRegistry::Find(static_cast<s32>(handle))) {
            queue->TriggerEvent(ident, Kernel::kFilterVideoOut, data);
        }
    }
}

} // namespace

s64 VblankPeriodNs(s32 frame_rate) {
    if (frame_rate < 31) {
        frame_rate = 30;
    }
    const float hz = (static_cast<float>(frame_rate) / 60.0f) * 59.94f;
    return std::llround(1e9 / static_cast<double>(hz));
}

VideoOutCounters TakeVideoOutCounters() {
    return {g_vblank_ticks.exchange(0, std::memory_order_relaxed), g_flips.exchange(0, std::memory_order_relaxed)};
}

VideoOutDriver::VideoOutDriver(const VideoOutConfig& config)
    : gate_(std::make_shared<CompleteGate>()), hooks_(config.hooks), period_(VblankPeriodNs(config.frame_rate)) {
    ResetPortState(port_);
    OrbisVideoOutResolutionStatus& r = port_.resolution;
    r.fullWidth = r.paneWidth = config.output_width;
    r.fullHeight = r.paneHeight = config.output_height;
    r.refreshRate = 3;
    r.screenSizeInInch = 50.0f;
    vblankThread_ = std::jthread([this](std::stop_token stop) { VblankThread(stop); });
}

VideoOutDriver::~VideoOutDriver() {
    vblankThread_.request_stop();
    wake_.fetch_add(1, std::memory_order_release);
    Host::WakeByAddressAll(&wake_);
    vblankThread_.join();
    {
        std::scoped_lock lock{gate_->lock};
        gate_->open = false;
    }
    // Wake game threads still waiting for a vblank that will not come.
    port_.vblankCondition.notify_all();
}

void VideoOutDriver::QueueFlip(const FlipRequest& request) {
    {
        std::scoped_lock lock{mutex_};
        flipQueue_.push_back(request);
    }
    wake_.fetch_add(1, std::memory_order_release);
    Host::WakeByAddressSingle(&wake_);
}

void VideoOutDriver::Close() {
    std::scoped_lock gate{gate_->lock};
    std::scoped_lock lock{mutex_};
    port_.isOpen.store(false);
    port_.flipRate.store(0);
    std::vector<s64> flip_queues, vblank_queues;
    {
        std::scoped_lock port{port_.portMutex};
        std::scoped_lock vblank{port_.vblankMutex};
        ResetPortState(port_);
        port_.closeCount += 1;
        flip_queues.swap(port_.flipEventQueues);
        vblank_queues.swap(port_.vblankEventQueues);
    }
    for (const s64 handle : flip_queues) {
        if (auto queue = Kernel::EventQueueRegistry::Find(static_cast<s32>(handle))) {
            queue->RemoveVideoOutEvent(kFlipEventId);
        }
    }
    for (const s64 handle : vblank_queues) {
        if (auto queue = Kernel::EventQueueRegistry::Find(static_cast<s32>(handle))) {
            queue->RemoveVideoOutEvent(kVblankEventId);
        }
    }
}

void VideoOutDriver::OnFlipShown(VideoOutDriver* driver, const std::shared_ptr<CompleteGate>& gate,
                                 VideoOutPort* port, s64 flip_arg, s32 buffer_index, u64 present_id,
                                 u64 close_count) {
    (void)driver;
    (void)present_id;
    std::scoped_lock lock{gate->lock};
    // Flips queued before a Close complete nothing, also when the port was opened again since.
    if (!gate->open || !port->isOpen.load() || port->closeCount != close_count) {
        return;
    }
    std::vector<s64> queues;
    {
        std::scoped_lock port_lock{port->portMutex};
        OrbisVideoOutFlipStatus& status = port->flipStatus;
        status.count += 1;
        status.processTime = Kernel::ProcessTimeMicroseconds();
        status.tsc = Kernel::ReadTsc();
        status.flipArg = flip_arg;
        status.currentBuffer = buffer_index;
        status.flipPendingNum -= 1;
        queues = port->flipEventQueues;
    }
    // The buffer shown before is released before the game hears of the flip, so a game that reuses
    // it on the event finds it free.
    if (port->previousBuffer >= 0 && port->previousBuffer < kBufferSlots) {
        std::atomic_ref<u64>(port->labels[port->previousBuffer]).store(0, std::memory_order_release);
    }
    port->previousBuffer = buffer_index;
    TriggerAll(queues, kFlipEventId, (static_cast<u64>(flip_arg) << 16) | kFlipEventId);
}

bool VideoOutDriver::SleepBefore(s64 target, bool alertable, u32 wake_seen) {
    // The thread's timer slack is 1 ns, so the sleep ends within the scheduler's wake-up latency
    // of its deadline and only that margin is spun by the caller.
    const s64 wait = target - kWakeMarginNs - Host::SteadyNanos();
    if (wait <= 0) {
        return !alertable || wake_.load(std::memory_order_acquire) == wake_seen;
    }
    if (!alertable) {
        return Host::SleepUntil(target - kWakeMarginNs);
    }
    // The alertable wait: a queued flip bumps the wake word and ends it at once.
    const Host::WaitResult r = Host::WaitOnAddress(&wake_, wake_seen, wait);
    return r == Host::WaitResult::TimedOut && wake_.load(std::memory_order_acquire) == wake_seen;
}

void VideoOutDriver::HandOver(const FlipRequest& request) {
    g_flips.fetch_add(1, std::memory_order_relaxed);
    u64 address = 0;
    bool srgb = false;
    bool paced = false;
    if (request.bufferIndex >= 0) {
        std::scoped_lock lock{port_.portMutex};
        const BufferSlot& slot = port_.buffers[request.bufferIndex];
        address = slot.address;
        srgb = slot.group >= 0 && port_.groups[slot.group].attribute.pixelFormat == kPixelFormatA8R8G8B8Srgb;
        paced = request.paced;
    }
    std::function<void()> completion = [driver = this, gate = gate_, port = request.port, arg = request.flipArg,
                                        index = request.bufferIndex, id = request.presentId,
                                        closes = request.closeCount] {
        OnFlipShown(driver, gate, port, arg, index, id, closes);
    };
    if (hooks_.enqueue != nullptr) {
        hooks_.enqueue(address, srgb, request.presentId, paced, std::move(completion));
    } else {
        completion(); // no presenter: the frame is never shown, the flip completes now
    }
}

void VideoOutDriver::TickVblank(u64 increment) {
    g_vblank_ticks.fetch_add(1, std::memory_order_relaxed);
    std::scoped_lock lock{port_.vblankMutex};
    OrbisVideoOutVblankStatus& status = port_.vblankStatus;
    status.count += increment;
    status.processTime = Kernel::ProcessTimeMicroseconds();
    status.tsc = Kernel::ReadTsc();
    TriggerAll(port_.vblankEventQueues, kVblankEventId, (status.count << 16) | kVblankEventId);
    port_.vblankCondition.notify_all();
}

void VideoOutDriver::VblankThread(std::stop_token stop) {
    Common::SetCurrentThreadName("ZEPH vblank");
    Host::SetCurrentThreadTimerSlack(1);
    VblankSchedule schedule(period_, Host::SteadyNanos());
    while (!stop.stop_requested()) {
        // Read before looking at the queue, so that a flip queued after the look ends the sleep.
        const u32 wake_seen = wake_.load(std::memory_order_acquire);
        const s32 rate = port_.flipRate.load(std::memory_order_relaxed);
        bool queued = false;
        if (rate == 0) {
            std::scoped_lock lock{mutex_};
            queued = !flipQueue_.empty();
        }
        const s64 target = schedule.WaitTarget(rate, queued);
        const s64 wait_start = Host::SteadyNanos();
        if (!SleepBefore(target, rate == 0, wake_seen)) {
            continue;
        }
        while (Host::SteadyNanos() < target && !stop.stop_requested()) {
            Host::CpuRelax();
        }
        if (stop.stop_requested()) {
            break;
        }
        const s64 now = Host::SteadyNanos();
        u64 count;
        {
            std::scoped_lock lock{port_.vblankMutex};
            count = port_.vblankStatus.count;
        }
        std::optional<FlipRequest> request;
        VblankSchedule::Step step;
        u32 still_queued = 0;
        {
            std::scoped_lock lock{mutex_};
            step = schedule.Decide(now, rate, count, !flipQueue_.empty());
            if (step == VblankSchedule::Step::HandOver) {
                request = flipQueue_.front();
                flipQueue_.pop_front();
                still_queued = static_cast<u32>(flipQueue_.size());
            }
        }
        if (request) {
            if (auto* flips = Zeph::Recorder::FlipRing()) {
                const s64 late_us = std::max<s64>(wait_start - target, 0) / 1000;
                flips->Add({static_cast<u64>(Host::SteadyNanos()), now - target, still_queued,
                            static_cast<u32>(std::min<s64>(late_us, 0xFFFFFFFF)), static_cast<u32>(request->bufferIndex),
                            static_cast<u32>(request->flipArg)});
            }
        }
        if (step == VblankSchedule::Step::Again) {
            continue;
        }
        if (request) {
            HandOver(*request);
            if (!schedule.HandedOver(now, rate)) {
                continue;
            }
        }
        const s64 correction = hooks_.take_vblank_correction != nullptr ? hooks_.take_vblank_correction() : 0;
        // The count goes up by the periods missed as well; the grid keeps its phase.
        TickVblank(schedule.Tick(now, correction));
    }
}

} // namespace Libraries::VideoOut
