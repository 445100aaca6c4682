/*
 * Connects the in-game menu to the rest of the runtime through function pointers. The small
 * functions at the top adapt atomics, SDL and the settings code to the signatures the menu's
 * service table takes. AddGameMenu fills that table, hands it over, and then records the option
 * loader and the hook pairs in `install`, which its caller passes on to the installer.
 */
#include "app/startup/game_menu_hooks.h"

#include <SDL.h>
#include <chrono>

#include "app/controls_ui/controls_ui.h"
#include "app/game_menu/game_menu.h"
#include "app/game_menu/menu_state.h"
#include "app/game_menu/option_rows.h"
#include "app/overlay_screens/trophies_ui.h"
#include "app/shell/main_loop.h"
#include "app/startup/game_patches.h"
#include "game/patches/extras.h"
#include "game/prompts/live/prompt_state.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "input/controller.h"
#include "orbis/internals/audio_out/audio_out.h"
#include "orbis/internals/save_data/dialog/save_data_dialog.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"

namespace Zeph {

namespace {

// SDL runs timer callbacks on a thread of its own, so this only queues an event, which SDL allows
// from other threads. The thread that polls events then handles the quit.
u32 QuitTimerCallback(u32 /*interval*/, void* /*param*/) {
    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_QUIT;
    SDL_PushEvent(&event);
    return 0; // one shot
}

// Returns at once; code after the call keeps running until the quit event is handled.
void QuitAfter(u32 ms) { SDL_AddTimer(ms, &QuitTimerCallback, nullptr); }

u32 Vibration() { return static_cast<u32>(Input::VibrationStrength.load()); }
void SetVibration(u32 percent) { Input::VibrationStrength.store(static_cast<s32>(percent)); }

void PreviewRumble() {
    Input::GameController* first = Input::GameControllers::Instance()[0];
    // Stores an end time rather than a duration, so a second preview started during the first
    // moves the end later instead of adding to it.
    first->rumble_preview_until.store(Input::Now() + 150'000, std::memory_order_relaxed);
}

void SetContinueRequest(bool on) { Libraries::SaveData::Dialog::ContinuePending.store(on); }

void OpenControls(u32 tab, bool from_title_menu) { ControlsUi::Open(tab, from_title_menu); }

bool PostRestart(const Settings& settings) { return PostRestartRequest(settings); }

void CaptureExtras(Settings& settings) { CaptureLiveExtras(settings); }

// The device made at window creation, before the menu's first page is drawn; without graphics it
// stays without the extension.
bool ReflexSupported() { return Gpu::Context().lowLatency2; }

} // namespace

void AddGameMenu(Patches::InstallSettings& install, const Settings& settings) {
    GameMenu::MenuServices services;
    services.has_gameplay_saves = &Libraries::SaveData::Dialog::HasGameplaySaves;
    services.dialog_trace = &Libraries::SaveData::Dialog::IsDialogTraceEnabled;
    services.reflex_supported = &ReflexSupported;
    services.is_muted = &Libraries::AudioOut::IsMuted;
    services.set_muted = &Libraries::AudioOut::SetMuteInBackground;
    services.vibration = &Vibration;
    services.set_vibration = &SetVibration;
    services.preview_rumble = &PreviewRumble;
    services.set_continue_request = &SetContinueRequest;
    // The menu gets the flag's address, so it sees the current state whenever it looks. The
    // browser object must outlive the services.
    services.trophies_shown = &TrophiesUi::TheBrowser().shown;
    services.show_trophies = &TrophiesUi::ShowBrowser;
    services.open_controls = &OpenControls;
    services.post_restart = &PostRestart;
    services.capture_live_extras = &CaptureExtras;
    services.save_snapshot = &Patches::SaveSettingsSnapshot;
    services.quit_after = &QuitAfter;
    services.prompt_swap_ready = &PromptModels::PromptSwapReady;
    services.take_prompt_labels_changed = &PromptModels::TakePromptLabelsChanged;
    GameMenu::SetMenuServices(services);

    // Captures the settings by value: the callback can run after the caller's reference has gone,
    // and it loads the values as they stood at this call.
    install.load_option_values = [settings] { GameMenu::LoadOptionValues(settings); };
    GameMenu::GameRoutines& routines = GameMenu::Routines();
    // Each hook pairs the menu's function with the address of a slot in Routines(), so the
    // installer can write to the slot.
    install.menu_script_loaded = {reinterpret_cast<const void*>(&GameMenu::OnScriptLoaded), &routines.script_load};
    install.menu_command = {reinterpret_cast<const void*>(&GameMenu::OnMenuCommand), &routines.menu_command};
    install.refresh_labels = {reinterpret_cast<const void*>(&GameMenu::RefreshLabels), &routines.refresh_labels};
    install.pace_power_up = {reinterpret_cast<const void*>(&GameMenu::PacePowerUpMenu), &routines.power_up};
}

} // namespace Zeph
