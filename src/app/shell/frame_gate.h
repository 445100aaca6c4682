#pragma once
// The frame gate through which the debug keys freeze and step the game's GPU submissions: a
// paused bit and a capture-next-frame bit, a step counter, a timed-freeze flag and a shut-down
// flag, with a condition variable for the submission side that waits on it.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "orbis/common/types.h"

namespace Zeph {

class FrameGate {
public:
    static constexpr u32 kPaused = 1;
    static constexpr u32 kCaptureNext = 2;

    // F2: toggles the pause unless the gate is shut down.
    void TogglePause();
    // F9: requests a capture; true when it also resumed a paused gate.
    bool CaptureNextFrame();
    // RIGHT: releases one step while paused; false when not paused.
    bool Step();

    u32 Flags() const { return flags_.load(); }
    u32 Steps() const;
    void SetTimedFreeze(bool on);
    void ShutDown();

    std::mutex& Mutex() { return mutex_; }
    std::condition_variable& Waiters() { return wake_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<u32> flags_{0};
    u32 steps_ = 0;
    bool timed_freeze_ = false;
    bool shut_down_ = false;
};

FrameGate& ProcessFrameGate();

} // namespace Zeph
