#include "app/shell/dialog_host.h"

#include <SDL.h>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/crash/crash.h"
#include "app/settings/settings.h"
#include "app/shell/main_window.h"
#include "app/shell/shell.h"
#include "app/shell/stop_request.h"
#include "host/dialog.h"
#include "orbis/common/log.h"
#include "ui/input_tracker.h"
#include "ui/overlay.h"

namespace Zeph {

std::string PromptText(const PromptRequest& request) {
    std::string text = request.message;
    if (!request.detail.empty()) {
        text += "\n\n" + request.detail;
    }
    if (!request.note.empty()) {
        text += "\n" + request.note;
    }
    return text;
}

std::optional<s32> TestPromptAnswer() {
    const char* value = std::getenv("ZEPH_PROMPT_ANSWER");
    if (!value) {
        return std::nullopt;
    }
    s32 answer = 0;
    const char* end = value + std::strlen(value);
    const auto [ptr, ec] = std::from_chars(value, end, answer);
    if (ec != std::errc{} || ptr != end || answer <= 0) {
        return std::nullopt;
    }
    return answer;
}

namespace DialogHost {

namespace {

bool g_window = false; // Run made the dialog window

// The prompt as a line in the log (on disk, once the log has its file) and on stderr.
void PrintPrompt(const std::string& line) {
    Common::Log::WriteLine(line);
    if (const std::filesystem::path log = CrashLogPath(); !log.empty()) {
        try {
            Common::Log::Flush(log);
        } catch (const std::exception&) {
            // The line still reaches stderr.
        }
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// A prompt without its window: its title and text; with a scripted answer also its buttons as the
// window would draw them, "[key cap] label" each.
void WriteWithoutWindow(const PromptRequest& request) {
    std::string line = request.title + ": " + PromptText(request);
    const std::vector<Prompt::ButtonText> buttons =
        TestPromptAnswer() ? Prompt::ButtonTexts(request) : std::vector<Prompt::ButtonText>{};
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        line += (i == 0 ? "\n[" : "  [") + buttons[i].key + "] " + buttons[i].label;
    }
    PrintPrompt(line);
}

// With ZEPH_PROMPT_ANSWER set, or without a display (nobody could answer a window there), the
// prompt is printed and its answer taken at once: true then.
bool Unattended() { return TestPromptAnswer() || !Host::HasDisplay(); }

// One pass of the dialog window's loop: up to 16 ms for an event, then a frame.
void Pump() {
    // A stop signal during start-up waits for start-up to end, which a prompt holds up: the
    // player who sent it is not going to answer it.
    HonourStopRequest();
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, 16) != 0) {
        if (FatalErrorEvent != 0 && event.type == FatalErrorEvent) {
            TerminateSelf(1);
        }
        if (event.type == SDL_QUIT) {
            TerminateSelf(0);
        }
        Overlay::HandleEvent(event);
    }
    Overlay::DrawFrame();
}

} // namespace

s32 Run(const PromptRequest& request) {
    // Without an answer given, the default: OK or No.
    if (Unattended()) {
        WriteWithoutWindow(request);
        return TestPromptAnswer().value_or(request.question ? 2 : 1);
    }
    // The player's config plays no part: a borderless desktop window with the defaults. The
    // presenter's thread shows the UI frames drawn below.
    CreateMainWindow(Settings{}, false);
    Overlay::SetUiAvailable(true);
    g_window = true;

    Prompt::Show(request);

    while (Prompt::Answer.load() == 0) {
        Pump();
    }
    const s32 answer = static_cast<s32>(Prompt::Answer.load());
    Prompt::Close();
    Overlay::DrawFrame();
    return answer;
}

void ShowWhile(PromptRequest request, bool (*still)(int timeout_ms)) {
    request.busy = true;
    request.question = false;
    if (!g_window) {
        WriteWithoutWindow(request);
        while (still(-1)) {
        }
        return;
    }
    Prompt::Show(request);
    while (still(0)) {
        Pump();
    }
    Prompt::Close();
    Overlay::DrawFrame();
}

void ShowError(const std::string& caption, const std::string& text) {
    if (Unattended()) {
        PrintPrompt(caption + ": " + text);
        return;
    }
    // The box has no owner: the game window, which shows nothing more, would stay behind it.
    if (MainWindow != nullptr) {
        SDL_HideWindow(MainWindow);
    }
    Host::ShowMessageBox(caption, text, Host::DialogIcon::Error);
}

} // namespace DialogHost
} // namespace Zeph
