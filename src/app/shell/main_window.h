#pragma once
// The game window and everything that draws into it: SDL and the program's user events, the
// window with its display mode and icon, Vulkan, the overlay's UI context and the presenter.
#include <atomic>
#include <filesystem>

#include "app/crash/fatal_graphics.h"
#include "orbis/common/types.h"

struct SDL_Window;
struct ImFont;

namespace Zeph {

struct Settings;

extern SDL_Window* MainWindow;
// SDL user-event types, 0 until the block is registered.
extern u32 RestartEvent;
extern u32 SaveImportTriggerEvent;
extern u32 SaveImportRequestEvent;
// FatalErrorEvent is the fatal-error path's (app/crash/fatal_graphics.h).

struct UiFontSet {
    ImFont* title = nullptr;
    ImFont* display = nullptr;
    ImFont* body = nullptr;
    ImFont* body_semibold = nullptr;
};
extern UiFontSet UiFonts;

// The parts that need a GPU; tests of the window itself leave them out.
struct WindowParts {
    bool graphics = true;
    // Where the optional system fonts are looked up.
    std::filesystem::path system_font_folder = "/usr/share/fonts/truetype/dejavu";
    // Where the game's splash pictures are ("sce_sys/pic1.png", "sce_sys/pic0.png").
    std::filesystem::path game_folder;
};

// Once per process, on the main thread. Throws std::runtime_error with SDL's text on failure.
void CreateMainWindow(const Settings& settings, bool full);
void CreateMainWindow(const Settings& settings, bool full, const WindowParts& parts);

} // namespace Zeph
