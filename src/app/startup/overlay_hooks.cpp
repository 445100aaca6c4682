/*
 * Fills the callback slots through which the system libraries and the controls screen reach the
 * overlay, the main loop and the game patches. A game's message dialog goes from its library
 * through Show, Update and Hide to one shared window, and the player's answer goes back with the
 * serial of the dialog it belongs to. ConnectUiTranslators sets only the text translation;
 * ConnectOverlayDialogs installs the other hooks.
 */
#include "app/startup/overlay_hooks.h"

#include "app/controls_ui/controls_ui.h"
#include "app/overlay_screens/trophies_ui.h"
#include "app/shell/launch_session.h"
#include "app/shell/main_window.h"
#include "app/translation/translate.h"
#include <SDL.h>
#include <exception>
#include <fmt/format.h>
#include "game/patches/extras.h"
#include "input/controller.h"
#include "orbis/common/log.h"
#include "orbis/internals/np_trophy/np_trophy.h"
#include "orbis/internals/np_trophy/trophy_store.h"
#include "orbis/internals/pad/pad.h"
#include "orbis/internals/msg_dialog/msg_dialog.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"
#include "orbis/internals/save_data/save_memory.h"
#include "ui/input_tracker.h"
#include "ui/msg_dialog_window.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Zeph {

namespace {

// The fields are matched by position, not by name, so this order has to follow the content type's
// own; two swapped numbers could compile unnoticed.
Overlay::MessageDialogContent ContentOf(const Libraries::MsgDialog::MsgDialogState& s) {
    return {s.mode, s.button_type, s.text, s.button1, s.button2, s.bar_type, s.value, s.system_type};
}

// Made on the first call and kept from then on, so that Show, Update and Hide all act on the same
// window.
Overlay::MsgDialogWindow& GameDialogWindow() {
    static Overlay::MsgDialogWindow window;
    return window;
}

void Show(const Libraries::MsgDialog::MsgDialogState& state) {
    // The callback holds its own copy of the serial instead of a reference to state, so it can run
    // after Show has returned and still names the dialog it was bound for.
    GameDialogWindow().Bind(ContentOf(state), [serial = state.serial](Overlay::MessageAnswer answer) {
        Libraries::MsgDialog::FinishFromWindow(serial, answer.button, answer.result);
    });
}

void Update(const Libraries::MsgDialog::MsgDialogState& state) {
    GameDialogWindow().Update(ContentOf(state));
}

void Hide() {
    GameDialogWindow().Unbind();
}

void TellPlayer(const std::string& text) {
    Overlay::MessageDialogContent content;
    content.mode = 1;
    content.button_type = 0;
    content.text = text;
    Overlay::ShowMessageAndWait(content);
}

s32 DialogLanguage() {
    return UiLanguage.load();
}

std::string TranslateText(const std::string& english) {
    return TranslateUi(english);
}

// The pad library hands the game a neutral pad while the overlay takes the input.
void PadWantsInput(bool wants) {
    Libraries::Pad::OverlayWantsInput.store(wants ? 1 : 0);
}

void PadCaptureCount(s32 count) {
    Libraries::Pad::OverlayInputCaptureCount.store(static_cast<u32>(count));
}

// The screen's closing save: a refused snapshot is logged and leaves config.cfg as it was.
void SaveLiveExtras() {
    // The screen calls this through a plain function pointer; a standard exception stops here
    // instead of unwinding into the screen's code.
    try {
        Patches::SaveSettingsSnapshot();
    } catch (const std::exception& e) {
        Common::Log::WriteLine(fmt::format("Cannot save the live extras: {}", e.what()));
    }
}

} // namespace

// The controls screen's requests to the main loop: 0 import saves, 1 reset the settings.
bool PostUiRequest(s32 code) {
    // Zero means that no event type is set for these requests, so the caller is told that nothing
    // was posted.
    if (SaveImportRequestEvent == 0) {
        return false;
    }
    SDL_Event event;
    // Clears the whole event first, so the fields not set below hold no leftover stack bytes.
    SDL_zero(event);
    event.type = SaveImportRequestEvent;
    event.user.code = code;
    // SDL returns 1 only when the event was queued; 0 (dropped by a filter) and negative values
    // (an error) both count as not posted.
    return SDL_PushEvent(&event) == 1;
}

void ConnectUiTranslators() {
    Overlay::SetTranslator(&TranslateText);
    UiKit::SetKeyTranslator(&TranslateText);
}

void ConnectOverlayDialogs() {
    ControlsUi::ExtrasHooks extras;
    // These are the patches' own flag bytes, the ones start-up fills and the renderer link is
    // given, so the screen needs no separate copy.
    extras.live_flags = Patches::LiveFlags;
    extras.live_available = Patches::LiveFlagAvailable; // the screen reads the eight cheat rows
    extras.save_settings = &SaveLiveExtras;
    extras.request_prebuild = &LaunchSession::RequestPrebuild;
    extras.post_ui_request = &PostUiRequest;
    ControlsUi::SetExtrasHooks(extras);
    Overlay::SetInputFlagsSink({&PadWantsInput, &PadCaptureCount});
    Libraries::NpTrophy::Toasts().SetSink(&TrophiesUi::AnnounceUnlock);
    // A function instead of a value: each call asks the store again and gets the mask published at
    // that moment.
    TrophiesUi::SetUnlockMaskSource([] { return Libraries::NpTrophy::Store().PublishedMask(); });
    Libraries::MsgDialog::SetWindowHooks({&Show, &Update, &Hide});
    Libraries::SaveData::SaveMemory::SetUserMessage(&TellPlayer);
    Libraries::SaveData::Dialog::SetUiLanguageSource(&DialogLanguage);
}

} // namespace Zeph
