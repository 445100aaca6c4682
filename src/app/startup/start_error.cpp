/*
 * Turns a row of StartErrorTable into text in the current UI language, either handed back as
 * caption and text or shown as a prompt, after which the process ends. The UI language must be
 * chosen before either call.
 */
#include "app/startup/start_error.h"

#include "app/shell/dialog_host.h"
#include "app/shell/shell.h"
#include "app/translation/translate.h"

namespace Zeph {

StartErrorDialog StartErrorDialogOf(StartErrorRow row) {
    // The row's value is the index, unchecked, so StartErrorRow and the table must keep the same
    // order.
    const StartErrorTexts& texts = StartErrorTable[static_cast<std::size_t>(row)];
    StartErrorDialog dialog{TranslateUi("Error starting the game"), TranslateUi(texts.message)};
    dialog.text += "\n\n";
    dialog.text += TranslateUi(texts.detail);
    if (!texts.note.empty()) {
        dialog.text += "\n";
        dialog.text += TranslateUi(texts.note);
    }
    return dialog;
}

void ShowStartError(StartErrorRow row) {
    const StartErrorTexts& texts = StartErrorTable[static_cast<std::size_t>(row)];
    PromptRequest request;
    request.title = TranslateUi("Error starting the game");
    request.message = TranslateUi(texts.message);
    request.detail = TranslateUi(texts.detail);
    request.note = texts.note.empty() ? std::string() : TranslateUi(texts.note);
    // Whatever the answer, the game cannot start.
    DialogHost::Run(request);
    TerminateSelf(1);
}

} // namespace Zeph
