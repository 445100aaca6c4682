#include "app/startup/start_error.h"

#include "app/shell/shell.h"
#include "app/translation/translate.h"
#include "host/dialog.h"

namespace Zeph {

StartErrorDialog StartErrorDialogOf(StartErrorRow row) {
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
    // The prompt of the dialog host is not built yet; a system message box carries the same texts.
    const StartErrorDialog dialog = StartErrorDialogOf(row);
    Host::ShowMessageBox(dialog.caption, dialog.text, Host::DialogIcon::Error);
    TerminateSelf(1);
}

} // namespace Zeph
