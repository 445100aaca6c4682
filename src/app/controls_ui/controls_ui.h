#pragma once
// The controls and extras screen: the full-screen overlay with the Tools, Controls, Cheats and
// Patches and Help tabs, opened from the game's menu on the game's thread and drawn on the main
// thread. While it is up the game reads a neutral pad.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"
#include "ui/layer.h"
#include "ui/list_widgets.h"

namespace Zeph::ControlsUi {

constexpr s32 kControlsRows = 29;
constexpr s32 RowsPerTab[4] = {3, kControlsRows, 8, 29};

enum Action : s32 {
    NoAction = 0, Close, PreviousTab, NextTab, StartCapture, ResetRowAction, PreviousPromptStyle, NextPromptStyle,
    ToggleSingleButtonDodge, ToggleCursorHidden, ToggleCheat, ResetCheats, CompileShaders, ImportSaves,
    ResetSettings,
};

// What the screen reaches outside the overlay and input. Start-up fills what exists; a null entry
// is an action that fails (or, for the cheat switches, switches that are all unavailable).
struct ExtrasHooks {
    u8* live_flags = nullptr;           // 11 live patch switches, 0..7 the cheats
    const u8* live_available = nullptr; // 8 bytes (the cheat rows), 1 where the switch's code is installed
    void (*save_settings)() = nullptr;  // writes config.cfg from the settings in force
    bool (*request_prebuild)() = nullptr;
    // Posts the main loop's UI request: 0 import saves, 1 reset settings.
    bool (*post_ui_request)(s32 code) = nullptr;
};
void SetExtrasHooks(const ExtrasHooks& hooks);

// The binding-file writes the remapping makes; tests put a failing one in.
using BindingWriter = bool (*)(std::string_view action, bool (*filter)(std::string_view), 
                               const std::vector<std::string>& values, std::string_view extra_line);
void SetBindingWriterForTest(BindingWriter writer); // null: the input subsystem's

class Screen final : public Overlay::Layer {
public:
    void Draw() override;

    std::atomic<u8> open{0};
    std::atomic<u8> justOpened{0};
    u32 initialTab = 0;
    u8 fromTitleMenu = 0;
    u8 closeRequested = 0;
    u8 inputArmed = 0;
    u8 focusWindow = 0;
    u8 settingsDirty = 0;
    u8 compileScheduled = 0;
    u8 singleButtonDodge = 0;
    s32 failedAction = 0;
    ListState list;
    Rect tabRects[4] = {};
    std::string padBinding[kControlsRows];
    std::vector<std::string> keyBindings[kControlsRows];
    // A binding write failed: the rows were reloaded from the file and the detail pane says so.
    u8 bindingWriteFailed = 0;
    // The parts of the last frames that are copied while they do not change.
    ShapeRecord backdropShape;
    ShapeRecord headerShape;
    ShapeRecord hintShape;
    ShapeRecord rowShapes[kControlsRows];
    // The prompt style row's arrows as last drawn, from the row's top-left corner, for the mouse.
    ArrowAreas promptArrows;

    // Remapping.
    void LoadBindings();
    // The rows from a binding file's text (the older pause key moved through the writer).
    void LoadRowsFrom(const std::string& text);
    std::string PadBinding(s32 row) const;
    void AssignPadBinding(s32 row, const std::string& name);
    void AssignKeyBinding(s32 row, const std::string& name);
    void SetSingleButtonDodge(bool on);
    void ResetRow(s32 row);
    // One frame of a capture or of the wait after it.
    void CaptureStep();

    void RunAction(s32 action);

private:
    bool Write(std::string_view action, bool (*filter)(std::string_view), const std::vector<std::string>& values,
               std::string_view extra = {});
    void WriteFailed();
    void DrawTools(float unit, float detail_x, float body_top, float detail_w, float right, s32& mouse_action);
    void DrawControls(float unit, float detail_x, float body_top, float detail_w, s32& mouse_action);
    void DrawCheats(float unit, float detail_x, float body_top, float detail_w);
    void DrawHelp(float unit, float detail_x, float body_top, float detail_w);
    float DrawDetail(float unit, float detail_x, float body_top, float detail_w, const std::string& title,
                     const std::string& text);
    void HandleInput(s32 mouse_action);
};

// The frame's layout in pixels for a display of w x h.
struct ScreenGeometry {
    float unit, margin, left, right, header_top, band_top, band_height, body_top, body_height, list_width, detail_x,
        detail_width, hint_y;
};
ScreenGeometry LayoutFor(float w, float h);

Screen& TheScreen();

// From the game's menu thread: opens the screen on `tab` (0..3) unless it is up already.
void Open(u32 tab, bool fromTitleMenu);

// Any input of the screen held: Tab, arrows, Enter, keypad Enter, W/A/S/D, Space, Escape, the
// mouse buttons or a pad button.
bool AnyInputHeld();
bool AnyPadButtonHeld();

} // namespace Zeph::ControlsUi
