#include "app/startup/launch_check.h"

#include <cstdlib>
#include <system_error>

#include "app/settings/settings.h"
#include "app/shell/launch_session.h"
#include "app/shell/shell.h"
#include "app/translation/translate.h"
#include "gpu/cache/recipe_store.h"
#include "gpu/cache/shader_cache.h"
#include "gpu/guest_memory/page_state.h"
#include "gpu/vulkan/renderer/compile_mode.h"
#include "host/dialog.h"
#include "host/restart_handover.h"

namespace Zeph {

PromptRequest CrashOnLastRunPrompt() {
    PromptRequest request;
    request.title = TranslateUi("The game crashed on its last run");
    request.message = TranslateUi("Do you want to reset the settings?");
    request.detail = TranslateUi("Yes deletes config.cfg and restarts with the default settings.");
    request.note = TranslateUi("No keeps your settings and starts the game normally.");
    request.question = true;
    return request;
}

void ShowCrashOnLastRunDialog(const std::filesystem::path& game_folder) {
    if (DialogHost::Run(CrashOnLastRunPrompt()) == 1) {
        std::error_code ignored;
        std::filesystem::remove(game_folder / "_ostrevel_" / "settings" / "config.cfg", ignored);
    }
    LaunchSession::MarkClosed();
    // A fresh copy with nothing but the game folder; the arguments reach it unsplit, so no
    // quoting is needed.
    int child = -1;
    try {
        const std::filesystem::path program = ExecutableFolder() / "zeph";
        child = Host::SpawnProcess(program, {program.string(), "--game-dir", game_folder.string()});
    } catch (const std::exception&) {
        child = -1;
    }
    if (child >= 0) {
        Host::CloseDescriptor(child);
    } else {
        Host::ShowMessageBox(TranslateUi("Error starting the game"), Win32FailureText("Start the game"),
                             Host::DialogIcon::Error);
    }
    TerminateSelf(0);
}

void CheckLastRun(const std::filesystem::path& user_folder, const std::filesystem::path& game_folder) {
    if (LaunchSession::OpenForRun(user_folder)) {
        ShowCrashOnLastRunDialog(game_folder);
    }
}

bool ShaderBuildDecision(const Settings& settings) {
    // One exchange: compile threads read it at any time. The one-shot switch below leaves it alone.
    Gpu::CompileMode().exchange(settings.shader_recompilation);
    const bool jit = settings.shader_mechanism == 0;
    if (std::getenv("ZEPH_JIT_ONCE") != nullptr) {
        // One on-demand run, whatever the settings and requests say; a request waits for the
        // start after.
        ::unsetenv("ZEPH_JIT_ONCE");
        if (jit) {
            LaunchSession::ClearPrebuildTime();
        }
        return false;
    }
    const bool requested = LaunchSession::TakePrebuildRequest();
    if (jit) {
        LaunchSession::ClearPrebuildTime();
    }
    return settings.shader_mechanism == 1 || requested;
}

void OpenShaderCaches(const std::filesystem::path& user_folder, bool aot, const Settings& settings,
                      u32 shader_threads) {
    Gpu::ShaderCache& cache = Gpu::ShaderCache::Instance();
    Gpu::RecipeStore& recipes = Gpu::RecipeStore::Instance();
    cache.SetShaderThreads(shader_threads);
    cache.Open(user_folder, aot);
    // Much data streamed into guest memory means the game is loading: a time to write shaders.
    Zeph::GuestMemory::SetStreamedBytesSink([](u64 bytes) { Gpu::ShaderCache::Instance().AddStreamedBytes(bytes); });
    recipes.Load(user_folder / "shader_cache", static_cast<u32>(settings.msaa));
    cache.SetRecipeStore(&recipes);
    recipes.SetShaderCache(&cache);
}

} // namespace Zeph
