#pragma once
// The main thread's event loop: waits for SDL events without spinning, hides the idle cursor,
// draws the overlay while it has work and routes every event to the audio focus mute, the
// overlay, the presenter and the pad layer.
#include <optional>

#include "orbis/common/types.h"

union SDL_Event;

namespace Zeph {

// Where the loop hands events to the overlay screens; the screens are not built yet, so the
// default takes nothing.
class OverlayScreens {
public:
    virtual ~OverlayScreens() = default;
    // True when the screens took the event.
    virtual bool Consume(const SDL_Event& event);
};

constexpr u32 kCursorHideMs = 3000;
constexpr s32 kOverlayFrameMs = 16;

// The wait before the next event: none (-1) while the cursor needs no deadline, capped at one
// overlay frame while the overlay has work.
s32 LoopWaitTimeout(bool away, bool cursor_hidden, u32 elapsed_ms, bool overlay_busy);

// Routes one event; the exit code once the loop is to end.
std::optional<int> RouteEvent(const SDL_Event& event, OverlayScreens& screens);

// Runs until a quit and returns its exit code.
int RunMainLoop(OverlayScreens& screens);

// The loop of play mode; ends the process.
[[noreturn]] void MainLoop();

} // namespace Zeph
