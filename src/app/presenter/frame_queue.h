#pragma once
// The presenter's front door: the short queue of frames handed over by the vblank thread, the
// redraw request, and the latency markers. At most two frames wait; a frame's completion runs
// exactly once, when it is presented or dropped.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "orbis/common/types.h"
#include "orbis/internals/videoout/video_out.h"

namespace Zeph::Presenter {

struct Pacer;

using Completion = std::function<void()>;

struct QueuedFrame {
    u64 address = 0; // 0: a flip without a buffer
    bool srgb = false;
    u64 presentId = 0;
    bool paced = false;
    s64 enqueueTime = 0; // steady ns
    Completion completion;
};

struct LastFrame {
    u64 address = 0;
    bool srgb = false;
    bool paced = false;
};

struct FrontState {
    // Guards every member below except the condition and its lock.
    std::mutex presentationMutex;
    std::deque<QueuedFrame> frameQueue;
    LastFrame lastFrame;
    bool redrawRequested = false;
    bool presenterRunning = false;
    // Pacing inputs set by the presenter's set-up: the pacer, and whether presents wait for a
    // FIFO image (the only mode in which a slow display drops frames at once).
    Pacer* pacer = nullptr;
    bool fifoImageFence = false;
    std::mutex conditionMutex;
    std::condition_variable_any presentationCondition;
};

// The process-wide front state.
FrontState& Front();

// Called by the vblank thread with one flip's frame.
void Enqueue(u64 address, bool srgb, u64 presentId, bool paced, Completion completion);
// Asks the presentation thread to present the last frame again.
void RequestRedraw();
void SetLatencyMarker(Pacer* pacer, u64 presentId, u32 marker);
// Turns Reflex off for the rest of the run after a failed latency sleep.
void DisableReflex(Pacer* pacer);

// Marks the presenter running (the set-up, before it starts the presentation thread): from then
// on frames are queued instead of completing at once.
void Start(Pacer* pacer, bool fifoImageFence);
// Ends presentation: clears the running flag and runs the completions of the queued frames,
// oldest first. Later frames complete at once.
void Shutdown();
// Runs a completion once and leaves the holder empty; an empty holder does nothing.
void RunCompletion(Completion& completion);
// The presentation thread's take: the oldest queued frame, which becomes the last frame; clears
// the redraw request. False when the queue is empty.
bool TakeFrameForTest(QueuedFrame& out);

// The vblank correction the display timing left for the vblank thread (0 without a pacer).
s64 TakeVblankCorrection();
// The video-out library's view of the presenter.
Libraries::VideoOut::VideoOutHooks VideoOutHooks();

} // namespace Zeph::Presenter
