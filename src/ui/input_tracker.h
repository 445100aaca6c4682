#pragma once
// Decides from the main loop's SDL events which kind of device the player used last, hands the
// events to the UI while the overlay is busy, and tells the main loop which events the overlay
// consumed.
#include <atomic>

#include "orbis/common/types.h"

union SDL_Event;

namespace Zeph::Overlay {

extern std::atomic<bool> LastInputIsGamepad;
// Written on the event thread, read by the game's frame thread (the live prompt update).
extern std::atomic<bool> GamepadIsPlayStation;

// What the tracker asks of SDL; tests give their own.
struct TrackerHost {
    u64 (*ticks_ms)() = nullptr;
    // Instance id of the gamepad at a device index (the id a gamepad arrival carries).
    u32 (*instance_of_device)(s32 device_index) = nullptr;
    bool (*is_playstation)(u32 instance_id) = nullptr;
    // The first connected gamepad's instance id, 0 for none.
    u32 (*first_gamepad)() = nullptr;
    // Passes an event to the UI library's platform backend (under UiDrawMutex).
    void (*forward)(const SDL_Event& event) = nullptr;
    // The debugging tool's virtual gamepad (0 while there is none), and the switch that has the
    // UI read every connected gamepad so that the injected pad drives the overlay too.
    u32 (*virtual_gamepad)() = nullptr;
    void (*read_all_gamepads)() = nullptr;
};
void SetTrackerHost(const TrackerHost& host);
// SDL's answers to the tracker's questions, the host it starts with; `forward` and the virtual
// gamepad's are left for the window to give.
TrackerHost SdlTrackerHost();

// Main thread only. True when the event must not reach the game.
bool HandleEvent(const SDL_Event& event);

struct TrackerState {
    u32 current_gamepad;
    bool mode_locked;
    bool input_seen;
};
TrackerState TrackerStateForTest();
void ResetTrackerForTest();

} // namespace Zeph::Overlay
