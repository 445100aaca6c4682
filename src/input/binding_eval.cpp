/*
 * Turns host input events into controller state through a list of bindings. SDL events become
 * InputEvents, UpdatePressedInputs folds them into the list of current inputs, and ApplyBindings
 * matches the bindings against that list for one controller after another. Matches accumulate in
 * the set's outputs, and FinalizeUpdate then passes on those that changed, as buttons, axes, mode
 * flags or hotkeys. A match normally uses up its inputs, so the order of BindingList decides which
 * binding gets them. The lists are plain shared globals without a lock here.
 */
#include <algorithm>
#include <cmath>

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include "input/bindings.h"
#include "input/controller.h"
#include "input/input_events.h"
#include "input/input_names.h"
#include "orbis/common/log.h"

namespace Input {

// Walked from front to back: an earlier binding takes its inputs away from later ones of the same
// output set. Each entry points at its output inside OutputSets.
std::vector<Binding> BindingList;
// Indexed first by stick or trigger, then by gamepad counted from 0.
std::array<std::array<Deadzone, kDeadzoneGamepads>, 4> AnalogDeadzones{};
std::atomic<s32> MouseToJoystickStick{0};
MouseMovementParams MouseParams;
std::atomic<bool> LeftHalfMode{false};
std::atomic<bool> RightHalfMode{false};
std::atomic<bool> GyroRollMode{false};
// Holds keys and buttons while they are down, and axes from their first movement on. The used mark
// is scratch space that ApplyBindings clears for each output set.
std::vector<PressedInput> PressedInputs;
// Inputs listed here count as held in any combination, whether or not they are physically down.
std::vector<InputId> ToggledInputs;

namespace {

BindingEnvironment g_environment;
// A reload asked for by a hotkey waits until the evaluation that saw it has finished walking the
// binding list it would replace.
bool g_reload_pending = false;

constexpr u32 kTouchpadLeftCode = 27;
constexpr u32 kTouchpadCentreCode = 28;
constexpr u32 kTouchpadRightCode = 29;
constexpr u64 kDodgeWindowUs = 80'000;
// Measured on raw axis amounts, which run from -128 to 127, so a button bound to an axis needs a
// little over half travel.
constexpr s32 kAxisButtonThreshold = 65;
// Compared after the deadzone has rescaled the trigger to at most 128, so about a quarter of the
// remaining travel presses the button.
constexpr s32 kTriggerButtonThreshold = 33;

struct OutputRow {
    u32 code;
    s32 axis;
};
// Code and axis together identify an output, and the axis is -1 except on real axis rows. The
// order matters: outputs are finalized from top to bottom, so the half-mode flags are up to date
// before the sticks that read them. The last row is an axis output without an axis: a binding to
// it uses up its inputs and moves nothing.
constexpr OutputRow kOutputRows[kOutputsPerSet] = {
    {kLeftHalfModeCode, -1}, {kRightHalfModeCode, -1}, {kKeyToggleCode, -1}, {kGyroRollModeCode, -1},
    {3, -1},  {1, -1},  {0, -1},  {2, -1},  {9, -1},  {7, -1},  {10, -1}, {8, -1},  {6, -1},
    {27, -1}, {28, -1}, {29, -1}, {11, -1}, {12, -1}, {13, -1}, {14, -1},
    {kAxisOutputCode, 0}, {kAxisOutputCode, 1}, {kAxisOutputCode, 2}, {kAxisOutputCode, 3},
    {kAxisOutputCode, 4}, {kAxisOutputCode, 5},
    {0xF0000001, -1}, {0xF0000002, -1}, {0xF0000003, -1}, {0xF0000004, -1}, {0xF0000005, -1},
    {0xF0000006, -1}, {0xF0000007, -1}, {0xF0000008, -1}, {0xF0000009, -1}, {0xF000000E, -1},
    {0xF000000C, -1}, {0xF000000D, -1}, {0xF000000A, -1}, {0xF000000B, -1}, {0xF000000F, -1},
    {0xF0000010, -1}, {kDodgeCode, -1}, {kAxisOutputCode, -1},
};

std::array<OutputSet, kOutputSetCount> MakeOutputSets() {
    std::array<OutputSet, kOutputSetCount> sets{};
    for (std::size_t s = 0; s < kOutputSetCount; ++s) {
        for (std::size_t k = 0; k < kOutputsPerSet; ++k) {
            // set_index is how ApplyBindings finds the bindings that belong to a controller.
            sets[s][k] = BindingOutput{.code = kOutputRows[k].code, .axis = kOutputRows[k].axis,
                                       .set_index = static_cast<u8>(s)};
        }
    }
    return sets;
}

// What a hotkey does when pressed: post a user event for the main loop, or act here.
enum class HotkeyAction { Post, Reload, VolumeUp, VolumeDown, Nothing };
struct HotkeyRow {
    u32 code;
    HotkeyAction action;
    u32 event_type;
};
constexpr HotkeyRow kHotkeys[] = {
    {0xF0000001, HotkeyAction::Post, kToggleFullscreenEvent},
    {0xF0000002, HotkeyAction::Post, 0x8002},
    {0xF0000003, HotkeyAction::Post, 0x8004},
    {0xF0000004, HotkeyAction::Post, kQuitEvent},
    {0xF0000005, HotkeyAction::Reload, 0},
    {0xF0000006, HotkeyAction::Post, kToggleMouseToJoystickEvent},
    {0xF0000007, HotkeyAction::Post, kToggleMouseToGyroEvent},
    {0xF0000008, HotkeyAction::Post, kToggleMouseToTouchpadEvent},
    {0xF0000009, HotkeyAction::Post, 0x800D},
    {0xF000000A, HotkeyAction::VolumeUp, 0},
    {0xF000000B, HotkeyAction::VolumeDown, 0},
    {0xF000000C, HotkeyAction::Post, 0x800B},
    {0xF000000D, HotkeyAction::Post, 0x800C},
    {0xF000000E, HotkeyAction::Post, 0x800E},
    {0xF000000F, HotkeyAction::Nothing, 0},
    {0xF0000010, HotkeyAction::Post, 0x800F},
};

// Called when an output goes from released to pressed, so holding a hotkey does not repeat it. A
// code without a row does nothing.
void RunHotkey(u32 code) {
    const auto it = std::find_if(std::begin(kHotkeys), std::end(kHotkeys), [&](const HotkeyRow& r) { return r.code == code; });
    if (it == std::end(kHotkeys)) {
        return;
    }
    switch (it->action) {
    case HotkeyAction::Post:
        PostUserEvent(it->event_type);
        break;
    case HotkeyAction::Reload:
        // Only noted here, since RunHotkey is reached from inside ApplyBindings, which does the
        // loading at its end.
        g_reload_pending = true;
        break;
    case HotkeyAction::VolumeUp:
    case HotkeyAction::VolumeDown:
        if (g_environment.change_volume) {
            g_environment.change_volume(it->action == HotkeyAction::VolumeUp ? 10 : -10);
        }
        break;
    case HotkeyAction::Nothing:
        break;
    }
}

// Moves a signed deflection to the pad's unsigned range: -128 gives 0, 0 gives 128, and both 127
// and 128 give 255.
u8 StickByte(s32 v) { return static_cast<u8>(std::clamp(v + 128, 0, 255)); }

bool SameInput(const InputEvent& e, const InputId& id) {
    return e.type == id.type && e.code == id.code && e.gamepad_id == id.gamepad_id;
}

bool IsToggled(const InputId& id) {
    return std::find(ToggledInputs.begin(), ToggledInputs.end(), id) != ToggledInputs.end();
}

void ToggleInput(const InputId& id) {
    if (id.type == InputType::Axis) {
        LOG_ERROR(Input, "Toggling analog inputs is not supported!");
        return;
    }
    const auto it = std::find(ToggledInputs.begin(), ToggledInputs.end(), id);
    if (it != ToggledInputs.end()) {
        ToggledInputs.erase(it);
        LOG_DEBUG(Input, "Removed {} from toggled keys", id.ToString());
    } else {
        ToggledInputs.push_back(id);
        LOG_DEBUG(Input, "Added {} to toggled keys", id.ToString());
    }
}

// Checks one binding against the pressed inputs and adds its effect to the output. Nothing reaches
// the controller yet, as several bindings may feed the same output.
void Evaluate(Binding& b) {
    BindingOutput& o = *b.output;
    const bool first_is_axis = b.inputs.First().type == InputType::Axis;
    // A key or button contributes the binding's fixed value; an axis contributes its current
    // position, filled in when its entry is found.
    s32 amount = first_is_axis ? 0 : b.value;
    // Touch zones and the dodge may share their inputs with other bindings.
    const bool shares_inputs = o.code == kTouchpadLeftCode || o.code == kDodgeCode;

    std::array<const InputId*, 3> needed{};
    std::size_t needed_count = 0;
    for (const InputId& id : b.inputs.Keys()) {
        // Toggled inputs need no lookup. A combination whose keys are all toggled has nothing left
        // to check and matches on every pass.
        if (!id.IsEmpty() && !IsToggled(id)) {
            needed[needed_count++] = &id;
        }
    }

    bool matched = false;
    if (needed_count == 0) {
        matched = true;
        LOG_DEBUG(Input, "No actual inputs to check, returning true");
    } else {
        std::array<PressedInput*, 3> found{};
        std::size_t found_count = 0;
        auto cursor = PressedInputs.begin();
        matched = true;
        for (std::size_t k = 0; k < needed_count; ++k) {
            // The cursor never moves back, so a combination matches only if its keys stand in
            // PressedInputs in the combination's own order.
            const auto x = std::find_if(cursor, PressedInputs.end(), [&](const PressedInput& p) {
                return SameInput(p.event, *needed[k]) && (shares_inputs || p.used == 0);
            });
            if (x == PressedInputs.end()) {
                matched = false;
                break;
            }
            if (!shares_inputs) {
                found[found_count++] = &*x;
            }
            if (x->event.type == InputType::Axis) {
                amount = x->event.axis_value;
            }
            cursor = std::next(x);
        }
        // Inputs are marked only after the whole combination was found, so a partial match leaves
        // them free for later bindings.
        if (matched) {
            for (std::size_t k = 0; k < found_count; ++k) {
                found[k]->used = 1;
            }
            if (!first_is_axis) {
                LOG_DEBUG(Input, "Input found: {}", b.inputs.ToString());
            }
        }
    }

    const bool was_matched = b.was_matched;
    b.was_matched = matched;
    if (o.code == kAxisOutputCode) {
        if (o.axis != -1 && matched) {
            // The low byte is read as signed, and contributions add up: keys bound to 127 and -127
            // on one axis cancel to 0 when both are held. The sum may pass 127; ApplyDeadzone
            // limits it later.
            o.value = static_cast<s16>(o.value + static_cast<s8>(static_cast<u8>(amount)));
            // Marks a value that came from a key or button, which jumps straight to its target
            // instead of travelling there.
            o.smoothing |= first_is_axis ? 0 : 1;
        }
    } else if (o.code == kKeyToggleCode) {
        // Toggles only when the match begins. Without the comparison, a held key would flip the
        // toggle on every pass.
        if (matched && !was_matched) {
            ToggleInput(b.toggled);
        }
    } else if (first_is_axis) {
        if (amount >= kAxisButtonThreshold) {
            LOG_DEBUG(Input, "Toggled a button from an axis");
        }
        // Only the positive direction presses: an amount of 70 does, -100 does not. An axis at
        // rest stays in the list and still matches, so the threshold is what keeps the button
        // released.
        o.state |= (matched && amount >= kAxisButtonThreshold) ? 1 : 0;
    } else {
        o.state |= matched ? 1 : 0;
    }
}

// Shapes an accumulated axis value and sends it on. Axes 0 to 3 are the sticks, centred on 128; 4
// and 5 are the triggers, which rest at 0.
void FinalizeAxis(BindingOutput& o, GameController& c, std::size_t set, bool smooth) {
    s16 v = o.value;
    // Deadzone lines name gamepads 1 to 4; the fifth controller (the remote port) takes the fourth's.
    const std::size_t pad = std::min(set, kDeadzoneGamepads - 1);
    if (o.axis <= 3) {
        const bool left = o.axis <= 1;
        ApplyDeadzone(v, AnalogDeadzones[left ? kLeftStickDeadzone : kRightStickDeadzone][pad]);
        // Half mode halves the deflection after the deadzone: a full 128 becomes 64 and is sent as
        // 192.
        const f32 factor = (left ? LeftHalfMode : RightHalfMode).load() ? 0.5f : 1.0f;
        c.SetAxis(static_cast<u32>(o.axis), StickByte(static_cast<s32>(factor * static_cast<f32>(v))), smooth);
        return;
    }
    const bool l2 = o.axis == 4;
    ApplyDeadzone(v, AnalogDeadzones[l2 ? kL2Deadzone : kR2Deadzone][pad]);
    // Rescales to a byte: 64 gives 128, 128 would give 257 and is held at 255, and negative values
    // become 0.
    c.SetAxis(static_cast<u32>(o.axis), std::clamp(255 * v / 127, 0, 255), smooth);
    // The trigger's digital button follows from the same value, so one binding drives both.
    c.SetButton(l2 ? PadButton::L2 : PadButton::R2, v >= kTriggerButtonThreshold);
}

} // namespace

void ConfigureBindings(BindingEnvironment environment) { g_environment = std::move(environment); }
const BindingEnvironment& GetBindingEnvironment() { return g_environment; }

std::string_view InputTypeName(InputType type) {
    switch (type) {
    case InputType::Axis:
        return "Axis";
    case InputType::KBM:
        return "KBM";
    case InputType::Controller:
        return "Controller";
    default:
        return "Unknown";
    }
}

std::string InputId::ToString() const {
    return fmt::format("({}. {}: {:x})", gamepad_id, InputTypeName(type), code);
}

// Orders by gamepad, then type, then code. InputCombo sorts its keys this way, so the same keys
// given in any order make the same combination.
bool operator<(const InputId& a, const InputId& b) {
    if (a.gamepad_id != b.gamepad_id) {
        return a.gamepad_id < b.gamepad_id;
    }
    if (a.type != b.type) {
        return static_cast<s32>(a.type) < static_cast<s32>(b.type);
    }
    return a.code < b.code;
}

InputCombo::InputCombo(InputId a, InputId b, InputId c) : keys_{a, b, c} {
    // Repeated keys are blanked: A, B, A keeps one A and one B. A second A would need a second
    // entry in PressedInputs, as Evaluate steps past each entry it finds.
    if (!keys_[0].IsEmpty() && keys_[1] == keys_[0]) {
        keys_[1] = {};
    }
    if (!keys_[0].IsEmpty() && keys_[2] == keys_[0]) {
        keys_[2] = {};
    }
    if (!keys_[1].IsEmpty() && keys_[2] == keys_[1]) {
        keys_[2] = {};
    }
    std::sort(keys_.begin(), keys_.end());
}

int InputCombo::KeyCount() const {
    return static_cast<int>(std::count_if(keys_.begin(), keys_.end(), [](const InputId& k) { return !k.IsEmpty(); }));
}

InputCombo InputCombo::ForGamepad(u8 id) const {
    InputCombo copy = *this;
    for (InputId& k : copy.keys_) {
        // Keyboard and mouse keys keep their id, because their events carry the same one whichever
        // controller the binding drives.
        if (k.type == InputType::Axis || k.type == InputType::Controller) {
            k.gamepad_id = id;
        }
    }
    return copy;
}

std::string InputCombo::ToString() const {
    switch (KeyCount()) {
    case 0:
        return "Empty";
    case 1:
        return fmt::format("({})", keys_[0].ToString());
    case 2:
        return fmt::format("({}, {})", keys_[0].ToString(), keys_[1].ToString());
    default:
        return fmt::format("({}, {}, {})", keys_[0].ToString(), keys_[1].ToString(), keys_[2].ToString());
    }
}

std::array<OutputSet, kOutputSetCount>& OutputSets() {
    // Built on first use. Bindings hold pointers into this array, so its elements must stay where
    // they are.
    static std::array<OutputSet, kOutputSetCount> sets = MakeOutputSets();
    return sets;
}

BindingOutput* FindOutput(std::size_t set, u32 code, s32 axis) {
    if (set >= kOutputSetCount) {
        return nullptr;
    }
    for (BindingOutput& o : OutputSets()[set]) {
        // The axis argument counts only for the axis code; for other codes it is ignored. The
        // result is null if the set has no such output.
        if (code == kAxisOutputCode ? (o.code == kAxisOutputCode && o.axis == axis) : (o.code == code && o.axis == -1)) {
            return &o;
        }
    }
    return nullptr;
}

// Stretches the travel between the two limits to 0 to 128 and keeps the sign. With limits 28 and
// 92, -60 becomes -(32 * 128 / 64) = -64, anything up to 28 becomes 0 and anything from 92 on
// becomes 128.
void ApplyDeadzone(s16& value, Deadzone deadzone) {
    const s32 m = std::abs(static_cast<s32>(value));
    // Equal limits would divide by zero below; they silence the axis entirely.
    if (m <= deadzone.min || deadzone.min == deadzone.max) {
        value = 0;
        return;
    }
    // Limits come from the binding file unchecked, so the arithmetic stays wide.
    const f64 span = static_cast<f32>(static_cast<s64>(deadzone.max) - deadzone.min);
    const f64 r = std::clamp(static_cast<f64>(static_cast<s64>(m) - deadzone.min) * 128.0 / span, 0.0, 128.0);
    const s16 scaled = static_cast<s16>(static_cast<s32>(r));
    value = value < 0 ? static_cast<s16>(-scaled) : scaled;
}

InputEvent InputEventFromSdlEvent(const SDL_Event& event) {
    auto gamepad_id = [](SDL_JoystickID instance) {
        const s32 slot = GameControllers::Instance().GetGamepadIndexFromJoystickId(Sdl::GamepadIdFromInstance(instance));
        // Slots count from 0 and gamepad ids from 1; keyboard and mouse events use id 1.
        return static_cast<u8>(slot + 1);
    };
    auto wheel_code = [](const SDL_MouseWheelEvent& w) -> u32 {
        // Vertical movement is tested first, so a diagonal scroll counts as vertical. No movement
        // gives the unmapped code, which UpdatePressedInputs drops.
        if (w.preciseY > 0.0f) {
            return 0x406;
        }
        if (w.preciseY < 0.0f) {
            return 0x407;
        }
        if (w.preciseX > 0.0f) {
            return 0x40A;
        }
        if (w.preciseX < 0.0f) {
            return 0x408;
        }
        return kUnmappedCode;
    };
    switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        return {InputType::KBM, static_cast<u32>(event.key.keysym.sym), 1, static_cast<u8>(event.key.state == SDL_PRESSED), 0};
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        return {InputType::KBM, event.button.button, 1, static_cast<u8>(event.button.state == SDL_PRESSED), 0};
    case SDL_MOUSEWHEEL:
        return {InputType::KBM, wheel_code(event.wheel), 1, 1, 0};
    // SDL reports no end of a wheel turn, so this event plays the release. It must carry the same
    // wheel data as the turn, or it would name another code and leave the first one pressed.
    case kWheelReleaseEvent:
        return {InputType::KBM, wheel_code(event.wheel), 1, 0, 0};
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        return {InputType::Controller, event.cbutton.button, gamepad_id(event.cbutton.which),
                static_cast<u8>(event.cbutton.state == SDL_PRESSED), 0};
    case SDL_CONTROLLERAXISMOTION:
        // Brings the 16-bit position down to a signed byte: -32768 gives -128, 32767 gives 127,
        // and positions within 255 of the centre give 0.
        return {InputType::Axis, event.caxis.axis, gamepad_id(event.caxis.which), 1,
                static_cast<s8>(event.caxis.value / 256)};
    default:
        return {};
    }
}

// Returns true only if the list changed, which tells the caller whether the bindings need another
// pass.
bool UpdatePressedInputs(const InputEvent& e) {
    if (e.code == kUnmappedCode) {
        return false;
    }
    auto same = [&](const InputEvent& x) { return x.type == e.type && x.code == e.code && x.gamepad_id == e.gamepad_id; };
    if (e.type != InputType::Axis) {
        if (e.active) {
            const auto x = std::find_if(PressedInputs.begin(), PressedInputs.end(), [&](const PressedInput& p) {
                const s32 pt = static_cast<s32>(p.event.type), et = static_cast<s32>(e.type);
                return pt > et || (pt == et && p.event.code >= e.code);
            });
            // Held keys send repeated key-down events; they find their entry already present and
            // change nothing.
            if (x != PressedInputs.end() && same(x->event)) {
                LOG_DEBUG(Input, "No change was made!");
                return false;
            }
            PressedInputs.insert(x, {e, 0});
            return true;
        }
        const auto x = std::find_if(PressedInputs.begin(), PressedInputs.end(), [&](const PressedInput& p) { return same(p.event); });
        if (x == PressedInputs.end()) {
            LOG_DEBUG(Input, "No change was made!");
            return false;
        }
        PressedInputs.erase(x);
        return true;
    }
    // Axes sort before every other type of the same gamepad.
    auto rank = [](InputType t) { return t == InputType::Axis ? -1 : static_cast<s32>(t); };
    const auto x = std::find_if(PressedInputs.begin(), PressedInputs.end(), [&](const PressedInput& p) {
        if (p.event.gamepad_id != e.gamepad_id) {
            return p.event.gamepad_id > e.gamepad_id;
        }
        if (rank(p.event.type) != rank(e.type)) {
            return rank(p.event.type) > rank(e.type);
        }
        return p.event.code >= e.code;
    });
    if (x != PressedInputs.end() && same(x->event)) {
        // Differences of one step are ignored as jitter. The comparison is with the stored value,
        // so slow movement still gets through: from 40, a 41 is dropped and a 42 is taken.
        if (std::abs(static_cast<s32>(x->event.axis_value) - e.axis_value) >= 2) {
            x->event.axis_value = e.axis_value;
            return true;
        }
        return false;
    }
    PressedInputs.insert(x, {e, 0});
    LOG_DEBUG(Input, "Added axis {} to the input list", e.code);
    return true;
}

// Recomputes all outputs from the current inputs. For each controller it clears the scratch
// values, evaluates the bindings and only then finalizes, so that sums are complete before
// anything is sent.
void ApplyBindings() {
    // Read once, so a mode change midway cannot treat two controllers differently.
    const bool touchpad_mouse = MouseMode.load() == kMouseToTouchpad;
    // Sets past the controller set name gamepad ids no event carries: they never match and their
    // outputs never change, so they are not walked.
    for (std::size_t s = 0; s < kControllerCount; ++s) {
        for (PressedInput& p : PressedInputs) {
            // Each set starts with all inputs free, so one key can drive several controllers.
            p.used = 0;
        }
        OutputSet& set = OutputSets()[s];
        for (BindingOutput& o : set) {
            // Only this pass's results are cleared; the previous state and value stay for
            // FinalizeUpdate to compare with.
            o.state = 0;
            o.smoothing = 0;
            o.value = 0;
        }
        if (touchpad_mouse) {
            // The left and right mouse buttons drive the emulated touchpad.
            for (PressedInput& p : PressedInputs) {
                if (p.event.code == 1 || p.event.code == 3) {
                    p.used = 1;
                }
            }
        }
        for (Binding& b : BindingList) {
            if (b.output->set_index == s) {
                Evaluate(b);
            }
        }
        for (BindingOutput& o : set) {
            o.FinalizeUpdate(static_cast<u8>(s));
        }
    }
    if (g_reload_pending) {
        // Cleared before the load, so a file that fails to load is not tried again on every later
        // pass.
        g_reload_pending = false;
        try {
            LoadBindings(g_environment.game_serial);
        } catch (const std::exception& e) {
            LOG_ERROR(Input, "Reloading the bindings failed: {}", e.what());
        }
    }
}

void BindingOutput::FinalizeUpdate(u8 controller_index) {
    // Unchanged outputs stop here, so the controller sees changes only and a held hotkey fires
    // once.
    if (state == old_state && value == last_value) {
        return;
    }
    old_state = state;
    last_value = value;
    // The previous mark covers the release: when a key lets go of a stick, this pass has no key
    // input, yet the return to the centre should still be smoothed.
    const bool smooth = smoothing || previous_smoothing;
    previous_smoothing = smoothing;
    // Sets beyond the controller set are never driven: no event carries their gamepad ids.
    if (controller_index >= kControllerCount) {
        return;
    }
    GameController& c = *GameControllers::Instance()[controller_index];
    const bool pressed = state != 0;
    switch (code) {
    case kTouchpadLeftCode:
    case kTouchpadCentreCode:
    case kTouchpadRightCode:
        // Codes 27, 28 and 29 touch at a quarter, half and three quarters of the width, halfway
        // down.
        c.SetTouchpadState(0, pressed, 0.25f * static_cast<f32>(code - kTouchpadLeftCode + 1), 0.5f, true);
        c.SetButton(PadButton::TouchPad, pressed);
        return;
    case kLeftHalfModeCode:
        LeftHalfMode = pressed;
        return;
    case kRightHalfModeCode:
        RightHalfMode = pressed;
        return;
    case kKeyToggleCode:
        // Evaluate has already switched the toggle; there is nothing to send to the controller.
        return;
    case kGyroRollModeCode:
        GyroRollMode = pressed;
        return;
    case kDodgeCode: {
        // The dodge fields are read and changed together with the state push, so all of it happens
        // under the controller's lock.
        std::scoped_lock lock{c.mutex};
        if (c.dodge_enabled && state != c.dodge_held) {
            const u64 now = Now();
            c.dodge_held = state;
            // Only the press sets the end of the window. A release leaves it alone, so even a
            // short tap gets its full length.
            if (pressed) {
                c.dodge_until = now + kDodgeWindowUs;
            }
            c.PushState(now);
        }
        return;
    }
    case kAxisOutputCode:
        if (axis != -1) {
            FinalizeAxis(*this, c, controller_index, smooth);
        }
        return;
    default:
        // Releasing a hotkey also ends here; otherwise its code would go on to be treated as a pad
        // button.
        if (code >= 0xF0000001 && code <= 0xF0000010) {
            if (pressed) {
                RunHotkey(code);
            }
            return;
        }
        c.SetButton(OutputButtonBit(code), pressed);
    }
}

void ResetBindingsForTest() {
    BindingList.clear();
    PressedInputs.clear();
    ToggledInputs.clear();
    // Assigned in place, so the outputs keep their addresses; the bindings that pointed at them
    // were cleared above.
    OutputSets() = MakeOutputSets();
    for (auto& target : AnalogDeadzones) {
        target.fill(Deadzone{});
    }
    MouseToJoystickStick = 0;
    MouseParams.deadzone_offset = 0.5f;
    MouseParams.speed = 1.0f;
    MouseParams.speed_offset = 0.125f;
    LeftHalfMode = false;
    RightHalfMode = false;
    GyroRollMode = false;
    MouseMode = kMouseOff;
    g_reload_pending = false;
    ResetLoadStateForTest();
}

} // namespace Input
