#include "app/shell/main_loop.h"

#include <SDL.h>
#include <SDL_vulkan.h>
#include <cmath>

#include "app/presenter/pacer.h"
#include "app/presenter/presenter.h"
#include "app/shell/main_window.h"
#include "app/shell/shell.h"
#include "app/shell/window_modes.h"
#include "input/input_events.h"
#include "orbis/internals/audio_out/audio_out.h"
#include "ui/input_tracker.h"
#include "ui/overlay.h"

namespace Zeph {

bool OverlayScreens::Consume(const SDL_Event&) {
    return false;
}

s32 LoopWaitTimeout(bool away, bool cursor_hidden, u32 elapsed_ms, bool overlay_busy) {
    s32 timeout = -1;
    if (!away && !cursor_hidden) {
        timeout = elapsed_ms >= kCursorHideMs ? 0 : static_cast<s32>(kCursorHideMs - elapsed_ms);
    }
    if (overlay_busy && (timeout < 0 || timeout > kOverlayFrameMs)) {
        timeout = kOverlayFrameMs;
    }
    return timeout;
}

namespace {

bool IsMainWindowEvent(const SDL_Event& event) {
    return MainWindow && event.window.windowID == SDL_GetWindowID(MainWindow);
}

void UpdateDisplay() {
    Presenter::State& presenter = Presenter::Get();
    if (!presenter.window || !presenter.pacer) {
        return;
    }
    SDL_DisplayMode mode{};
    const int display = SDL_GetWindowDisplayIndex(presenter.window);
    const float rate = display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0
                           ? static_cast<float>(mode.refresh_rate)
                           : 0.0f;
    presenter.pacer->displayRefreshNs = RefreshPeriodNs(rate);
}

} // namespace

std::optional<int> RouteEvent(const SDL_Event& event, OverlayScreens& screens) {
    if (event.type == SDL_QUIT || event.type == Input::kQuitEvent) {
        return 0;
    }
    bool display_change = event.type == SDL_DISPLAYEVENT;
    if (event.type == SDL_WINDOWEVENT) {
        const auto what = event.window.event;
        if ((what == SDL_WINDOWEVENT_FOCUS_GAINED || what == SDL_WINDOWEVENT_FOCUS_LOST) && IsMainWindowEvent(event)) {
            // The keyboard focus is the truth; the event only says when to look.
            Libraries::AudioOut::SetWindowFocus(SDL_GetKeyboardFocus() == MainWindow);
        }
        if (what == SDL_WINDOWEVENT_SIZE_CHANGED && IsMainWindowEvent(event)) {
            int w = 0;
            int h = 0;
            SDL_Vulkan_GetDrawableSize(MainWindow, &w, &h);
            Input::SetWindowPixelSize(w, h);
        }
        display_change = display_change || what == SDL_WINDOWEVENT_DISPLAY_CHANGED;
    }
    const bool consumed = screens.Consume(event) || Overlay::HandleEvent(event);
    if (Overlay::IsBusy()) {
        Overlay::DrawFrame();
    }
    if (display_change) {
        UpdateDisplay();
    }
    if (!consumed) {
        Input::RouteInputEvent(event);
    }
    return std::nullopt;
}

int RunMainLoop(OverlayScreens& screens) {
    if (MainWindow) {
        Input::SetInputWindow(MainWindow);
    }
    u32 last_mouse = SDL_GetTicks();
    bool cursor_hidden = SDL_ShowCursor(SDL_QUERY) == SDL_DISABLE;
    for (;;) {
        const bool away = !MainWindow || SDL_GetMouseFocus() != MainWindow;
        const u32 elapsed = SDL_GetTicks() - last_mouse;
        const bool hide = !away && elapsed >= kCursorHideMs;
        if (hide != cursor_hidden && MainWindow) {
            Overlay::SetCursorHidden(hide);
            cursor_hidden = hide;
        }
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, LoopWaitTimeout(away, cursor_hidden, elapsed, Overlay::IsBusy())) == 0) {
            if (Overlay::IsBusy()) {
                Overlay::DrawFrame();
            }
            continue;
        }
        const bool mouse = (event.type >= SDL_MOUSEMOTION && event.type <= SDL_MOUSEWHEEL) ||
                           (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_ENTER);
        if (mouse) {
            last_mouse = SDL_GetTicks();
            if (cursor_hidden) {
                Overlay::SetCursorHidden(false);
                cursor_hidden = false;
            }
        }
        if (FatalErrorEvent != 0 && event.type == FatalErrorEvent) {
            return 1;
        }
        if (const auto exit_code = RouteEvent(event, screens)) {
            return *exit_code;
        }
    }
}

void MainLoop() {
    OverlayScreens screens;
    TerminateSelf(RunMainLoop(screens));
}

} // namespace Zeph
