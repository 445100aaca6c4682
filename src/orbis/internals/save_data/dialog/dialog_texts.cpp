/*
 * Looks up the dialog's texts by language and id, and finds the language of the dialog on screen.
 * Each language has a slot in kRows, and Text falls back to the English row where that slot is
 * null. Some texts carry fmt placeholders that are filled in at run time, so a translated row has
 * to keep the same ones.
 */
#include <array>

#include "orbis/internals/save_data/dialog/dialog_draw.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"

namespace Libraries::SaveData::Dialog {

namespace {

using Row = std::array<const char*, kTextCount>;

// The order must follow the text ids, because Text uses the id as an index. A row with too few
// strings still compiles and ends in null pointers.
constexpr Row kEnglish{
    "SAVE GAME",
    "LOAD GAME",
    "DELETE SAVE",
    "DUPLICATE SAVE",
    "OVERWRITE SAVE",
    "Create a New Save",
    "Empty slot",
    "No saved data",
    "Auto Save",
    "Manual Save",
    "Corrupted Save File",
    "Difficulty",
    "Play Time",
    "Date Saved",
    "File Size",
    "Folder",
    "Condition",
    "{}/64 SAVES",
    "DUPLICATE",
    "DELETE",
    "CREATE",
    "SELECT",
    "BACK",
    "OPEN SAVE FOLDER",
    "CONFIRM",
    "Yes",
    "No",
    "OK",
    "Cancel",
    "Do you want to save?",
    "Do you want to load this saved data?",
    "Do you want to delete this saved data?",
    "Do you wish to duplicate the save?",
    "Are you sure you want to overwrite this save?",
    "Saving...",
    "Loading...",
    "Deleting...",
    "Restoring saved data...",
    "Saved successfully.",
    "Loading complete.",
    "Deletion complete.",
    "The saved data is corrupted.",
    "The saved data is corrupted and will be deleted.",
    "The saved data is corrupted. This saved data will be deleted and a new one will be created.",
    "The saved data is corrupted. The data that was backed up by the system will be restored.",
    "There is not enough space to save the data. {} free space is required.",
    "Cannot create more saved data.",
    "An error has occurred. ({:X})",
    "Unknown message type: {}",
    "LOADING FAILED",
    "The saved data could not be saved.",
    "The saved data could not be loaded.",
    "The saved data could not be deleted.",
    "The saved data could not be duplicated.",
};

// Languages 1 to 14; a missing row shows the English texts.
constexpr std::array<const Row*, kLanguageCount> kRows{
    &kEnglish, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

// An id out of range gives an empty string and an unknown language the English text, so with
// complete rows callers can draw or format the result without a null check.
const char* Text(u32 language, u32 id) {
    if (id >= kTextCount) {
        return "";
    }
    const Row* row = language < kLanguageCount && kRows[language] ? kRows[language] : &kEnglish;
    return (*row)[id];
}

// The window's mutex has to be recursive, since the drawing helpers run with it already held. An
// open dialog decides first, then the frame that lingers after one, and the system's language
// last.
u32 CurrentTextLanguage() {
    SaveDialogUi& w = Window();
    std::lock_guard lock(w.mutex);
    if (w.state) {
        return w.state->language;
    }
    if (w.lingerSnapshot) {
        return w.lingerSnapshot->language;
    }
    return CurrentUiLanguage();
}

} // namespace Libraries::SaveData::Dialog
