#pragma once
// The overlay's own key state: per key whether it is held, whether it went down in this UI frame,
// its repeats, and which owner claims it this frame. The UI library's keyboard map has only its
// navigation keys and no ownership, so the screens read every key here instead. Fed with the
// input tracker's SDL events and advanced once per UI frame; main thread only.
#include <string_view>

#include "orbis/common/types.h"

union SDL_Event;

namespace Zeph::UiInput {

enum class Key : u16 {
    None = 0,
    Tab, LeftArrow, RightArrow, UpArrow, DownArrow, PageUp, PageDown, Home, End, Insert, Delete,
    Backspace, Space, Enter, Escape,
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    N0, N1, N2, N3, N4, N5, N6, N7, N8, N9,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
    KeypadDecimal, KeypadDivide, KeypadMultiply, KeypadSubtract, KeypadAdd, KeypadEnter, KeypadEqual,
    LeftShift, RightShift, LeftCtrl, RightCtrl, LeftAlt, RightAlt, LeftSuper, RightSuper,
    CapsLock, ScrollLock, PrintScreen, Pause,
    GraveAccent, Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Apostrophe, Comma,
    Period, Slash,
    MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
    GamepadFaceDown, GamepadFaceRight, GamepadFaceLeft, GamepadFaceUp, GamepadL1, GamepadR1,
    GamepadL2, GamepadR2, GamepadL3, GamepadR3, GamepadStart, GamepadBack,
    GamepadDpadUp, GamepadDpadDown, GamepadDpadLeft, GamepadDpadRight, GamepadGuide,
    Count,
};

// A trigger counts as held from this far into its travel (of 32767).
constexpr s32 kTriggerThreshold = 3277;

// `presses` false records what is held without counting it as pressed: a key that went down
// while no screen was up must not act on the next one.
void OnSdlEvent(const SDL_Event& event, bool presses);
// Turns the events since the last frame into this frame's presses, advances held times by `dt`
// seconds and drops every claim. Also hands the gamepad keys to the UI library's navigation.
void BeginFrame(float dt);

// Owner ids are hashes of a name; 0 is "nobody in particular".
u32 OwnerId(std::string_view name);
// From now until the next frame the key belongs to `owner`: others see it neither held nor pressed.
void Claim(Key key, u32 owner);

bool Down(Key key, u32 owner = 0);
// Went down in this frame; with `repeat`, also each repeat by the UI library's delay and rate.
bool Pressed(Key key, bool repeat = false, u32 owner = 0);
bool PressedWithRepeat(Key key, float delay, float rate, u32 owner = 0);
// For a mouse button pressed in this frame, its place in a run of quick clicks as SDL counts them
// (1 a single click, 2 the second of a double-click); 0 when it was not pressed.
u8 Clicks(Key key, u32 owner = 0);

// Forgets every key, press and claim.
void Reset();

} // namespace Zeph::UiInput
