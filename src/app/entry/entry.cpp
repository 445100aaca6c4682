/*
 * Leads the program from its arguments to the running game, with the exits on the way. EntryMain
 * settles the command line and the language first, because the dialogs after that need both. An
 * update-offer child then shows its question and ends, while a replacement copy waits for the
 * previous one and goes straight to start-up. An ordinary start removes leftover files and runs
 * the release check under a lock shared by copies from the same folder. Failures are thrown as
 * exceptions and end in one handler, which shows a box unless the run is quiet.
 */
#include "app/entry/entry.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "app/crash/host_preparation.h"
#include "app/entry/command_line.h"
#include "app/entry/release_check.h"
#include "app/entry/ui_language.h"
#include "app/settings/emulator_settings.h"
#include "app/shell/dialog_host.h"
#include "app/shell/shell.h"
#include "app/shell/stop_request.h"
#include "app/startup/overlay_hooks.h"
#include "app/startup/run.h"
#include "app/translation/translate.h"
#include "host/error.h"
#include "host/named_lock.h"
#include "host/parent_pipe.h"
#include "host/restart_handover.h"

namespace Zeph {

namespace {

// A translated text with one placeholder; the English form when the translation does not format.
std::string TrFormat(const char* english, std::string_view value) {
    try {
        return fmt::format(fmt::runtime(TranslateUi(english)), value);
    } catch (const fmt::format_error&) {
        return fmt::format(fmt::runtime(english), value);
    }
}

// The UTF-16 code units of UTF-8 text; a byte that starts no valid sequence stands for itself.
std::u16string Utf16Units(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. A
        // continuation byte in lead position gets 0 and counts as invalid.
        const std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = length != 0 && i + length <= text.size();
        char32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; ok && k < length; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = cp << 6 | (cc & 0x3F);
        }
        if (!ok) {
            // Only this one byte is used up, so decoding picks up again at the very next byte.
            out.push_back(c);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Above the 16-bit range a surrogate pair is needed: U+1F600 leaves 0xF600, whose
            // upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

// Returns true when the hand-over was called off and the process is to end with 0.
bool TakeOverFromPreviousCopy(const RestartHandles& handles) {
    // Readiness is reported before the wait, so the previous copy can learn that this one is able
    // to take over while it still runs.
    if (!Host::SignalHandoverReady(handles.ready)) {
        throw std::runtime_error(Win32FailureText("Prepare restart"));
    }
    const Host::HandoverOutcome outcome = Host::WaitForCancelOrExit(handles.cancel, handles.process);
    // Saved before the descriptors are closed, since closing can change errno.
    const int error = errno;
    Host::CloseDescriptor(handles.ready);
    Host::CloseDescriptor(handles.cancel);
    Host::CloseDescriptor(handles.process);
    switch (outcome) {
    case Host::HandoverOutcome::Cancelled:
        return true;
    case Host::HandoverOutcome::PreviousEnded:
        return false;
    case Host::HandoverOutcome::Failed:
        break;
    }
    throw std::runtime_error(Host::FailureText("Wait for previous game", error));
}

// True when the program is to end because an update was installed.
bool RunReleaseCheck(const std::filesystem::path& executable_folder, const std::filesystem::path& game_folder,
                     ReleaseCheck& release_check) {
    // Another copy in the same folder holds the lock: it does the check.
    auto lock = Host::NamedLock::TryAcquire(UpdateLockName(executable_folder));
    if (!lock) {
        return false;
    }
    // A check that throws counts as no update, so it can't keep the game from starting. The lock
    // is held until the check returns.
    try {
        return release_check.Check(executable_folder, game_folder, kRunningVersion);
    } catch (...) {
        return false;
    }
}

} // namespace

u64 UpdateLockHash(const std::filesystem::path& executable_folder) {
    u64 hash = 0xcbf29ce484222325ULL;
    // Letters are folded before hashing, so /opt/Zeph and /opt/zeph share a lock. Letters outside
    // ASCII keep their case.
    for (char16_t unit : Utf16Units(executable_folder.string())) {
        if (unit >= u'a' && unit <= u'z') {
            unit = static_cast<char16_t>(unit - u'a' + u'A');
        }
        hash ^= unit;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string UpdateLockName(const std::filesystem::path& executable_folder) {
    return fmt::format("ZEPHostrevel-update-{:016x}", UpdateLockHash(executable_folder));
}

void ShowUpdateOffer(const std::string& version) {
    PromptRequest request;
    request.title = TranslateUi("Update available");
    request.message = TrFormat("Install {}?", version);
    request.detail = TranslateUi("Yes downloads the update and restarts the game.");
    request.note = TranslateUi("No skips this release.");
    request.question = true;
    const bool yes = DialogHost::Run(request) == 1;
    // The parent reads one byte, Y or N. If the answer can't be written, the process ends as it
    // does after No, without a progress box.
    if (!Host::WriteStandardOutputByte(yes ? 'Y' : 'N') || !yes) {
        TerminateSelf(0);
    }
    // The parent keeps our input open while it installs.
    PromptRequest progress;
    progress.title = TranslateUi("Updating");
    progress.message = TrFormat("Installing {}", version);
    progress.detail = TranslateUi("The game will reopen automatically.");
    // The box stays up while the input pipe is open, so the parent takes it down by closing its
    // end or by ending.
    DialogHost::ShowWhile(progress, &Host::StandardInputPipeOpen);
    TerminateSelf(0);
}

int EntryMain(const std::vector<std::string>& args, ReleaseCheck& release_check) {
    bool quiet = false; // --inspect or --validate-runtime: errors go to the exit code only
    try {
        const std::filesystem::path executable_folder = ExecutableFolder();
        std::filesystem::path game_folder = executable_folder;
        const CommandLine line = ParseCommandLine(args);
        const std::string usage = UsageText(args.empty() ? std::string_view() : std::string_view(args[0]));
        // Looked at before `valid`, so help is printed even for a faulty list; a failed flush
        // gives exit code 1.
        if (line.help) {
            std::printf("%s\n", usage.c_str());
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        // Set before the list is judged, so a faulty list that holds --inspect ends with code 1
        // and no box.
        quiet = line.inspect || line.validate;
        if (!line.valid) {
            throw std::runtime_error(usage);
        }
        if (line.game_dir) {
            game_folder = *line.game_dir;
        }

        const s32 language = ChooseUiLanguage(game_folder, static_cast<u32>(GetEmulatorSettings()->system_language));
        StartupUiLanguage = language;
        UiLanguage = language;
        ConnectUiTranslators();

        // This call doesn't return: the child never reaches the hand-over, the release check or
        // the game.
        if (!line.update_offer_version.empty()) {
            ShowUpdateOffer(line.update_offer_version);
        }

        bool handed_over = false;
        if (line.restart) {
            if (TakeOverFromPreviousCopy(*line.restart)) {
                return 0;
            }
            handed_over = true;
        }
        // A copy that took over or a quiet run skips both the clean-up and the release check.
        if (!handed_over && !quiet) {
            for (const std::string_view name : LeftoverUpdateFiles) {
                std::error_code ignored;
                // A file that is missing or can't be removed is passed over without an error.
                std::filesystem::remove(executable_folder / name, ignored);
            }
            if (RunReleaseCheck(executable_folder, game_folder, release_check)) {
                return 0;
            }
        }

        const u32 mode = line.Mode();
        const int result = Run(executable_folder, game_folder, mode);
        if (result == 0) {
            return 0;
        }
        // Start-up failed: a stop asked for while it ran, or while its error box is up, ends the
        // run now.
        SetStopRoute(StopRoute::InPlace);
        HonourStopRequest();
        // In play mode the player sees the reason and the exit code is 1; the other modes pass on
        // Run's own code without a box.
        if (mode == 0) {
            DialogHost::ShowError(std::string(kGameTitle), StartupError());
            return 1;
        }
        return result;
    } catch (const std::exception& e) {
        if (!quiet) {
            DialogHost::ShowError(TranslateUi("Error starting the game"), e.what());
        }
        return 1;
    }
}

} // namespace Zeph
