#include "app/startup/overlay_hooks.h"

#include "app/translation/translate.h"
#include "orbis/internals/msg_dialog/msg_dialog.h"
#include "orbis/internals/save_data/save_memory.h"
#include "ui/msg_dialog_window.h"

namespace Zeph {

namespace {

Overlay::MessageDialogContent ContentOf(const Libraries::MsgDialog::MsgDialogState& s) {
    return {s.mode, s.button_type, s.text, s.button1, s.button2, s.bar_type, s.value, s.system_type};
}

Overlay::MsgDialogWindow& GameDialogWindow() {
    static Overlay::MsgDialogWindow window;
    return window;
}

void Show(const Libraries::MsgDialog::MsgDialogState& state) {
    GameDialogWindow().Bind(ContentOf(state), [](Overlay::MessageAnswer answer) {
        Libraries::MsgDialog::FinishFromWindow(answer.button, answer.result);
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

std::string TranslateText(const std::string& english) {
    return TranslateUi(english);
}

} // namespace

void ConnectOverlayDialogs() {
    Overlay::SetTranslator(&TranslateText);
    Libraries::MsgDialog::SetWindowHooks({&Show, &Update, &Hide});
    Libraries::SaveData::SaveMemory::SetUserMessage(&TellPlayer);
}

} // namespace Zeph
