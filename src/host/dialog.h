#pragma once
// Message boxes. Without a display (no DISPLAY/WAYLAND_DISPLAY, or SDL_VIDEODRIVER=dummy as in
// tests) the caption and text go to stderr and the call returns at once.
#include <string>

namespace Host {

enum class DialogIcon { Error, Warning, Information };

// True when a message box can be shown to a person.
bool HasDisplay();
// Shows a modal box with one OK button and returns when it is closed.
void ShowMessageBox(const std::string& caption, const std::string& text, DialogIcon icon);

} // namespace Host
