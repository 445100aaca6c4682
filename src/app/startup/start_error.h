#pragma once
// The dialog that tells the player why the game cannot start, before it has a window of its own.
#include <array>
#include <string>
#include <string_view>

#include "app/startup/game_folder.h"

namespace Zeph {

struct StartErrorTexts {
    std::string_view message;
    std::string_view detail;
    std::string_view note; // may be empty
};

inline constexpr std::array<StartErrorTexts, 3> StartErrorTable{{
    {"eboot.bin not found", "Place zeph next to eboot.bin, or give the folder that holds eboot.bin with --game-dir.",
     ""},
    {"Your game is compressed", "Extract it before playing.", ""},
    {"Your game is not version 1.02", "Update it to version 1.02 before playing.",
     "CUSA09002 (Europe) and CUSA09001 (America) are supported."},
}};

// The dialog's caption and text in the UI language.
struct StartErrorDialog {
    std::string caption;
    std::string text;
};
StartErrorDialog StartErrorDialogOf(StartErrorRow row);

// Shows the row's dialog and ends the process with exit code 1.
[[noreturn]] void ShowStartError(StartErrorRow row);

} // namespace Zeph
