#include "app/shell/main_loop.h"

#include <SDL.h>
#include <atomic>
#include <cerrno>
#include <SDL_vulkan.h>
#include <imgui.h>
#include <cmath>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

#include "app/crash/crash.h"
#include "app/overlay_screens/save_import_screens.h"
#include "app/settings/emulator_settings.h"
#include "app/settings/settings.h"
#include "app/shell/exit_sequence.h"
#include "app/shell/frame_gate.h"
#include "orbis/common/splash_board.h"
#include "app/shell/input_injection.h"
#include "app/shell/main_thread_jobs.h"
#include "app/shell/launch_session.h"
#include "app/shell/restart.h"
#include "app/shell/stop_request.h"
#include "app/translation/translate.h"
#include "host/dialog.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

#include "app/presenter/frame_queue.h"
#include "app/presenter/pacer.h"
#include "app/presenter/presenter.h"
#include "app/shell/main_window.h"
#include "app/shell/shell.h"
#include "app/shell/window_modes.h"
#include "input/input_events.h"
#include "orbis/internals/audio_out/audio_out.h"
#include "ui/input_tracker.h"
#include "ui/overlay.h"
#include "ui/prompt.h"

namespace Zeph {

bool OverlayScreens::Consume(const SDL_Event&) {
    return false;
}
bool OverlayScreens::ShowResetPrompt() {
    Overlay::RaiseInputCapture();
    Prompt::Request request;
    request.title = TranslateUi("Reset settings");
    request.message = TranslateUi("Do you want to reset the settings?");
    request.detail = TranslateUi("The game will restart with the default Ostrevel settings. Saves are preserved.");
    request.question = true;
    Prompt::Show(std::move(request));
    return true;
}
s32 OverlayScreens::ResetPromptAnswer() {
    return static_cast<s32>(Prompt::Answer.load());
}
void OverlayScreens::CloseResetPrompt() {
    Prompt::Close();
    Overlay::LowerInputCapture();
}
void OverlayScreens::StartSaveImport(bool requested, const std::filesystem::path& game_folder) {
    SaveImport::BeginScreens(requested, game_folder);
}
bool OverlayScreens::StepSaveImport() {
    return SaveImport::StepScreens();
}
bool OverlayScreens::SaveImportOpen() {
    return SaveImport::CurrentState() != SaveImport::ScreenState::Closed;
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
    bool redraw = false;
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
        // What the window shows may be gone (uncovered, restored, resized, its focus drawn): the
        // last frame again, also while the game draws nothing new (paused, stalled).
        redraw = what == SDL_WINDOWEVENT_EXPOSED || what == SDL_WINDOWEVENT_RESTORED ||
                 what == SDL_WINDOWEVENT_FOCUS_GAINED || what == SDL_WINDOWEVENT_FOCUS_LOST ||
                 what == SDL_WINDOWEVENT_SIZE_CHANGED;
    }
    const bool consumed = screens.Consume(event) || Overlay::HandleEvent(event);
    if (Overlay::IsBusy()) {
        Overlay::DrawFrame();
    }
    if (display_change) {
        UpdateDisplay();
    }
    if (redraw || display_change) {
        Presenter::RequestRedraw();
    }
    if (!consumed) {
        Input::RouteInputEvent(event);
    }
    return std::nullopt;
}

bool HandleDebugKey(const SDL_KeyboardEvent& key, FrameGate& gate, bool& right_stepping) {
    switch (key.keysym.scancode) {
    case SDL_SCANCODE_F2:
        gate.TogglePause();
        return true;
    case SDL_SCANCODE_F9:
        return gate.CaptureNextFrame();
    case SDL_SCANCODE_RIGHT:
        if (key.repeat) {
            // A held key steps once; its repeats stay the debugger's.
            return right_stepping;
        }
        right_stepping = gate.Step();
        return right_stepping;
    default:
        return false;
    }
}

namespace {

void ShowErrorBox(const LoopContext& context, const std::string& title, const std::string& text) {
    if (context.error_box_for_test) {
        context.error_box_for_test(title, text);
        return;
    }
    // Without a display the box prints its text and returns.
    Host::ShowMessageBox(title, text, Host::DialogIcon::Error);
}

bool PushRestart(Settings* settings, bool just_in_time) {
    if (RestartEvent == 0) {
        return false;
    }
    SDL_Event event;
    SDL_zero(event);
    event.type = RestartEvent;
    event.user.data1 = settings;
    event.user.data2 = just_in_time ? settings : nullptr;
    return SDL_PushEvent(&event) == 1;
}

// Best effort: an ordinary user may not raise a priority.
int CurrentNice() {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}
bool SetNice(int value) { return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), value) == 0; }

} // namespace

void SplashPriority::Update(s32 splash_state) {
    if (finished) {
        return;
    }
    if (splash_state == 1 && !raised) {
        saved = get ? get() : CurrentNice();
        raised = set ? set(saved - kSplashRaise) : SetNice(saved - kSplashRaise);
        // A refused raise leaves nothing to restore.
        finished = !raised;
    } else if (splash_state == 2) {
        if (raised) {
            set ? set(saved) : SetNice(saved);
        }
        finished = true;
    }
}

int RunMainLoop(OverlayScreens& screens) {
    return RunMainLoop(screens, LoopContext{});
}

int RunMainLoop(OverlayScreens& screens, const LoopContext& context) {
    if (MainWindow) {
        Input::SetInputWindow(MainWindow);
    }
    static const u32 process_debug_level = Common::DebugLevel();
    const u32 debug_level = context.debug_level.value_or(process_debug_level);
    FrameGate& gate = context.gate ? *context.gate : ProcessFrameGate();
    // Injected input and other threads' SDL work run here while the loop runs.
    MainThread::Adopt();
    GameWindowId.store(MainWindow ? SDL_GetWindowID(MainWindow) : 0);
    // From here the game window's overlay draws: another thread's blocking message shows in it, not
    // in a system box the pad cannot answer. Once the loop ends nobody draws it, and such a
    // message gives up its wait.
    const bool ui = MainWindow != nullptr && ImGui::GetCurrentContext() != nullptr;
    if (ui) {
        Overlay::SetUiAvailable(true);
    }
    struct LoopEnd {
        bool ui;
        ~LoopEnd() {
            if (ui) {
                Overlay::SetUiAvailable(false);
            }
            GameWindowId.exchange(0);
            MainThread::Close();
        }
    } loop_end{ui};
    u32 last_mouse = SDL_GetTicks();
    bool cursor_hidden = SDL_ShowCursor(SDL_QUERY) == SDL_DISABLE;
    bool reset_pending = false;
    bool right_stepping = false;
    SplashPriority splash;
    for (;;) {
        splash.Update(static_cast<s32>(Splash::ShowState.load()));
        if (screens.StepSaveImport()) {
            return 0; // the replacement runs the game with the imported saves
        }
        if (reset_pending) {
            const s32 answer = screens.ResetPromptAnswer();
            if (answer != 0) {
                screens.CloseResetPrompt();
                reset_pending = false;
                if (answer == 1) {
                    // The defaults are written into config.cfg by the restart.
                    auto* defaults = new Settings{};
                    if (!PushRestart(defaults, false)) {
                        const std::string error = SDL_GetError();
                        delete defaults;
                        ShowErrorBox(context, TranslateUi("Could not restart the game"), error);
                    }
                }
            }
        }
        // A modal flow (the reset question, the save import) keeps the cursor shown for its clicks.
        const bool over = context.pointer_over_window_for_test ? context.pointer_over_window_for_test()
                                                      : SDL_GetMouseFocus() == MainWindow;
        const bool away = !MainWindow || reset_pending || screens.SaveImportOpen() || !over;
        const u32 elapsed = SDL_GetTicks() - last_mouse;
        // The player's switch keeps the cursor hidden over the window even while the mouse moves.
        const bool keep_hidden = (Overlay::KeepCursorHidden.load() & 1) != 0;
        const bool hide = !away && (keep_hidden || elapsed >= kCursorHideMs);
        if (hide != cursor_hidden && MainWindow) {
            Overlay::SetCursorHidden(hide);
            cursor_hidden = hide;
        }
        SDL_Event event;
        const int got = SDL_WaitEventTimeout(&event, LoopWaitTimeout(away, cursor_hidden, elapsed, Overlay::IsBusy()));
        // A stop signal ends the loop with its own code, whatever the event that woke it.
        if (const int stop = StopExitCode(); stop != 0) {
            return stop;
        }
        if (got == 0) {
            if (Overlay::IsBusy()) {
                Overlay::DrawFrame();
            }
            continue;
        }
        if (MainThread::RunJob(event)) {
            continue;
        }
        const bool mouse = (event.type >= SDL_MOUSEMOTION && event.type <= SDL_MOUSEWHEEL) ||
                           (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_ENTER);
        if (mouse) {
            last_mouse = SDL_GetTicks();
            if (cursor_hidden && (Overlay::KeepCursorHidden.load() & 1) == 0) {
                Overlay::SetCursorHidden(false);
                cursor_hidden = false;
            }
        }
        if ((SaveImportTriggerEvent != 0 && event.type == SaveImportTriggerEvent) ||
            (SaveImportRequestEvent != 0 && event.type == SaveImportRequestEvent)) {
            // One modal flow at a time: a second request while one runs is dropped.
            if (!reset_pending && !screens.SaveImportOpen()) {
                if (event.type == SaveImportRequestEvent && event.user.code != 0) {
                    reset_pending = screens.ShowResetPrompt();
                } else {
                    screens.StartSaveImport(event.type == SaveImportRequestEvent, context.game_folder);
                }
            }
            continue;
        }
        if (RestartEvent != 0 && event.type == RestartEvent) {
            std::unique_ptr<Settings> settings(static_cast<Settings*>(event.user.data1));
            const bool just_in_time = event.user.data2 != nullptr;
            try {
                if (context.restart) {
                    context.restart(context.game_folder, settings.get(), just_in_time);
                } else {
                    RestartWithSettings(context.game_folder, settings.get(), just_in_time);
                }
                return 0;
            } catch (const std::exception& e) {
                Common::Log::WriteLine(std::string("Settings restart failed: ") + e.what());
                ShowErrorBox(context, TranslateUi("Could not restart the game"), e.what());
            }
            continue;
        }
        if (FatalErrorEvent != 0 && event.type == FatalErrorEvent) {
            return 1;
        }
        if (event.type == SDL_KEYDOWN && (debug_level == 1 || debug_level == 2) &&
            HandleDebugKey(event.key, gate, right_stepping)) {
            continue;
        }
        if (const auto exit_code = RouteEvent(event, screens)) {
            return *exit_code;
        }
    }
}

bool PostRestartRequest(const Settings& settings) {
    auto* copy = new Settings(settings);
    if (!PushRestart(copy, false)) {
        delete copy;
        return false;
    }
    return true;
}

bool PostDefaultSettingsRequest() {
    auto* defaults = new Settings{};
    if (!PushRestart(defaults, true)) {
        delete defaults;
        return false;
    }
    return true;
}

void NoteMenuLoopOpened() {
    Splash::MenuReached.store(true, std::memory_order_release);
    LaunchSession::MarkInGame();
    static std::atomic<bool> fired{false};
    if (!fired.exchange(true) && (SaveImportTriggerEvent == 0 || !Input::PostUserEvent(SaveImportTriggerEvent))) {
        fired = false;
    }
}

void WakeMainLoop() {
    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_QUIT;
    if (SDL_PushEvent(&event) != 1) {
        // A full or closed queue cannot carry the quit; the exit cannot wait for the loop.
        ExitSequence(StopExitCode());
    }
}

void MainLoop(const std::filesystem::path& log_path, const std::filesystem::path& game_folder) {
    (void)log_path; // the exit sequence was given it with its hooks
    SetStopRoute(StopRoute::MainLoop, &WakeMainLoop);
    Input::StartInput(GetEmulatorSettings()->background_gamepad_input);
    if (MainWindow) {
        int w = 0;
        int h = 0;
        SDL_Vulkan_GetDrawableSize(MainWindow, &w, &h);
        Input::SetWindowPixelSize(w, h);
    }
    OverlayScreens screens;
    LoopContext context;
    context.game_folder = game_folder;
    const int exit_code = RunMainLoop(screens, context);
    // The window closed or the display went away while a fatal error is being reported: that
    // report ends the run, with its code. A stop signal still ends it now.
    if (StopExitCode() == 0) {
        AwaitDyingPath();
    }
    ExitSequence(exit_code);
}

} // namespace Zeph
