/*
 * Collects SDL input between frames and presents it as a steady per-frame state. OnSdlEvent maps
 * each event to a Key and lets Set mark the record as down and pending; BeginFrame then turns
 * pending presses into this frame's presses and advances the held times. The query functions only
 * read the records, filtered by the owner that Claim stored. All of it shares g_keys without a
 * lock. Claims have to follow BeginFrame in each frame, since it clears them.
 */
#include "ui/key_state.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

namespace Zeph::UiInput {

namespace {

// Includes the slot of Key::None, which Set and Claim leave untouched, so queries for None find an
// idle record.
constexpr std::size_t kKeyCount = static_cast<std::size_t>(Key::Count);

struct KeyRecord {
    bool down = false;
    bool pending = false; // went down since the last frame
    bool pressed = false; // went down in this frame
    float held = -1.0f;   // seconds held as of this frame; -1 while up or held from before
    // The value of held one frame earlier. Repeats are found by asking whether a repeat time lies
    // between the two.
    float previous = -1.0f;
    u32 owner = 0;
    u8 pendingClicks = 0; // SDL's count of quick clicks for the pending press of a mouse button
    u8 clicks = 0;        // the same for this frame's press
};

std::array<KeyRecord, kKeyCount> g_keys{};

struct ScancodeKey {
    SDL_Scancode scancode;
    Key key;
};

constexpr ScancodeKey kScancodes[] = {
    {SDL_SCANCODE_TAB, Key::Tab}, {SDL_SCANCODE_LEFT, Key::LeftArrow}, {SDL_SCANCODE_RIGHT, Key::RightArrow},
    {SDL_SCANCODE_UP, Key::UpArrow}, {SDL_SCANCODE_DOWN, Key::DownArrow}, {SDL_SCANCODE_PAGEUP, Key::PageUp},
    {SDL_SCANCODE_PAGEDOWN, Key::PageDown}, {SDL_SCANCODE_HOME, Key::Home}, {SDL_SCANCODE_END, Key::End},
    {SDL_SCANCODE_INSERT, Key::Insert}, {SDL_SCANCODE_DELETE, Key::Delete},
    {SDL_SCANCODE_BACKSPACE, Key::Backspace}, {SDL_SCANCODE_SPACE, Key::Space}, {SDL_SCANCODE_RETURN, Key::Enter},
    {SDL_SCANCODE_ESCAPE, Key::Escape},
    {SDL_SCANCODE_KP_PERIOD, Key::KeypadDecimal}, {SDL_SCANCODE_KP_DIVIDE, Key::KeypadDivide},
    {SDL_SCANCODE_KP_MULTIPLY, Key::KeypadMultiply}, {SDL_SCANCODE_KP_MINUS, Key::KeypadSubtract},
    {SDL_SCANCODE_KP_PLUS, Key::KeypadAdd}, {SDL_SCANCODE_KP_ENTER, Key::KeypadEnter},
    {SDL_SCANCODE_KP_EQUALS, Key::KeypadEqual},
    {SDL_SCANCODE_LSHIFT, Key::LeftShift}, {SDL_SCANCODE_RSHIFT, Key::RightShift},
    {SDL_SCANCODE_LCTRL, Key::LeftCtrl}, {SDL_SCANCODE_RCTRL, Key::RightCtrl}, {SDL_SCANCODE_LALT, Key::LeftAlt},
    {SDL_SCANCODE_RALT, Key::RightAlt}, {SDL_SCANCODE_LGUI, Key::LeftSuper}, {SDL_SCANCODE_RGUI, Key::RightSuper},
    {SDL_SCANCODE_CAPSLOCK, Key::CapsLock}, {SDL_SCANCODE_SCROLLLOCK, Key::ScrollLock},
    {SDL_SCANCODE_PRINTSCREEN, Key::PrintScreen}, {SDL_SCANCODE_PAUSE, Key::Pause},
    {SDL_SCANCODE_GRAVE, Key::GraveAccent}, {SDL_SCANCODE_MINUS, Key::Minus}, {SDL_SCANCODE_EQUALS, Key::Equal},
    {SDL_SCANCODE_LEFTBRACKET, Key::LeftBracket}, {SDL_SCANCODE_RIGHTBRACKET, Key::RightBracket},
    {SDL_SCANCODE_BACKSLASH, Key::Backslash}, {SDL_SCANCODE_SEMICOLON, Key::Semicolon},
    {SDL_SCANCODE_APOSTROPHE, Key::Apostrophe}, {SDL_SCANCODE_COMMA, Key::Comma},
    {SDL_SCANCODE_PERIOD, Key::Period}, {SDL_SCANCODE_SLASH, Key::Slash},
};

Key Offset(Key first, int n) {
    return static_cast<Key>(static_cast<int>(first) + n);
}

// Letters, digits, function keys and keypad digits are contiguous in both enumerations and are
// mapped by offset; the rest goes through kScancodes. A scancode found nowhere gives None, which
// Set ignores.
Key FromScancode(SDL_Scancode code) {
    if (code >= SDL_SCANCODE_A && code <= SDL_SCANCODE_Z) {
        return Offset(Key::A, code - SDL_SCANCODE_A);
    }
    // SDL orders the digit row 1..9, 0.
    if (code >= SDL_SCANCODE_1 && code <= SDL_SCANCODE_9) {
        return Offset(Key::N1, code - SDL_SCANCODE_1);
    }
    if (code == SDL_SCANCODE_0) {
        return Key::N0;
    }
    if (code >= SDL_SCANCODE_F1 && code <= SDL_SCANCODE_F12) {
        return Offset(Key::F1, code - SDL_SCANCODE_F1);
    }
    if (code >= SDL_SCANCODE_KP_1 && code <= SDL_SCANCODE_KP_9) {
        return Offset(Key::Keypad1, code - SDL_SCANCODE_KP_1);
    }
    if (code == SDL_SCANCODE_KP_0) {
        return Key::Keypad0;
    }
    for (const ScancodeKey& entry : kScancodes) {
        if (entry.scancode == code) {
            return entry.key;
        }
    }
    return Key::None;
}

Key FromMouseButton(u8 button) {
    switch (button) {
    case SDL_BUTTON_LEFT: return Key::MouseLeft;
    case SDL_BUTTON_RIGHT: return Key::MouseRight;
    case SDL_BUTTON_MIDDLE: return Key::MouseMiddle;
    case SDL_BUTTON_X1: return Key::MouseX1;
    case SDL_BUTTON_X2: return Key::MouseX2;
    default: return Key::None;
    }
}

// Indexed by SDL's controller button number, so the order must follow SDL_GameControllerButton and
// not the order of Key.
constexpr Key kPadButtons[SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1] = {
    Key::GamepadFaceDown, Key::GamepadFaceRight, Key::GamepadFaceLeft, Key::GamepadFaceUp,
    Key::GamepadBack, Key::GamepadGuide, Key::GamepadStart, Key::GamepadL3, Key::GamepadR3,
    Key::GamepadL1, Key::GamepadR1, Key::GamepadDpadUp, Key::GamepadDpadDown, Key::GamepadDpadLeft,
    Key::GamepadDpadRight,
};

Key FromPadButton(u8 button) {
    // Buttons numbered past the D-pad have no entry and give None.
    return button < std::size(kPadButtons) ? kPadButtons[button] : Key::None;
}

KeyRecord& Record(Key key) {
    return g_keys[static_cast<std::size_t>(key)];
}

// Acts on changes only: a down for a key that is already down alters nothing, so a stream of
// trigger motions past the threshold makes one press.
void Set(Key key, bool down, bool presses, u8 clicks = 0) {
    if (key == Key::None) {
        return;
    }
    KeyRecord& k = Record(key);
    if (down && !k.down) {
        // Of two presses before one frame, the first tells whether a run of quick clicks began.
        k.pendingClicks = k.pending ? std::min(k.pendingClicks, clicks) : clicks;
        k.pending = presses;
        // A key released and pressed again between two frames still has its old held time; without
        // this reset BeginFrame would go on counting it and produce repeats.
        if (!presses) {
            k.held = -1.0f;
        }
    }
    // A release leaves pending alone, so a tap that starts and ends between two frames is still
    // reported as pressed.
    k.down = down;
}

bool Free(const KeyRecord& k, u32 owner) {
    return k.owner == 0 || k.owner == owner;
}

// The gamepad keys as the UI library's navigation inputs, added to what its backend set.
void FeedNavigation() {
    if (!ImGui::GetCurrentContext()) {
        return;
    }
    struct Nav {
        ImGuiNavInput input;
        Key key;
    };
    static constexpr Nav kNav[] = {
        {ImGuiNavInput_Activate, Key::GamepadFaceDown}, {ImGuiNavInput_Cancel, Key::GamepadFaceRight},
        {ImGuiNavInput_Menu, Key::GamepadFaceLeft},     {ImGuiNavInput_Input, Key::GamepadFaceUp},
        {ImGuiNavInput_DpadUp, Key::GamepadDpadUp},     {ImGuiNavInput_DpadDown, Key::GamepadDpadDown},
        {ImGuiNavInput_DpadLeft, Key::GamepadDpadLeft}, {ImGuiNavInput_DpadRight, Key::GamepadDpadRight},
        {ImGuiNavInput_FocusPrev, Key::GamepadL1},      {ImGuiNavInput_FocusNext, Key::GamepadR1},
    };
    ImGuiIO& io = ImGui::GetIO();
    for (const Nav& n : kNav) {
        // Writes only for keys that are down and never clears an input, which keeps the values
        // already there. Claims are not consulted.
        if (Record(n.key).down) {
            io.NavInputs[n.input] = 1.0f;
        }
    }
}

} // namespace

void OnSdlEvent(const SDL_Event& event, bool presses) {
    switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        // The system's own key repeats are dropped; repeats are worked out from the held time
        // instead.
        if (event.key.repeat == 0) {
            Set(FromScancode(event.key.keysym.scancode), event.type == SDL_KEYDOWN, presses);
        }
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        Set(FromMouseButton(event.button.button), event.type == SDL_MOUSEBUTTONDOWN, presses, event.button.clicks);
        break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        Set(FromPadButton(event.cbutton.button), event.type == SDL_CONTROLLERBUTTONDOWN, presses);
        break;
    case SDL_CONTROLLERAXISMOTION:
        if (event.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || event.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) {
            const Key key = event.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT ? Key::GamepadL2 : Key::GamepadR2;
            // Makes a button of the analogue trigger: a value of 3277 is down, 3276 is up.
            Set(key, event.caxis.value >= kTriggerThreshold, presses);
        }
        break;
    default:
        break;
    }
}

// With dt at 0.016, a press reads held 0 in its first frame, then 0.016 with previous 0, then
// 0.032 with previous 0.016.
void BeginFrame(float dt) {
    for (KeyRecord& k : g_keys) {
        k.owner = 0;
        k.pressed = k.pending;
        k.clicks = k.pending ? k.pendingClicks : 0;
        if (k.pending) {
            k.pending = false;
            k.previous = -1.0f;
            // The key may already be up again: it then counts as pressed in this frame but has no
            // held time to advance.
            k.held = k.down ? 0.0f : -1.0f;
        } else if (k.down && k.held >= 0.0f) {
            k.previous = k.held;
            k.held += dt;
        } else {
            // Also taken by a key that is down but was recorded without a press: its time stays at
            // -1, so it never repeats.
            k.previous = k.held = -1.0f;
        }
    }
    FeedNavigation();
}

u32 OwnerId(std::string_view name) {
    return ImHashStr(name.data(), name.size());
}

// The last claim in a frame wins, and claiming with owner 0 gives the key back to everyone.
void Claim(Key key, u32 owner) {
    if (key != Key::None) {
        Record(key).owner = owner;
    }
}

bool Down(Key key, u32 owner) {
    const KeyRecord& k = Record(key);
    return k.down && Free(k, owner);
}

bool Pressed(Key key, bool repeat, u32 owner) {
    if (!repeat) {
        const KeyRecord& k = Record(key);
        return k.pressed && Free(k, owner);
    }
    // Without a UI context there are no settings to read, so fixed timings stand in.
    const ImGuiIO* io = ImGui::GetCurrentContext() ? &ImGui::GetIO() : nullptr;
    return PressedWithRepeat(key, io ? io->KeyRepeatDelay : 0.275f, io ? io->KeyRepeatRate : 0.050f, owner);
}

u8 Clicks(Key key, u32 owner) {
    const KeyRecord& k = Record(key);
    // Keyboard and gamepad presses arrive with a count of 0 and are reported as one click.
    return k.pressed && Free(k, owner) ? std::max<u8>(k.clicks, 1) : 0;
}

bool PressedWithRepeat(Key key, float delay, float rate, u32 owner) {
    const KeyRecord& k = Record(key);
    if (!Free(k, owner)) {
        return false;
    }
    if (k.pressed) {
        return true;
    }
    // Counts the repeat times passed since the last frame. With delay 0.275 and rate 0.05, going
    // from 0.270 to 0.286 passes the first one and gives true; from 0.286 to 0.302 passes none.
    // Asking for held above 0 shuts out keys marked -1.
    return k.down && k.held > 0.0f && ImGui::CalcTypematicRepeatAmount(k.previous, k.held, delay, rate) > 0;
}

// A key still physically held reads as up afterwards until it is released and pressed again,
// because its repeat events are ignored.
void Reset() {
    g_keys = {};
}

} // namespace Zeph::UiInput
