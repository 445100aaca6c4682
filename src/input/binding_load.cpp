/*
 * Rebuilds the binding list and the input options from the global file and then the game's. Both
 * files are parsed with one context, so an option in the second replaces the first's value while
 * the bindings of both add up. The dodge switch is settled only after the last line, so dropping
 * its bindings and telling the controllers wait until then, and the sort runs over what is left.
 */
#include <algorithm>

#include "input/binding_files.h"
#include "input/bindings.h"
#include "input/controller.h"
#include "input/input_names.h"
#include "orbis/common/log.h"

namespace Input {

std::atomic<u32> BindingsGeneration{0};

namespace {

// The single-button dodge switch last handed to the controllers.
bool g_applied_dodge = false;

// A file that cannot be read adds nothing and leaves the context's options alone. The line count
// restarts here, so warnings give positions within one file.
void ParseFile(const std::filesystem::path& path, BindingLoadContext& context) {
    context.line_number = 0;
    const auto lines = ReadBindingFileLines(path);
    if (!lines) {
        return;
    }
    for (const std::string& line : *lines) {
        context.line = line;
        ParseBindingLine(context);
    }
}

// Axes 4 and 5, the triggers, are not sticks here and sort among the buttons.
bool IsStickAxis(const Binding& b) { return b.output->code == kAxisOutputCode && b.output->axis >= 0 && b.output->axis <= 3; }

} // namespace

void LoadBindings(std::string_view game_serial) {
    ++BindingsGeneration;
    const BindingEnvironment& env = GetBindingEnvironment();
    const std::string_view name = env.common_input_file ? std::string_view{"default"} : game_serial;
    const std::filesystem::path game_file = GetInputConfigFile(name);
    const std::filesystem::path global_file = GetInputConfigFile("global");

    BindingList.clear();
    s32 line_number = 0;
    std::string line;
    bool dodge = false;
    f32 deadzone_offset = 0.5f, speed = 1.0f, speed_offset = 0.125f;
    BindingLoadContext context{line_number, line, dodge, deadzone_offset, speed, speed_offset};
    for (auto& target : AnalogDeadzones) {
        target.fill(Deadzone{});
    }

    ParseFile(global_file, context);
    ParseFile(game_file, context);

    if (!dodge) {
        std::erase_if(BindingList, [](const Binding& b) { return b.output->code == kDodgeCode; });
    }
    // Each load starts from false, so dropping the line from the files also switches the dodge
    // off; an unchanged value leaves the controllers' queued states untouched.
    if (dodge != g_applied_dodge) {
        GameControllers& set = GameControllers::Instance();
        for (std::size_t slot = 0; slot < 4; ++slot) {
            set[slot]->SetDodgeEnabled(dodge);
        }
        g_applied_dodge = dodge;
    }
    // Longer combinations first, so that they take their keys before a binding of one of them
    // alone; among equals, buttons before stick axes. Stable, so the files' order breaks ties.
    std::stable_sort(BindingList.begin(), BindingList.end(), [](const Binding& a, const Binding& b) {
        if (a.inputs.KeyCount() != b.inputs.KeyCount()) {
            return a.inputs.KeyCount() > b.inputs.KeyCount();
        }
        return !IsStickAxis(a) && IsStickAxis(b);
    });
    for (const Binding& b : BindingList) {
        LOG_DEBUG(Input, "Binding: ({}, {}, {}) : {}", b.output->code, b.output->axis, b.output->value, b.inputs.ToString());
    }
    LOG_DEBUG(Input, "Done parsing the input config!");
}

bool SingleButtonDodgeLoaded() {
    return g_applied_dodge;
}

void ResetLoadStateForTest() {
    g_applied_dodge = false;
    BindingsGeneration = 0;
}

} // namespace Input
