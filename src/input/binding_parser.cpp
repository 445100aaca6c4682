/*
 * Turns one line of a binding file into records in the binding list or into a changed input
 * option. ParseBindingLine strips the line, splits it at the first equals sign, takes a ":N"
 * gamepad suffix off both halves and picks a parser by the output name. The halves are views into
 * the context's line, so that string must not change until the chosen parser returns. Option
 * parsers check the whole line before they store anything, so a refused line leaves the earlier
 * values in place.
 */
#include <algorithm>
#include <charconv>
#include <utility>
#include <limits>

#include "input/bindings.h"
#include "input/controller.h"
#include "input/input_names.h"
#include "orbis/common/log.h"

namespace Input {

namespace {

// Also what a suffix with the low byte 0xFF gives, so ":255" and ":-1" mean the same as no suffix.
constexpr s32 kNoGamepadId = -1;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A name of any input table, in the order the tables are tried.
std::optional<InputId> FindInputName(std::string_view name) {
    // The first table that knows the name decides the type. The id starts on gamepad 1;
    // ParseBinding changes it when it copies a binding to other gamepads.
    if (auto key = FindKeyName(name)) {
        return InputId{InputType::KBM, *key, 1};
    }
    if (auto axis = FindAxisName(name)) {
        return InputId{InputType::Axis, static_cast<u32>(axis->axis), 1};
    }
    if (auto button = FindGamepadButtonName(name)) {
        return InputId{InputType::Controller, *button, 1};
    }
    // A special output can also serve as an input; it gets the same type as a gamepad button and
    // differs from one only by its code.
    if (auto special = FindSpecialOutputName(name)) {
        return InputId{InputType::Controller, *special, 1};
    }
    return std::nullopt;
}

// The text up to the separator `at`, and whether one was there; the rest is left in `text`.
std::optional<std::string_view> TakeField(std::string_view& text, char separator) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view field = text.substr(0, at);
    text.remove_prefix(at + 1);
    return field;
}

// Splits "a,b,...,rest" into `count` fields, the last taking the rest. False when a field would
// start at the end of the text.
template <std::size_t N>
bool SplitFields(std::string_view text, std::array<std::string_view, N>& fields) {
    // With three fields, "a,b," fails because nothing follows the second comma, while "a,b,c,d"
    // passes with "c,d" as the last field. An empty middle field passes too and is left to the
    // caller's number check.
    for (std::size_t k = 0; k + 1 < N; ++k) {
        auto field = TakeField(text, ',');
        if (!field || text.empty()) {
            return false;
        }
        fields[k] = *field;
    }
    fields[N - 1] = text;
    return true;
}

// A decimal floating-point number at the front of `text`: sign, digits with an optional fraction,
// an optional exponent.
std::optional<f32> TakeFloat(std::string_view& text) {
    // The sign is read by hand because std::from_chars accepts no leading plus.
    std::size_t n = 0;
    bool negative = false;
    if (n < text.size() && (text[n] == '+' || text[n] == '-')) {
        negative = text[n] == '-';
        ++n;
    }
    const std::size_t start = n;
    std::size_t digits = 0;
    auto is_digit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    while (is_digit(n)) {
        ++n, ++digits;
    }
    if (n < text.size() && text[n] == '.') {
        ++n;
        while (is_digit(n)) {
            ++n, ++digits;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    // An exponent counts only when a digit follows: "2e3" is taken whole, while "2e" gives 2 and
    // leaves "e" in the text.
    if (n < text.size() && (text[n] == 'e' || text[n] == 'E')) {
        std::size_t e = n + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-')) {
            ++e;
        }
        if (is_digit(e)) {
            while (is_digit(e)) {
                ++e;
            }
            n = e;
        }
    }
    f32 value = 0.0f;
    const auto [end, error] = std::from_chars(text.data() + start, text.data() + n, value, std::chars_format::general);
    // A number outside the range of f32, such as 1e99, ends here, and the text is then still
    // uncut.
    if (error != std::errc{} || end != text.data() + n) {
        return std::nullopt;
    }
    text.remove_prefix(n);
    return negative ? -value : value;
}

// Strips ":N" from `text`; the number, absent when there was no suffix, -2 when it was no number.
constexpr s32 kBadSuffix = std::numeric_limits<s32>::min();
std::optional<s32> TakeGamepadSuffix(std::string_view& text, s32 line_number, const std::string& line) {
    const auto at = text.find(':');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    // Read before the next line cuts the suffix off the view. The cut happens for a bad number as
    // well, so the caller goes on with the bare name as if no suffix had been written.
    const auto number = ParseInt(text.substr(at + 1));
    text = text.substr(0, at);
    if (!number) {
        LOG_WARNING(Input, "Invalid gamepad ID value at line {}: \"{}\"", line_number, line);
        return kBadSuffix;
    }
    return number;
}

void InvalidFormat(const BindingLoadContext& c) {
    LOG_WARNING(Input, "Invalid format at line: {}, data: \"{}\", skipping line.", c.line_number, c.line);
}

// Takes the full number of records a line will add, so a binding for nine sets goes in whole or
// not at all: with 4090 held, 9 more are refused but 1 still fits.
bool RoomFor(std::size_t count, const BindingLoadContext& c) {
    if (BindingList.size() + count <= kMaxBindings) {
        return true;
    }
    LOG_WARNING(Input, "Too many bindings at line {}, skipping line.", c.line_number);
    return false;
}

void ParseKeyToggle(BindingLoadContext& c, std::string_view input) {
    if (input.find(',') == std::string_view::npos) {
        InvalidFormat(c);
        return;
    }
    // Used here to check the names: an unknown one empties the combination and a repeated one is
    // dropped, so both end in a count other than 2.
    const InputCombo combo = TokenizeInputs(input);
    if (combo.KeyCount() != 2) {
        LOG_WARNING(Input,
                    "Syntax error: Please provide exactly 2 keys: first is the toggler, the second is the key to "
                    "toggle: {}",
                    c.line);
        return;
    }
    // The combo is sorted; the roles follow the order the names were written in.
    std::string_view rest = input;
    std::optional<InputId> toggler, target;
    // Three pieces may be needed: "a,a,b" counts as two keys, and its second piece is passed over
    // as equal to the toggler.
    for (std::size_t k = 0; k < 3 && !target; ++k) {
        const auto piece = TakeField(rest, ',');
        // The last piece has no comma after it, so TakeField leaves it alone and the exchange
        // takes it and empties the rest.
        const auto id = FindInputName(piece ? *piece : std::exchange(rest, {}));
        if (!toggler) {
            toggler = id;
        } else if (id && *id != *toggler) {
            target = id;
        }
    }
    if (!toggler || !target) {
        return;
    }
    if (!RoomFor(1, c)) {
        return;
    }
    // The toggler alone is the combination that fires; the key it switches travels in the record's
    // last field.
    BindingList.push_back({InputCombo{*toggler}, FindOutput(0, kKeyToggleCode, -1), 0, *target});
}

// The gamepad an option line applies to: the output's id, 1 without one; none outside 1..limit.
std::optional<std::size_t> OptionGamepad(const BindingLoadContext& c, s32 id, s32 limit) {
    // An explicit 0 is refused here, whereas ParseBinding takes it as the first output set.
    const s32 g = id == kNoGamepadId ? 1 : id;
    if (g < 1 || g > limit) {
        LOG_WARNING(Input, "Invalid gamepad ID value at line {}: \"{}\"", c.line_number, c.line);
        return std::nullopt;
    }
    return static_cast<std::size_t>(g);
}

void ParseDeadzone(BindingLoadContext& c, std::string_view input, s32 gamepad_id) {
    std::array<std::string_view, 3> f;
    if (!SplitFields(input, f)) {
        LOG_WARNING(Input, "Malformed deadzone config at line {}: \"{}\"", c.line_number, c.line);
        return;
    }
    const auto min = ParseInt(f[1]), max = ParseInt(f[2]);
    if (!min || !max) {
        LOG_WARNING(Input, "Invalid deadzone values at line {}: \"{}\"", c.line_number, c.line);
        return;
    }
    static constexpr std::pair<std::string_view, DeadzoneTarget> kTargets[] = {
        {"leftjoystick", kLeftStickDeadzone}, {"rightjoystick", kRightStickDeadzone}, {"l2", kL2Deadzone}, {"r2", kR2Deadzone}};
    // The name must match exactly, in lower case.
    const auto target = std::find_if(std::begin(kTargets), std::end(kTargets), [&](const auto& t) { return t.first == f[0]; });
    if (target == std::end(kTargets)) {
        LOG_WARNING(Input, "Invalid axis name at line {}: \"{}\", skipping line.", c.line_number, c.line);
        return;
    }
    const auto g = OptionGamepad(c, gamepad_id, static_cast<s32>(kDeadzoneGamepads));
    if (!g) {
        return;
    }
    // Ids count from 1 and the array from 0: "analog_deadzone:2=l2,10,100" stores {10, 100} in the
    // L2 row at index 1.
    AnalogDeadzones[target->second][*g - 1] = {*min, *max};
    LOG_DEBUG(Input, "Parsed deadzone: {} {} {}", f[0], f[1], f[2]);
}

void ParseMouseParams(BindingLoadContext& c, std::string_view input) {
    std::string_view rest = input;
    std::array<f32, 3> v{};
    for (std::size_t k = 0; k < 3; ++k) {
        const auto value = TakeFloat(rest);
        // The first two numbers need something after them, since the step below removes one
        // separator character before the next number is read.
        if (!value || (k < 2 && rest.empty())) {
            LOG_WARNING(Input, "Failed to parse mouse movement parameters from line: {}", c.line);
            return;
        }
        v[k] = *value;
        if (k < 2) {
            rest.remove_prefix(1);
        }
    }
    c.deadzone_offset = v[0];
    c.speed = v[1];
    c.speed_offset = v[2];
    // These atomics are what the timer thread reads. They are stored one by one, so a reader may
    // briefly see a mix of old and new parameters.
    MouseParams.deadzone_offset = v[0];
    MouseParams.speed = v[1];
    MouseParams.speed_offset = v[2];
}

void ParseColour(BindingLoadContext& c, std::string_view input, s32 gamepad_id) {
    std::array<std::string_view, 4> f;
    if (!SplitFields(input, f)) {
        LOG_WARNING(Input, "Malformed controller color config at line {}: \"{}\"", c.line_number, c.line);
        return;
    }
    const auto r = ParseInt(f[1]), g = ParseInt(f[2]), b = ParseInt(f[3]);
    if (!r || !g || !b) {
        LOG_WARNING(Input, "Invalid RGB values at line {}: \"{}\", skipping line.", c.line_number, c.line);
        return;
    }
    // Checked against the number of controllers, not against the four gamepads that have
    // deadzones.
    const auto pad = OptionGamepad(c, gamepad_id, static_cast<s32>(kControllerCount));
    if (!pad) {
        return;
    }
    const bool on = f[0] == "true";
    if (on) {
        SetControllerColorOverride(static_cast<u8>(*pad - 1), static_cast<u8>(*r), static_cast<u8>(*g), static_cast<u8>(*b));
    }
    LOG_DEBUG(Input, "Parsed color settings: {} {} - {} {} {}", on ? "override" : "no override", *pad, *r, *g, *b);
}

void ParseBinding(BindingLoadContext& c, std::string_view output, std::string_view input, s32 gamepad_id,
                  bool pad_specific) {
    // A valid way to leave an output without a binding, so it adds no record and gives no warning.
    if (input == "unmapped") {
        return;
    }
    const InputCombo combo = TokenizeInputs(input);
    if (combo.IsEmpty()) {
        InvalidFormat(c);
        return;
    }
    // These defaults describe an axis output. A button or special name replaces the code and keeps
    // axis -1, which is the pair FindOutput looks up for a button.
    u32 code = kAxisOutputCode;
    s32 axis = -1;
    s32 value = 0;
    // Code 5 is not accepted from the button table; such a name falls through to the special and
    // axis tables and is refused if neither has it.
    if (auto button = FindGamepadButtonName(output); button && *button != 5) {
        code = *button;
    } else if (auto special = FindSpecialOutputName(output)) {
        code = *special;
    } else if (auto axis_name = FindAxisName(output)) {
        axis = axis_name->axis;
        const bool all_axes = std::all_of(combo.Keys().begin(), combo.Keys().end(),
                                          [](const InputId& k) { return k.type == InputType::Axis; });
        value = all_axes ? 0 : axis_name->value;
    } else {
        InvalidFormat(c);
        return;
    }
    // Ids from 1 to 4 pick sets 0 to 3, anything higher also picks set 3, and no id or one below 1
    // picks set 0. Sets 4 to 8 are reached only by the copies made below.
    const std::size_t set = gamepad_id <= 0 ? 0 : static_cast<std::size_t>(std::min(gamepad_id, 4) - 1);
    BindingOutput* target = FindOutput(set, code, axis);
    // The load follows each record's output pointer without a check when it sorts, so a missing
    // output must stop the line here.
    if (!target) {
        InvalidFormat(c);
        return;
    }
    const bool has_gamepad_input = std::any_of(combo.Keys().begin(), combo.Keys().end(), [](const InputId& k) {
        return k.type == InputType::Axis || k.type == InputType::Controller;
    });
    // With no gamepad named on either side, a binding that uses gamepad input is copied to all
    // nine sets, the copy in set j listening to gamepad j + 1. Keyboard and mouse inputs belong to
    // no gamepad, so a binding made only of them stays one record.
    if (!pad_specific && gamepad_id == kNoGamepadId && has_gamepad_input) {
        if (!RoomFor(kOutputSetCount, c)) {
            return;
        }
        for (std::size_t j = 0; j < kOutputSetCount; ++j) {
            BindingList.push_back({combo.ForGamepad(static_cast<u8>(j + 1)), FindOutput(j, code, axis), value, {}});
        }
    } else {
        if (!RoomFor(1, c)) {
            return;
        }
        BindingList.push_back({combo, target, value, {}});
    }
    LOG_DEBUG(Input, "Succesfully parsed line {}", c.line_number);
}

} // namespace

std::optional<s32> ParseInt(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && IsSpace(text[n])) {
        ++n;
    }
    bool negative = false;
    if (n < text.size() && (text[n] == '+' || text[n] == '-')) {
        negative = text[n] == '-';
        ++n;
    }
    s64 value = 0;
    std::size_t digits = 0;
    for (; n < text.size() && text[n] >= '0' && text[n] <= '9'; ++n, ++digits) {
        value = value * 10 + (text[n] - '0');
        // Leaving as soon as the value passes 2147483648 keeps the s64 from overflowing on a long
        // run of digits. That one value is let through because it is valid after a minus sign;
        // without one, the check after the loop refuses it.
        if (value > static_cast<s64>(std::numeric_limits<s32>::max()) + 1) {
            return std::nullopt;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > std::numeric_limits<s32>::max() || value < std::numeric_limits<s32>::min()) {
        return std::nullopt;
    }
    return static_cast<s32>(value);
}

InputCombo TokenizeInputs(std::string_view text) {
    std::array<InputId, 3> slots{};
    std::size_t filled = 0;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        const auto id = FindInputName(piece);
        if (!id) {
            LOG_DEBUG(Input, "Invalid token found: {}", piece);
            return {};
        }
        // Only the first three names are kept, but later ones are still looked up, so an unknown
        // fourth name empties the whole combination.
        if (filled < slots.size()) {
            slots[filled++] = *id;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
        if (text.empty()) {
            // A final comma leaves an empty last piece, which names nothing.
            LOG_DEBUG(Input, "Invalid token found: {}", text);
            return {};
        }
    }
    InputCombo combo{slots[0], slots[1], slots[2]};
    LOG_DEBUG(Input, "Parsed line: {}", combo.ToString());
    return combo;
}

void SetControllerColorOverride(u8 controller_index, u8 red, u8 green, u8 blue) {
    // The index counts from 0, unlike the ids in the files.
    if (controller_index >= kControllerCount) {
        return;
    }
    GameControllers::Instance()[controller_index]->SetColourOverride({red, green, blue});
}

void ParseBindingLine(BindingLoadContext& c) {
    // Counted before anything else, so blank and comment lines keep the number in step with the
    // file.
    ++c.line_number;
    std::string& line = c.line;
    // Whitespace goes from inside names as well, so "l 2 = a , b" reads as "l2=a,b" and the
    // parsers can compare names exactly.
    line.erase(std::remove_if(line.begin(), line.end(), IsSpace), line.end());
    if (const auto hash = line.find('#'); hash != std::string::npos) {
        line.resize(hash);
    }
    if (line.empty()) {
        return;
    }
    // A second equals sign stays in the input half.
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
        InvalidFormat(c);
        return;
    }
    std::string_view output = std::string_view{line}.substr(0, equals);
    std::string_view input = std::string_view{line}.substr(equals + 1);

    bool pad_specific = false;
    // Only whether the input half names a gamepad is kept. The suffix must come off in any case,
    // or the last input name would not be found.
    if (const auto n = TakeGamepadSuffix(input, c.line_number, line); n && *n != kBadSuffix) {
        pad_specific = (*n & 0xFF) != 0xFF;
    }
    s32 gamepad_id = kNoGamepadId;
    if (const auto n = TakeGamepadSuffix(output, c.line_number, line); n && *n != kBadSuffix) {
        // The low byte is read as signed: 2 stays 2, 255 becomes -1 for no gamepad, and 200
        // becomes -56, which the option parsers refuse.
        gamepad_id = static_cast<s8>(static_cast<u8>(*n & 0xFF));
    }

    if (output == "key_toggle") {
        ParseKeyToggle(c, input);
    } else if (output == "analog_deadzone") {
        ParseDeadzone(c, input, gamepad_id);
    } else if (output == "mouse_to_joystick") {
        if (input == "left" || input == "right") {
            MouseToJoystickStick = input == "left" ? 1 : 2;
        } else {
            // An unknown word does not keep the earlier choice; it turns the emulation off.
            MouseToJoystickStick = 0;
            LOG_WARNING(Input, "Invalid argument for mouse-to-joystick binding");
        }
    } else if (output == "single_button_dodge") {
        if (input == "true" || input == "false") {
            // The last valid line wins, so the game's file overrides the global one.
            c.single_button_dodge = input == "true";
        } else {
            LOG_WARNING(Input, "Invalid single_button_dodge value: {}", input);
        }
    } else if (output == "mouse_movement_params") {
        ParseMouseParams(c, input);
    } else if (output == "override_controller_color") {
        ParseColour(c, input, gamepad_id);
    } else {
        ParseBinding(c, output, input, gamepad_id, pad_specific);
    }
}

} // namespace Input
