#include "app/overlay_screens/save_import_screens.h"

#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

#include <fmt/format.h>

#include "app/shell/restart.h"
#include "app/translation/translate.h"
#include "host/clock.h"
#include "host/dialog.h"
#include "host/file_time.h"
#include "input/input_events.h"
#include "orbis/common/log.h"
#include "ui/overlay.h"

namespace Zeph::SaveImport {

namespace fs = std::filesystem;

namespace {

struct Screens {
    ScreenState state = ScreenState::Closed;
    bool manual = false;
    fs::path gameFolder;
    Source source = Source::brinePS4;
    fs::path chosenFolder;
    std::optional<SaveSet> found;
    std::future<std::optional<SaveSet>> searchJob;
    std::future<fs::path> folderJob;
    std::future<u64> importJob;
    s64 restartAt = 0;
    ScreenHooks hooks;
};

Screens& S() {
    static Screens screens;
    return screens;
}

std::string Tr(std::string_view english) {
    return TranslateUi(english);
}

template <typename... Args>
std::string TrFormat(std::string_view english, Args&&... args) {
    return fmt::format(fmt::runtime(TranslateUi(english)), std::forward<Args>(args)...);
}

s64 Now() {
    return S().hooks.now ? S().hooks.now() : Host::SteadyNanos();
}

template <typename T>
bool Ready(const std::future<T>& job) {
    return job.valid() && job.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Unless the player opened the screens, declining is remembered. A marker that cannot be made is
// logged; the offer then comes back at the next start.
void RecordDecline() {
    if (S().manual) {
        return;
    }
    try {
        RecordChoice();
    } catch (const std::exception& e) {
        Common::Log::WriteLine(e.what());
    }
}

Prompt::Request Screen(std::string message) {
    Prompt::Request r;
    r.title = Tr("Import saves");
    r.message = std::move(message);
    return r;
}

Prompt::Request Busy(std::string message) {
    Prompt::Request r = Screen(std::move(message));
    r.busy = true;
    return r;
}

std::string WayOut() {
    return Tr(S().manual ? "Cancel" : "Skip");
}

void ShowFailed(const std::string& message) {
    Prompt::Request r = Screen(Tr("Import could not be completed."));
    r.detail = Tr(message);
    r.button1 = Tr("Try again");
    r.button3 = Tr("Back");
    ShowPrompt(ScreenState::Failed, std::move(r));
}

void OpenPicker() {
    Screens& s = S();
    auto promise = std::make_shared<std::promise<fs::path>>();
    s.folderJob = promise->get_future();
    ShowPrompt(ScreenState::PickingFolder, Busy(Tr("Choose a save folder")));
    FolderPicker& picker = s.hooks.picker ? *s.hooks.picker : ZenityFolderPicker();
    picker.Open(s.chosenFolder.empty() ? s.gameFolder : s.chosenFolder,
                [promise](std::optional<fs::path> folder, const std::string& error) {
                    if (folder) {
                        promise->set_value(std::move(*folder));
                    } else {
                        promise->set_exception(std::make_exception_ptr(std::runtime_error(error)));
                    }
                });
}

void StartImport() {
    Screens& s = S();
    SaveSet set = std::move(*s.found);
    s.found.reset();
    auto import = s.hooks.import ? s.hooks.import : [](Source source, SaveSet set) { return Import(source, set); };
    s.importJob = std::async(std::launch::async, import, s.source, std::move(set));
    ShowPrompt(ScreenState::Importing, Busy(Tr("Importing saves…")));
}

void ShowFound(SaveSet set) {
    Screens& s = S();
    s.found = std::move(set);
    if (s.found->alreadyPresent >= s.found->slots.size()) {
        Prompt::Request r = Screen(Tr("All found saves already exist."));
        r.detail = FormatSummary(*s.found);
        r.button1 = Tr("Done");
        r.button3 = Tr("Back");
        ShowPrompt(ScreenState::NothingNew, std::move(r));
        return;
    }
    Prompt::Request r = Screen(Tr("Do you want to import these saves?"));
    r.detail = FormatSummary(*s.found);
    r.note = FormatRemarks(*s.found);
    r.question = true;
    ShowPrompt(ScreenState::Confirming, std::move(r));
}

bool Restart() {
    Screens& s = S();
    try {
        if (s.hooks.restart) {
            s.hooks.restart(s.gameFolder);
        } else {
            RestartWithSettings(s.gameFolder, nullptr, false);
        }
        return true;
    } catch (const std::exception& e) {
        Common::Log::WriteLine(std::string("Save import restart failed: ") + e.what());
        const std::string title = Tr("Could not restart the game");
        if (s.hooks.error_box_for_test) {
            s.hooks.error_box_for_test(title, e.what());
        } else {
            Host::ShowMessageBox(title, e.what(), Host::DialogIcon::Error);
        }
        CloseScreen();
        return false;
    }
}

bool Step() {
    Screens& s = S();
    const u32 answer = Prompt::Answer.load();
    switch (s.state) {
    case ScreenState::Closed:
        break;
    case ScreenState::ChoosingSource:
        if (answer == 1 || answer == 2) {
            s.source = answer == 1 ? Source::brinePS4 : Source::KelvarPort;
            s.chosenFolder.clear();
            StartScan({});
        } else if (answer == 3) {
            RecordDecline();
            CloseScreen();
        }
        break;
    case ScreenState::Searching:
        if (Ready(s.searchJob)) {
            if (std::optional<SaveSet> set = s.searchJob.get()) {
                ShowFound(std::move(*set));
            } else {
                ShowFolderChoice(Tr("No compatible saves found."));
            }
        }
        break;
    case ScreenState::ChoosingFolder:
        if (answer == 1) {
            OpenPicker();
        } else if (answer == 2) {
            RecordDecline();
            CloseScreen();
        } else if (answer == 3) {
            ShowSourceChoice();
        }
        break;
    case ScreenState::PickingFolder:
        if (Ready(s.folderJob)) {
            fs::path folder = s.folderJob.get();
            if (folder.empty()) {
                ShowFolderChoice(Tr("Choose a save folder"));
            } else {
                s.chosenFolder = folder;
                StartScan(std::move(folder));
            }
        }
        break;
    case ScreenState::Confirming:
        if (answer == 1) {
            StartImport();
        } else if (answer == 2) {
            RecordDecline();
            CloseScreen();
        }
        break;
    case ScreenState::NothingNew:
        if (answer == 1) {
            RecordDecline();
            CloseScreen();
        } else if (answer == 3) {
            ShowSourceChoice();
        }
        break;
    case ScreenState::Importing:
        if (Ready(s.importJob)) {
            const u64 count = s.importJob.get();
            Prompt::Request r = Busy(TrFormat("Saves imported: {}", count));
            r.title = Tr("Saves imported");
            r.detail = Tr("Restarting…");
            ShowPrompt(ScreenState::Restarting, std::move(r));
            s.restartAt = Now() + kRestartDelayNs;
        }
        break;
    case ScreenState::Restarting:
        if (Now() >= s.restartAt) {
            return Restart();
        }
        break;
    case ScreenState::Failed:
        if (answer == 1) {
            ShowSourceChoice();
        } else if (answer == 2 || answer == 3) {
            CloseScreen();
        }
        break;
    }
    return false;
}

} // namespace

void SetScreenHooksForTest(ScreenHooks hooks) {
    S().hooks = std::move(hooks);
}

ScreenState CurrentState() {
    return S().state;
}

void BeginScreens(bool manual, const fs::path& gameFolder) {
    Screens& s = S();
    if (s.state != ScreenState::Closed) {
        return;
    }
    struct stat st {};
    if (!manual && ::stat(GetChoiceMarkerPath().c_str(), &st) == 0) {
        return;
    }
    s.manual = manual;
    s.gameFolder = gameFolder;
    Overlay::RaiseInputCapture();
    Input::SaveImportInProgress.store(true);
    ShowSourceChoice();
}

bool StepScreens() {
    if (S().state == ScreenState::Closed) {
        return false;
    }
    try {
        return Step();
    } catch (const std::exception& e) {
        Common::Log::WriteLine(std::string("Save import: ") + e.what());
        ShowFailed(e.what());
    }
    return false;
}

void WaitForImport() {
    if (S().importJob.valid()) {
        S().importJob.wait();
    }
}

void ShowPrompt(ScreenState state, Prompt::Request request) {
    S().state = state;
    request.stacked = true;
    request.navigable = S().manual;
    Prompt::Show(std::move(request));
}

void ShowSourceChoice() {
    Prompt::Request r = Screen(Tr("Where do you want to import from?"));
    r.button1 = std::string(SourceName(Source::brinePS4));
    r.button2 = std::string(SourceName(Source::KelvarPort));
    r.button3 = WayOut();
    ShowPrompt(ScreenState::ChoosingSource, std::move(r));
}

void StartScan(fs::path folder) {
    Screens& s = S();
    auto scan = s.hooks.scan ? s.hooks.scan : [](Source source, fs::path game, fs::path chosen) {
        return Scan(source, game, chosen);
    };
    s.searchJob = std::async(std::launch::async, scan, s.source, s.gameFolder, std::move(folder));
    ShowPrompt(ScreenState::Searching, Busy(Tr("Looking for saves…")));
}

void ShowFolderChoice(const std::string& reason) {
    Prompt::Request r = Screen(reason);
    r.detail = Tr("You can choose the installation or save folder.");
    r.button1 = Tr("Choose folder");
    r.button2 = WayOut();
    r.button3 = Tr("Back");
    ShowPrompt(ScreenState::ChoosingFolder, std::move(r));
}

std::string FormatSummary(const SaveSet& set) {
    std::string text = TrFormat("Saves found: {}", set.slots.size());
    if (set.slots.empty()) {
        return text;
    }
    const timespec when = Host::FileTimeSpec(set.slots.front().stamp);
    const time_t seconds = when.tv_sec;
    std::tm local{};
    char date[64];
    if (::localtime_r(&seconds, &local) != nullptr &&
        std::strftime(date, sizeof(date), "%Y-%m-%d · %H:%M", &local) > 0) {
        text += TrFormat(" · Most recent: {}", date);
    }
    return text;
}

std::string FormatRemarks(const SaveSet& set) {
    std::string text;
    if (set.alreadyPresent != 0) {
        text = TrFormat("Already present: {} · To import: {}", set.alreadyPresent,
                        set.slots.size() - set.alreadyPresent);
    }
    if (set.replacesAutosave) {
        if (!text.empty()) {
            text += "\n";
        }
        text += Tr("The current autosave will be kept as a separate save.");
    }
    return text;
}

void CloseScreen() {
    Screens& s = S();
    s.state = ScreenState::Closed;
    if (Prompt::Shown) {
        Prompt::Close();
    }
    Prompt::Shown = false;
    Overlay::LowerInputCapture();
    Input::SaveImportInProgress.store(false);
    s.found.reset();
}

} // namespace Zeph::SaveImport
