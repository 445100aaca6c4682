#pragma once
// The debug keys' view of the frame capture state: a hold (flag 8) the game's submission waits
// on, a frame-dump request (flag 16) and frames to run while held.
#include "diagnostics/frame_capture.h"
#include "orbis/common/types.h"

namespace Zeph {

class FrameGate {
public:
    static constexpr u32 kPaused = LiveFrame::kHold;
    static constexpr u32 kCaptureNext = LiveFrame::kDump;

    explicit FrameGate(FrameCapture::Capture& capture) : capture_(capture) {}

    // F2: toggles the hold unless the GPU thread stopped.
    void TogglePause() { capture_.ToggleHold(); }
    // F9: requests a frame dump; true when it also resumed a held game.
    bool CaptureNextFrame() { return capture_.RequestDump(); }
    // RIGHT: lets one frame run while held; false when not held.
    bool Step() { return capture_.AddFrame(); }

    u32 Flags() const { return capture_.flags.load(); }
    u32 Steps() const { return capture_.FramesToRun(); }
    // The GPU thread's stop.
    void ShutDown() { capture_.Release(); }

private:
    FrameCapture::Capture& capture_;
};

FrameGate& ProcessFrameGate();

} // namespace Zeph
