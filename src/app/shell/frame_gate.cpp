#include "app/shell/frame_gate.h"

namespace Zeph {

void FrameGate::TogglePause() {
    std::lock_guard lock(mutex_);
    if (shut_down_) {
        return;
    }
    flags_.fetch_xor(kPaused);
    if (!timed_freeze_) {
        steps_ = 0;
    }
    wake_.notify_all();
}

bool FrameGate::CaptureNextFrame() {
    std::lock_guard lock(mutex_);
    if (shut_down_) {
        return false;
    }
    flags_.fetch_or(kCaptureNext);
    if ((flags_.load() & kPaused) == 0) {
        return false;
    }
    flags_.fetch_and(~kPaused);
    if (!timed_freeze_) {
        steps_ = 0;
    }
    wake_.notify_all();
    return true;
}

bool FrameGate::Step() {
    std::lock_guard lock(mutex_);
    if ((flags_.load() & kPaused) == 0) {
        return false;
    }
    ++steps_;
    wake_.notify_all();
    return true;
}

u32 FrameGate::Steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
}

void FrameGate::SetTimedFreeze(bool on) {
    std::lock_guard lock(mutex_);
    timed_freeze_ = on;
}

void FrameGate::ShutDown() {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    wake_.notify_all();
}

FrameGate& ProcessFrameGate() {
    static FrameGate gate;
    return gate;
}

} // namespace Zeph
