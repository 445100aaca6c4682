#pragma once
// The start-up steps of play mode that rest on the launch session and the shader caches: whether
// the last run ended cleanly (the crash-on-last-run dialog when not), whether this run builds its
// shaders ahead of time, and opening the shader cache and the pipeline recipes.
#include <filesystem>

#include "app/shell/dialog_host.h"

namespace Zeph {

struct Settings;

// The crash-on-last-run prompt in the UI language.
PromptRequest CrashOnLastRunPrompt();
// Asks whether to reset the settings, closes the session and starts the game anew; ends the
// process with 0.
[[noreturn]] void ShowCrashOnLastRunDialog(const std::filesystem::path& game_folder);

// Opens the session of this run; a run that died before the menu loop leads to the dialog.
void CheckLastRun(const std::filesystem::path& user_folder, const std::filesystem::path& game_folder);

// Publishes the recompilation setting as the renderer's compile mode and returns the ahead-of-time flag: "aot", or a pre-build
// request taken from the session; never with ZEPH_JIT_ONCE, which is taken out of the
// environment. The "jit" mechanism clears the session's pre-build time.
bool ShaderBuildDecision(const Settings& settings);

// The shader cache of the user folder in the chosen mode and the pipeline recipes beside it.
void OpenShaderCaches(const std::filesystem::path& user_folder, bool aot, const Settings& settings,
                      u32 shader_threads);

} // namespace Zeph
