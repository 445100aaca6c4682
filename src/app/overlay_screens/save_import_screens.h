#pragma once
// The save-import screens: a sequence of overlay prompts on the main thread that lets the player
// choose a source, search it, pick a folder by hand, confirm and import, then restarts the game so
// that it finds the new saves. The search, the folder picker and the import run off the main
// thread; the main loop steps the screens on every pass and they poll those jobs without waiting.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/save_import/save_import.h"
#include "orbis/common/types.h"
#include "ui/prompt.h"

namespace Zeph::SaveImport {

enum class ScreenState : u32 {
    Closed = 0,
    ChoosingSource = 1,
    Searching = 2,
    ChoosingFolder = 3,
    PickingFolder = 4,
    Confirming = 5,
    NothingNew = 6,
    Importing = 7,
    Restarting = 8,
    Failed = 9,
};

inline constexpr s64 kRestartDelayNs = 2'000'000'000;

// The system's folder picker. Open returns at once; `done` runs later on any thread, with the
// picked folder, an empty path when the player cancelled, or nothing and the reason when the
// picker could not run.
class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    using Done = std::function<void(std::optional<std::filesystem::path> folder, const std::string& error)>;
    virtual void Open(const std::filesystem::path& start, Done done) = 0;
};
// A picker run by zenity on a thread of its own (SDL 2 has no folder dialog).
FolderPicker& ZenityFolderPicker();

// What the screens call beyond the prompt; an empty member uses the real one.
struct ScreenHooks {
    std::function<std::optional<SaveSet>(Source, std::filesystem::path game, std::filesystem::path folder)> scan;
    std::function<u64(Source, SaveSet)> import;
    FolderPicker* picker = nullptr;
    std::function<s64()> now; // steady nanoseconds
    std::function<void(const std::filesystem::path& game)> restart;
    std::function<void(const std::string& title, const std::string& text)> error_box_for_test;
};
void SetScreenHooksForTest(ScreenHooks hooks);

// Opens the screens for the trigger (`manual` false: only while saves.flag is absent; declining
// records the choice) or for the player's request from the controls screen (`manual` true).
// Nothing happens while the screens are open.
void BeginScreens(bool manual, const std::filesystem::path& gameFolder);
// One step of the machine; true once the restart after an import has taken over, when the
// caller ends the process.
bool StepScreens();
ScreenState CurrentState();
// Blocks until a running import has finished: the exit never cuts one off.
void WaitForImport();

// The pieces of the machine.
void ShowPrompt(ScreenState state, Prompt::Request request);
void ShowSourceChoice();
void StartScan(std::filesystem::path folder);
void ShowFolderChoice(const std::string& reason);
// "Saves found: N · Most recent: <local date>"; the date is left out when it cannot be shown.
std::string FormatSummary(const SaveSet& set);
// The import question's note: the present and new counts and the autosave sentence.
std::string FormatRemarks(const SaveSet& set);
void CloseScreen();

} // namespace Zeph::SaveImport
