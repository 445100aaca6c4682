#pragma once
// What the main loop hands to input for each gamepad event: gamepads added or removed rescan the
// slots; touchpad, touchpad click and motion sensors go straight to the controller; buttons and
// axes drive the pad directly, each button to its pad button and each axis to its stick or
// trigger. RouteInputEvent (input_events.h) sends buttons and axes through the bindings instead
// and hands the other gamepad events here.
union SDL_Event;

namespace Input {

// Returns false for an event that is not a gamepad's.
bool HandleGamepadEvent(const SDL_Event& event);

} // namespace Input
