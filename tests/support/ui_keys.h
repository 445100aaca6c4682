#pragma once
// SDL input events as the overlay's input tracker receives them, for tests that drive the
// overlay's key state. Header only.
#include <SDL.h>

#include "orbis/common/types.h"

namespace TestSupport {

inline SDL_Event KeyEvent(SDL_Scancode code, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.scancode = code;
    return e;
}

inline SDL_Event PadButtonEvent(SDL_GameControllerButton button, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    e.cbutton.button = static_cast<u8>(button);
    e.cbutton.which = 7;
    return e;
}

// At (x, y); `clicks` as SDL counts a run of quick clicks: 2 for the second click of a double-click.
inline SDL_Event MouseButtonEvent(u8 button, bool down, s32 x = 0, s32 y = 0, u8 clicks = 1) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = button;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = clicks;
    e.button.x = x;
    e.button.y = y;
    return e;
}

inline SDL_Event MouseMotionEvent(s32 x, s32 y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

// What the UI library's SDL backend keeps of the mouse events, for headless frames that hand the
// pointer and the left button to the UI library themselves: a tracker host's `forward` calls it.
template <typename Vec2>
void TrackMouse(const SDL_Event& e, Vec2& pointer, bool& left_down) {
    if (e.type == SDL_MOUSEMOTION) {
        pointer = {static_cast<float>(e.motion.x), static_cast<float>(e.motion.y)};
    } else if ((e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) && e.button.button == SDL_BUTTON_LEFT) {
        pointer = {static_cast<float>(e.button.x), static_cast<float>(e.button.y)};
        left_down = e.type == SDL_MOUSEBUTTONDOWN;
    }
}

} // namespace TestSupport
