#pragma once
// The description of a virtual gamepad with every button and axis of SDL's game controller, for the
// tests that plug one in; `vendor` and `product` tell SDL the pad's kind.
#include <SDL.h>

#include "orbis/common/types.h"

namespace TestSupport {

inline SDL_VirtualJoystickDesc GamepadDesc(const char* name, u16 vendor = 0, u16 product = 0) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
    desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = name;
    return desc;
}

} // namespace TestSupport
