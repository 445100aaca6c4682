#pragma once
// Bindings: host inputs (keys, mouse buttons, the wheel, gamepad buttons and axes) held in
// combinations of up to three drive pad outputs (buttons, sticks, triggers, special switches and
// hotkeys). The parser turns binding-file lines into these records, the load fills the list, and
// the evaluation walks it after every input change. All of it runs on the main thread, except the
// switches and mouse parameters that the mouse emulation reads on SDL's timer thread.
#include <array>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

union SDL_Event;

namespace Input {

// What bindings take from start-up: the settings folder that holds "input_config", the
// common-input-file switch, the running game's serial and the volume the hotkeys change.
struct BindingEnvironment {
    std::filesystem::path settings_folder;
    bool common_input_file = true;
    std::string game_serial;
    // Moves the audio volume by `delta` percent within 0..500; null leaves the volume alone.
    void (*change_volume)(s32 delta) = nullptr;
};
void ConfigureBindings(BindingEnvironment environment);
const BindingEnvironment& GetBindingEnvironment();

enum class InputType : s32 { Axis = 0, KBM = 1, Controller = 2, Unknown = 3 };
std::string_view InputTypeName(InputType type);

constexpr u32 kNoInputCode = 0xFFFFFFFF;

struct InputId {
    InputType type = InputType::Unknown;
    u32 code = kNoInputCode;
    u8 gamepad_id = 1;

    bool IsEmpty() const { return type == InputType::Unknown && code == kNoInputCode && gamepad_id == 1; }
    // "(gamepad. Type: code-in-hex)"
    std::string ToString() const;
    friend bool operator==(const InputId&, const InputId&) = default;
};
// By gamepad id, then type, then code.
bool operator<(const InputId& a, const InputId& b);

// Up to three inputs, duplicates dropped and sorted, so one combination has one spelling.
class InputCombo {
public:
    InputCombo() = default;
    InputCombo(InputId a, InputId b = {}, InputId c = {});

    const std::array<InputId, 3>& Keys() const { return keys_; }
    const InputId& First() const { return keys_[0]; }
    int KeyCount() const;
    bool IsEmpty() const { return KeyCount() == 0; }
    std::string ToString() const;
    // The same combination on gamepad `id`: its gamepad inputs take the id, in place, so the
    // order stays that of the combination read from the file.
    InputCombo ForGamepad(u8 id) const;

private:
    std::array<InputId, 3> keys_{};
};

// One pad output a binding drives, in one of the nine output sets.
struct BindingOutput {
    u32 code = kNoInputCode; // gamepad button, special code, hotkey, or 0xFFFFFFFF for an axis
    s32 axis = -1;
    u8 set_index = 0;
    s16 last_value = 0;
    s16 value = 0;
    u8 old_state = 0;
    u8 state = 0;
    u8 smoothing = 0;
    u8 previous_smoothing = 0;

    // Turns a change since the last finalisation into controller calls, switches or hotkeys.
    void FinalizeUpdate(u8 controller_index);
};

constexpr std::size_t kOutputSetCount = 9;
constexpr std::size_t kOutputsPerSet = 44;
using OutputSet = std::array<BindingOutput, kOutputsPerSet>;
std::array<OutputSet, kOutputSetCount>& OutputSets();
// The record of set `set` with this button code (axis -1) or axis (code 0xFFFFFFFF); null if none.
BindingOutput* FindOutput(std::size_t set, u32 code, s32 axis);

struct Binding {
    InputCombo inputs;
    BindingOutput* output = nullptr;
    s32 value = 0; // what a key adds to an axis output
    InputId toggled{};
    // Whether the combination matched at the last evaluation: a key toggle flips only when its
    // keys go from released to held, not on every evaluation while they stay held.
    bool was_matched = false;
};
// Evaluated in order; rebuilt by every load.
extern std::vector<Binding> BindingList;
// A file holds at most this many bindings' worth of lines; the rest are refused with a warning.
constexpr std::size_t kMaxBindings = 4096;

struct Deadzone {
    s32 min = 1;
    s32 max = 127;
};
enum DeadzoneTarget : std::size_t { kLeftStickDeadzone, kRightStickDeadzone, kL2Deadzone, kR2Deadzone };
constexpr std::size_t kDeadzoneGamepads = 4;
// [target][gamepad id - 1]
extern std::array<std::array<Deadzone, kDeadzoneGamepads>, 4> AnalogDeadzones;
void ApplyDeadzone(s16& value, Deadzone deadzone);

// Mouse emulation settings, read on SDL's timer thread.
extern std::atomic<s32> MouseToJoystickStick; // 0 none, 1 left, 2 right
struct MouseMovementParams {
    std::atomic<f32> deadzone_offset{0.5f};
    std::atomic<f32> speed{1.0f};
    std::atomic<f32> speed_offset{0.125f};
};
extern MouseMovementParams MouseParams;
extern std::atomic<bool> LeftHalfMode;
extern std::atomic<bool> RightHalfMode;
extern std::atomic<bool> GyroRollMode;

// One host input as the evaluation sees it.
struct InputEvent {
    InputType type = InputType::Unknown;
    u32 code = kNoInputCode;
    u8 gamepad_id = 1;
    u8 active = 0;
    s8 axis_value = 0;
};
struct PressedInput {
    InputEvent event;
    u8 used = 0;
};
extern std::vector<PressedInput> PressedInputs;
extern std::vector<InputId> ToggledInputs;

InputEvent InputEventFromSdlEvent(const SDL_Event& event);
// True when the set of active inputs changed.
bool UpdatePressedInputs(const InputEvent& event);
// Evaluates every binding against the active inputs and finalises every output.
void ApplyBindings();

// What one load carries from line to line.
struct BindingLoadContext {
    s32& line_number;
    std::string& line;
    bool& single_button_dodge;
    f32& deadzone_offset;
    f32& speed;
    f32& speed_offset;
};
void ParseBindingLine(BindingLoadContext& context);
// The combination of up to three comma-separated input names; empty when a name is unknown.
InputCombo TokenizeInputs(std::string_view text);
// A leading decimal number (after whitespace, with an optional sign), the rest ignored.
std::optional<s32> ParseInt(std::string_view text);
void SetControllerColorOverride(u8 controller_index, u8 red, u8 green, u8 blue);

// Increased at the start of every load, so readers notice that bindings may have changed.
extern std::atomic<u32> BindingsGeneration;
// Reads the global file, then the game's, into the binding list and the input options. Throws
// std::filesystem::filesystem_error when the binding folder or files cannot be made.
void LoadBindings(std::string_view game_serial);
// The single-button dodge switch of the last load.
bool SingleButtonDodgeLoaded();

// Back to a new process's binding state (tests); the second forgets the dodge switch last applied.
void ResetBindingsForTest();
void ResetLoadStateForTest();

} // namespace Input
