#pragma once
// The words the binding files use for host inputs and pad outputs, and the pad button bit behind
// each gamepad-button code. Codes are SDL's own numbers (keycodes, mouse buttons, gamepad buttons
// and axes), so an event carries the code a binding names.
#include <array>
#include <optional>
#include <string_view>

#include "orbis/common/types.h"

namespace Input {

// Special output codes (also accepted as gamepad inputs where a binding allows).
constexpr u32 kLeftHalfModeCode = 0x10000;
constexpr u32 kRightHalfModeCode = 0x20000;
constexpr u32 kKeyToggleCode = 0x200000; // has no name: the key_toggle option sets it
constexpr u32 kGyroRollModeCode = 0x400000;
constexpr u32 kDodgeCode = 0x800000;
constexpr u32 kAxisOutputCode = 0xFFFFFFFF; // marks an axis output
constexpr u32 kUnmappedCode = 0xFFFFFFFE;   // a wheel event without direction

// The pad's own button bits.
namespace PadButton {
constexpr u32 L3 = 0x2;
constexpr u32 R3 = 0x4;
constexpr u32 Options = 0x8;
constexpr u32 Up = 0x10;
constexpr u32 Right = 0x20;
constexpr u32 Down = 0x40;
constexpr u32 Left = 0x80;
constexpr u32 L2 = 0x100;
constexpr u32 R2 = 0x200;
constexpr u32 L1 = 0x400;
constexpr u32 R1 = 0x800;
constexpr u32 Triangle = 0x1000;
constexpr u32 Circle = 0x2000;
constexpr u32 Cross = 0x4000;
constexpr u32 Square = 0x8000;
constexpr u32 TouchPad = 0x100000;
} // namespace PadButton

// What a key bound to an axis name contributes: the axis and +127 or -127.
struct AxisName {
    s32 axis;
    s16 value;
};

std::optional<u32> FindGamepadButtonName(std::string_view name);
std::optional<u32> FindSpecialOutputName(std::string_view name);
std::optional<AxisName> FindAxisName(std::string_view name);
std::optional<u32> FindKeyName(std::string_view name);

// The pad button bit of gamepad-button codes 0..29 (touchpad zones included); 0 for none.
extern const std::array<u32, 30> OutputButtonBits;
// The same for any code: codes above 29 have no bit.
u32 OutputButtonBit(u32 code);

} // namespace Input
