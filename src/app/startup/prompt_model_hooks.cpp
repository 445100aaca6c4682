#include "app/startup/prompt_model_hooks.h"

#include "game/patches/runtime_links.h"
#include "game/prompts/live/live_update.h"
#include "game/prompts/live/prompt_state.h"
#include "game/prompts/live/resource_detours.h"
#include "input/bindings.h"
#include "orbis/core/file_sys/fs.h"
#include "ui/input_tracker.h"
#include "ui/widget_kit.h"

namespace Zeph {

void AddPromptModels(Patches::InstallSettings& install) {
    PromptModels::PromptInputs& inputs = PromptModels::Inputs();
    inputs.prompt_style = &UiKit::PromptStyle;
    inputs.last_input_gamepad = &Overlay::LastInputIsGamepad;
    inputs.gamepad_playstation = &Overlay::GamepadIsPlayStation;
    inputs.binding_generation = &Input::BindingsGeneration;
    Patches::Links.update_live_prompts = &PromptModels::UpdateLivePrompts;
    Core::FileSys::SetPromptRedirectHook([](const Core::FileSys::MountPoint& mount, std::string_view relative) {
        return PromptModels::RedirectUiWad(mount.host_folder, relative);
    });

    PromptModels::PromptRoutines& routines = PromptModels::Routines();
    install.resource_loaded = {reinterpret_cast<const void*>(&PromptModels::OnResourceLoaded), nullptr};
    install.resource_released = {reinterpret_cast<const void*>(&PromptModels::OnResourceReleased), &routines.released};
    install.prompt_text_created = {reinterpret_cast<const void*>(&PromptModels::OnPromptTextCreated),
                                   &routines.text_created};
    install.scale_prompt_glyph = {reinterpret_cast<const void*>(&PromptModels::ScalePromptGlyph),
                                  &routines.scale_glyph};
}

} // namespace Zeph
