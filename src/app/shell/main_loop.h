#pragma once
// The main thread's event loop: waits for SDL events without spinning, hides the idle cursor,
// draws the overlay while it has work, raises its priority while the splash shows, performs
// restarts, takes the debug keys and routes every other event to the audio focus mute, the
// overlay, the presenter and the pad layer.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "orbis/common/types.h"

union SDL_Event;
struct SDL_KeyboardEvent;

namespace Zeph {

struct Settings;
class FrameGate;

// Where the loop hands events to the overlay screens. The default takes no events and asks the
// reset question through the overlay's prompt.
class OverlayScreens {
public:
    virtual ~OverlayScreens() = default;
    // True when the screens took the event.
    virtual bool Consume(const SDL_Event& event);
    // Shows the reset-settings prompt; false when there is no prompt to show.
    virtual bool ShowResetPrompt();
    // The prompt's answer, 0 while it waits (1 Yes, 2 No).
    virtual s32 ResetPromptAnswer();
    virtual void CloseResetPrompt();
    // A save import was asked for by the player (`requested`) or by the game reaching its menu;
    // the flow belongs to the save-import screens.
    virtual void StartSaveImport(bool requested, const std::filesystem::path& game_folder);
    // Steps the save-import screens, on every pass; true once their restart took over.
    virtual bool StepSaveImport();
    // While the save-import screens are open no other modal flow starts.
    virtual bool SaveImportOpen();
};

constexpr u32 kCursorHideMs = 3000;
constexpr s32 kOverlayFrameMs = 16;

// The wait before the next event: none (-1) while the cursor needs no deadline, capped at one
// overlay frame while the overlay has work.
s32 LoopWaitTimeout(bool away, bool cursor_hidden, u32 elapsed_ms, bool overlay_busy);

// Routes one event; the exit code once the loop is to end.
std::optional<int> RouteEvent(const SDL_Event& event, OverlayScreens& screens);

// What the loop needs beyond SDL, replaceable in tests.
struct LoopContext {
    std::filesystem::path game_folder;
    // The restart hand-over; RestartWithSettings when empty.
    std::function<void(const std::filesystem::path&, const Settings*, bool)> restart;
    // An error box; SDL's simple message box when empty.
    std::function<void(const std::string& title, const std::string& text)> error_box_for_test;
    // The debug level the keys look at; the process's when unset.
    std::optional<u32> debug_level;
    FrameGate* gate = nullptr; // the process's when null
    // Whether the pointer is over the main window; SDL's mouse focus when empty.
    std::function<bool()> pointer_over_window_for_test;
};

// The main thread runs raised while the start-up splash shows (state 1) and goes back to its own
// priority once the splash is over (state 2), once in the life of the process.
struct SplashPriority {
    static constexpr int kSplashRaise = 5; // nice steps
    // The thread's nice value and its change; the calling thread's when empty.
    std::function<int()> get;
    std::function<bool(int)> set;
    bool raised = false;
    bool finished = false;
    int saved = 0;

    void Update(s32 splash_state);
};

// The debug keys (F2 pause, F9 capture, RIGHT step while paused); true when the key was taken.
bool HandleDebugKey(const SDL_KeyboardEvent& key, FrameGate& gate, bool& right_stepping);

// Runs until a quit and returns its exit code.
int RunMainLoop(OverlayScreens& screens);
int RunMainLoop(OverlayScreens& screens, const LoopContext& context);

// Queues a restart with a heap copy of `settings`; false (and the copy freed) when SDL refuses.
bool PostRestartRequest(const Settings& settings);
// Queues a just-in-time restart, which writes no settings.
bool PostDefaultSettingsRequest();

// The game opened its menu-loop file: the session is in game, and the first time in the process a
// save-import trigger is posted (tried again on a later open when it could not be posted).
void NoteMenuLoopOpened();

// Wakes the loop with a quit event, for a stop asked for from another thread; runs the exit
// sequence itself when the event cannot be queued.
void WakeMainLoop();

// The loop of play mode; ends the process through the exit sequence.
[[noreturn]] void MainLoop(const std::filesystem::path& log_path, const std::filesystem::path& game_folder);

} // namespace Zeph
