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

// `clicks` as SDL counts a run of quick clicks: 2 for the second click of a double-click.
inline SDL_Event MouseButtonEvent(u8 button, bool down, u8 clicks = 1) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = button;
    e.button.clicks = clicks;
    return e;
}

} // namespace TestSupport
