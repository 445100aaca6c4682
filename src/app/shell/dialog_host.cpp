#include "app/shell/dialog_host.h"

#include <SDL.h>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// A prompt without its window, for the log and stderr: its title and text, then its buttons as
// the window would draw them, "[key cap] label" each.
void WriteWithoutWindow(const PromptRequest& request) {
    std::string line = request.title + ": " + PromptText(request);
    const std::vector<Prompt::ButtonText> buttons = Prompt::ButtonTexts(request);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        line += (i == 0 ? "\n[" : "  [") + buttons[i].key + "] " + buttons[i].label;
    }
    Common::Log::WriteLine(line);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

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
    if (const auto answer = TestPromptAnswer()) {
        WriteWithoutWindow(request);
        return *answer;
    }
    // Nobody could answer a window without a display: the host's box then prints the prompt and
    // gives its default, OK or No.
    if (!Host::HasDisplay()) {
        if (request.question) {
            return Host::AskYesNo(request.title, PromptText(request), false) ? 1 : 2;
        }
        Host::ShowMessageBox(request.title, PromptText(request), Host::DialogIcon::Error);
        return 1;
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

} // namespace DialogHost
} // namespace Zeph
