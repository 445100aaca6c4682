#include "host/dialog.h"

#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Host {
namespace {

Uint32 Flags(DialogIcon icon) {
    switch (icon) {
    case DialogIcon::Error:
        return SDL_MESSAGEBOX_ERROR;
    case DialogIcon::Warning:
        return SDL_MESSAGEBOX_WARNING;
    case DialogIcon::Information:
        break;
    }
    return SDL_MESSAGEBOX_INFORMATION;
}

void ToStderr(const std::string& caption, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
}

} // namespace

bool HasDisplay() {
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver != nullptr && std::strcmp(driver, "dummy") == 0) {
        return false;
    }
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (wl != nullptr && *wl != '\0');
}

void ShowMessageBox(const std::string& caption, const std::string& text, DialogIcon icon) {
    // A scripted run answers its prompts through ZEPH_PROMPT_ANSWER and has nobody to close a box
    // (a crash's box would hold the process for good): the text goes to stderr only.
    if (std::getenv("ZEPH_PROMPT_ANSWER") != nullptr || !HasDisplay() ||
        SDL_ShowSimpleMessageBox(Flags(icon), caption.c_str(), text.c_str(), nullptr) != 0) {
        ToStderr(caption, text);
    }
}

} // namespace Host
