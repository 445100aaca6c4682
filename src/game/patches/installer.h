#pragma once
// The start-up installer: checks the game's code at every site it changes, makes the trampolines,
// detours and code stubs the settings ask for, and applies the "hooks" and "extras" batches.
#include <filesystem>
#include <functional>
#include <vector>

#include "game/patches/memory_patch.h"

#include "orbis/common/types.h"

namespace Core {
class Module;
}

namespace Zeph::Patches {

// A hook of the runtime above this library and where the trampoline to the game's function goes.
struct HookTarget {
    const void* hook = nullptr;
    u64* trampoline = nullptr;
};

// What start-up hands the installer: the settings it reads and the set-ups of its neighbours.
struct InstallSettings {
    s32 width = 1920; // of the configured resolution
    s32 height = 1080;
    s32 fps = 60;
    bool cinematics_4k = false;
    bool nvidia_reflex = false;
    // Where the debug capture files go.
    std::filesystem::path user_folder;
    // The in-game menu's option values from the settings; none while empty.
    std::function<void()> load_option_values;
    // The in-game menu's hooks; the pass-through ones while a hook is null.
    HookTarget menu_script_loaded;
    HookTarget menu_command;
    HookTarget refresh_labels;
    HookTarget pace_power_up; // its trampoline is the game's routine itself
    // The button prompts' detours; the game's own registration and pass-through ones while null.
    HookTarget resource_loaded; // replaces the game's function: no trampoline
    HookTarget resource_released;
    HookTarget prompt_text_created;
    HookTarget scale_prompt_glyph;
};

// 9 x width / height - 16 when the shape is not 16:9 (|9 w - 16 h| >= 10), else 0.
float AspectOffsetFor(s32 width, s32 height);

// Every place the installer and its stubs compare, with the bytes they expect (all conditions).
std::vector<CheckedSite> CheckedSitesForTest();

// Runs once on the start-up thread after eboot.bin is loaded, before the game's modules. Throws
// std::runtime_error with the message that ends the start; the extras only log their failures.
void InstallGamePatches(Core::Module& module, const InstallSettings& settings);

} // namespace Zeph::Patches
