#pragma once
// The video-out driver's state: one port, its flip queue and the vblank thread. Internal to the
// library and its tests.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "orbis/internals/videoout/video_out.h"

namespace Libraries::VideoOut {

struct BufferSlot {
    s32 group = -1; // attribute group index, -1 = free
    u64 address = 0;
};

struct AttributeGroup {
    bool inUse = false;
    OrbisVideoOutBufferAttribute attribute{};
};

struct VideoOutPort {
    OrbisVideoOutResolutionStatus resolution{};
    BufferSlot buffers[kBufferSlots];
    u64 labels[kBufferSlots]{};
    AttributeGroup groups[kAttributeGroups];
    OrbisVideoOutFlipStatus flipStatus{};
    OrbisVideoOutVblankStatus vblankStatus{};
    // Guarded by portMutex: the completion reads it on presenter threads.
    std::vector<s64> flipEventQueues;
    // Guarded by vblankMutex: the vblank thread walks it at every tick.
    std::vector<s64> vblankEventQueues;
    std::mutex vblankMutex;
    // flipStatus, buffer slots and groups.
    std::mutex portMutex;
    std::condition_variable vblankCondition;
    std::atomic<s32> flipRate{0};
    s32 previousBuffer = -1;
    std::atomic<bool> isOpen{false};
    // Counts Closes, so that a flip submitted before a Close does not complete on the port opened
    // after it. Written under the gate's lock and portMutex.
    u64 closeCount = 0;
};

struct FlipRequest {
    VideoOutPort* port;
    s64 flipArg;
    s32 bufferIndex; // -1 = a flip without a buffer
    bool paced;
    u64 presentId;
    u64 closeCount; // the port's close count when the flip was submitted
};

class VideoOutDriver {
public:
    // Lets completions outlive the driver: once closed, a completion does nothing.
    struct CompleteGate {
        std::mutex lock;
        bool open = true;
    };

    explicit VideoOutDriver(const VideoOutConfig& config);
    ~VideoOutDriver();
    VideoOutDriver(const VideoOutDriver&) = delete;
    VideoOutDriver& operator=(const VideoOutDriver&) = delete;

    VideoOutPort& Port() { return port_; }
    const VideoOutHooks& Hooks() const { return hooks_; }
    s64 Period() const { return period_; }

    // Queues a flip and wakes the vblank thread.
    void QueueFlip(const FlipRequest& request);
    // Resets the port (sceVideoOutClose).
    void Close();

    // The completion of one flip: updates the flip status, raises the flip events and releases
    // the previous buffer's label.
    static void OnFlipShown(VideoOutDriver* driver, const std::shared_ptr<CompleteGate>& gate, VideoOutPort* port,
                            s64 flip_arg, s32 buffer_index, u64 present_id, u64 close_count);

private:
    void VblankThread(std::stop_token stop);
    // Sleeps until kWakeMarginNs before `target`; false when woken early (a flip was queued).
    bool SleepBefore(s64 target, bool alertable, u32 wake_seen);
    void HandOver(const FlipRequest& request);
    void TickVblank(u64 increment);

    std::shared_ptr<CompleteGate> gate_;
    std::mutex mutex_; // flipQueue
    VideoOutPort port_;
    VideoOutHooks hooks_;
    s64 period_;
    std::deque<FlipRequest> flipQueue_;
    // Bumped by QueueFlip and the teardown to end the vblank thread's sleep at once.
    std::atomic<u32> wake_{0};
    std::jthread vblankThread_;
};

// The process-wide driver; null before the library is registered.
VideoOutDriver* Driver();

} // namespace Libraries::VideoOut
