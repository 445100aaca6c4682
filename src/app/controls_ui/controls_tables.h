/*
 * Holds the fixed text and lookup rows of the controls and extras screen as compile-time arrays,
 * with no functions of its own. The remapping code combines two of them: a ControlsRow gives the
 * action name under which a binding is read and written, and a PadInput turns a pressed pad key
 * into the name that is stored. Position carries meaning: a controls row's index also selects its
 * entry in the screen's padBinding and keyBindings, and the row constants, setting texts and tool
 * actions depend on the order too. The table lengths must agree with RowsPerTab.
 */
#pragma once
// The constant rows of the controls and extras screen.
#include "orbis/common/types.h"
#include "ui/key_state.h"

namespace Zeph::ControlsUi {

// One line of the Controls tab, either a setting or a remappable action. A setting leaves action
// and default_pad as empty strings.
struct ControlsRow {
    const char* label;
    // The row's pad value and its keys are both read and written under this one name, told apart
    // by the filter passed along with it. Changing the spelling would stop the row from finding
    // bindings already in a user's file.
    const char* action;      // the binding file's output name, or empty
    // Stands in while the file holds no pad value for the row, so it also counts as taken when
    // another row is given the same button. With an empty file, Pause reads as "back". Must not be
    // null, because a std::string is built from it.
    const char* default_pad; // or empty
    // Shares its numbering with PadInput::glyph and adds 17 to 20 for the stick directions, which
    // PadInputs does not list. 0 is the glyph of "cross" there, so 0 alone does not mean that a
    // row has no glyph.
    s32 glyph;               // shown when the row has no pad input name
    // Set only on the first row of a group, so moving that row means handing the text to the row
    // that takes its place.
    const char* section;     // starts a new section, or null
};

// Rows 0 to 2 are settings: the binding loops start at row 3, and ResetRow picks the settings by
// number. A row inserted near the top therefore affects those places and the constants below. The
// size must equal kControlsRows, the length of the screen's per-row arrays; a size larger than the
// list would still compile and leave rows full of null pointers.
inline constexpr ControlsRow ControlsRows[29] = {
    {"Controller Prompts", "", "", 0, nullptr},
    {"SINGLE BUTTON DODGE", "", "", 0, nullptr},
    {"KEEP MOUSE CURSOR HIDDEN", "", "", 0, nullptr},
    {"Light Attack", "square", "square", 2, "Combat"},
    {"Heavy Attack", "triangle", "triangle", 3, nullptr},
    {"Jump", "cross", "cross", 0, nullptr},
    {"Grab", "circle", "circle", 1, nullptr},
    {"Block", "l1", "l1", 4, nullptr},
    {"Interact", "r1", "r1", 5, nullptr},
    {"Prepare Item", "l2", "l2", 6, nullptr},
    {"Magic", "r2", "r2", 7, nullptr},
    {"L3", "l3", "l3", 8, nullptr},
    {"R3", "r3", "r3", 9, nullptr},
    {"Pause", "touchpad_right", "back", 12, "Menus"},
    {"Power Up Menu", "options", "options", 11, nullptr},
    {"Photo Mode", "touchpad_left", "", 0, nullptr},
    {"Left Analog Up", "axis_left_y_minus", "", 17, "Movement"},
    {"Left Analog Down", "axis_left_y_plus", "", 18, nullptr},
    {"Left Analog Left", "axis_left_x_minus", "", 19, nullptr},
    {"Left Analog Right", "axis_left_x_plus", "", 20, nullptr},
    {"Dodge", "dodge", "", 0, "Dodge"},
    {"Right Analog Up", "axis_right_y_minus", "", 17, nullptr},
    {"Right Analog Down", "axis_right_y_plus", "", 18, nullptr},
    {"Right Analog Left", "axis_right_x_minus", "", 19, nullptr},
    {"Right Analog Right", "axis_right_x_plus", "", 20, nullptr},
    {"D-Pad Up", "pad_up", "pad_up", 13, "D-Pad"},
    {"D-Pad Down", "pad_down", "pad_down", 14, nullptr},
    {"D-Pad Left", "pad_left", "pad_left", 15, nullptr},
    {"D-Pad Right", "pad_right", "pad_right", 16, nullptr},
};
// Counted from 0: three settings, then ten buttons from Light Attack at 3 to R3 at 12, which puts
// Pause at 13. These three constants are plain numbers and have to be recounted whenever a row
// moves.
inline constexpr s32 kPauseRow = 13;
// Its action, "touchpad_left", is where older files kept the pause key, so LoadRowsFrom clears
// this row's keys when it moves them to Pause.
inline constexpr s32 kPhotoRow = 15;
// Comes right after the four left stick rows, 16 to 19. SetSingleButtonDodge may give this row a
// default key.
inline constexpr s32 kDodgeRow = 20;

// Ties a name in the binding file to the key that is polled for it. The name is compared as text
// with the rows' bindings, so it must be spelled like default_pad: "back" here matches the default
// of Pause.
struct PadInput {
    const char* name;
    s32 glyph;
    UiInput::Key key;
};

// In capture order.
inline constexpr PadInput PadInputs[17] = {
    {"cross", 0, UiInput::Key::GamepadFaceDown},   {"circle", 1, UiInput::Key::GamepadFaceRight},
    {"square", 2, UiInput::Key::GamepadFaceLeft},  {"triangle", 3, UiInput::Key::GamepadFaceUp},
    {"l1", 4, UiInput::Key::GamepadL1},            {"r1", 5, UiInput::Key::GamepadR1},
    {"l2", 6, UiInput::Key::GamepadL2},            {"r2", 7, UiInput::Key::GamepadR2},
    {"l3", 8, UiInput::Key::GamepadL3},            {"r3", 9, UiInput::Key::GamepadR3},
    {"options", 11, UiInput::Key::GamepadStart},   {"back", 12, UiInput::Key::GamepadBack},
    {"pad_up", 13, UiInput::Key::GamepadDpadUp},   {"pad_down", 14, UiInput::Key::GamepadDpadDown},
    {"pad_left", 15, UiInput::Key::GamepadDpadLeft}, {"pad_right", 16, UiInput::Key::GamepadDpadRight},
    {"guide", 10, UiInput::Key::GamepadGuide},
};

// AUTO sits at index 0, in line with ResetRow, which returns the prompt style to 0.
inline constexpr const char* PromptStyleNames[4] = {"AUTO", "PLAYSTATION", "XBOX", "PC"};
// Entry n explains row n of ControlsRows, for the settings rows 0 to 2.
inline constexpr const char* SettingRowHelp[3] = {
    "AUTO follows your input. Select a style to keep showing its prompts.",
    "Press Dodge while moving to evade in that direction. At rest, Dodge evades backward.",
    "Keeps the cursor hidden in the game window, even while using the mouse. For keyboard and mouse play.",
};
// In the same order as the help texts: the prompt style has four values to step through, the other
// two rows are on/off switches.
inline constexpr const char* SettingRowHints[3] = {"Adjust", "Toggle", "Toggle"};

// The action is an Action value from controls_ui.h, kept as a plain number because this header
// does not include that enum.
struct ToolRow {
    const char* label;
    const char* description;
    const char* button;
    s32 action;
};
// Counting the Action enum from NoAction = 0 gives CompileShaders 12, ImportSaves 13 and
// ResetSettings 14. An enumerator added before them shifts these values, and the numbers here must
// follow.
inline constexpr ToolRow ToolRows[3] = {
    {"Compile shaders", "Forces shader precompilation on the next restart to prevent stutters.",
     "Schedule compilation", 12},
    {"Import saves", "Import saves from KelvarPort or brinePS4 to continue playing here.", "Choose source", 13},
    {"Reset settings", "Resets Ostrevel settings. Saves are preserved.", "Reset to defaults", 14},
};

// The category is repeated on each row, unlike ControlsRow::section, which marks only the start of
// a group.
struct HelpRow {
    const char* category;
    const char* option;
    const char* help;
};
// Rows of one category stand together: 8 Display, 7 Graphics, 5 Other, 2 Audio, 4 Controls and 3
// Tools make up the 29 that RowsPerTab gives the last tab. ControlsRows has the same length, but
// the two tables are not parallel.
inline constexpr HelpRow HelpRows[29] = {
    {"Display", "Aspect Ratio", "The shape of the picture."},
    {"Display", "Resolution", "The resolution the game renders at. 1080p is the original. Higher looks sharper and needs more GPU power and video memory."},
    {"Display", "Display Mode", "Windowed: a resizable window, opened maximized. Borderless: full screen at the desktop's current resolution and refresh rate. Exclusive: full screen, switching the display to the closest mode that holds the game's resolution, up to the desktop's, at the refresh rate closest to the chosen FPS; with VRR, the highest."},
    {"Display", "HDR10", "Maps the game's SDR picture to HDR10 and uses the brightness Windows reports for the display. Needs HDR on for the display."},
    {"Display", "Frame Rate", "The game runs at 30, 40, 60, 120, 240 or 480 FPS with deltatime. Higher FPS needs more CPU and GPU power."},
    {"Display", "VRR", "For G-SYNC and FreeSync displays, in full screen. The display runs at its highest refresh rate and follows the game FPS."},
    {"Display", "VSync", "FIFO waits for the display: no tearing, the most input lag. Mailbox also waits, with less lag and extra GPU work. Off does not wait: the least lag, and the picture may tear. A mode your driver lacks falls back to FIFO. Mailbox presents through the desktop, so on Windows it runs Exclusive as borderless."},
    {"Display", "NVIDIA Reflex", "Lowers input lag when the GPU is the limit, at a small cost in frame rate and frame pacing. Needs an NVIDIA GPU and driver that support Reflex."},
    {"Graphics", "MSAA", "Smooths jagged edges in the game's own rendering. 2x is the original. 4x is smoother and needs more GPU power and video memory."},
    {"Graphics", "Texture Filtering", "Trilinear is the original. 4x to 16x anisotropic filtering replaces it, keeping textures sharp at steep angles for a small GPU cost."},
    {"Graphics", "Post Effects", "Smooths jagged edges at different stages. SMAA filters the 3D scene. CMAA2 and Fast Adaptive AA filter the finished image before scaling. SMAA + FAAA combines both stages."},
    {"Graphics", "Scaler", "How the picture is resized when its resolution and the display's differ. Bilinear / Bilinear uses bilinear both ways, the fastest. FSR 1 / Lanczos 2 uses FSR 1 to enlarge and Lanczos 2 to shrink, keeping more detail."},
    {"Graphics", "Motion Blur", "The game's motion blur while the camera turns. Off keeps the picture sharp and costs a little less GPU."},
    {"Graphics", "Depth of Field", "Blurs what is out of focus in cutscenes and close-ups. Off keeps the whole picture sharp and costs a little less GPU."},
    {"Graphics", "Bloom", "Adds a glow around bright areas. Off costs a little less GPU. The game's menus keep bloom so their text stays legible."},
    {"Other", "Skip Opening Logos", "Skips the opening logos."},
    {"Other", "Skip Videos with X", "Skips any game cutscene when pressing Cross, A or the equivalent keyboard key."},
    {"Other", "Shader Mechanism", "AOT prepares the shaders before you play, so stutter is rare; JIT translates each shader the first time it is used, which can stutter. With AOT, JIT still covers what the preparation missed. On the preparation screen, hold Esc or Circle to skip compilation."},
    {"Other", "Shader Recompilation", "How shaders are translated during gameplay. Async: no stutter, but an object can appear a moment late. Sync: nothing appears late, but a hitch is possible."},
    {"Other", "Lazy AOT", "On: each launch prepares a quarter of the game's shaders, so the first launch is short and all are ready after four. Off: one launch prepares them all. The EBOOT's shaders and the packaged recipes are always prepared in full."},
    {"Audio", "Vibration", "The strength of the controller's vibration, from 0% (off) to 100% (default)."},
    {"Audio", "Silence on Background", "Mutes the game while its window is in the background."},
    {"Controls", "Controller Prompts", "AUTO follows your input method. PlayStation, Xbox and PC force that specific style."},
    {"Controls", "SINGLE BUTTON DODGE", "Adds a Dodge action: press it while moving to evade that way, or at rest to evade backward, instead of flicking the right stick."},
    {"Controls", "KEEP MOUSE CURSOR HIDDEN", "Keeps the cursor hidden in the game window, even while the mouse moves."},
    {"Controls", "Remap Controls", "Two actions cannot be mapped to the same button, except for dodge and Photo Mode."},
    {"Tools", "Compile shaders", "Schedules an AOT shader preparation for the next launch."},
    {"Tools", "Import saves", "Imports saves from brinePS4 or KelvarPort."},
    {"Tools", "Reset settings", "Restarts with the default Ostrevel settings. Saves are kept."},
};

// Text only: the state of a cheat lives in ExtrasHooks, where live_flags 0..7 and live_available
// are laid out by cheat row. Reordering the rows without those bytes would put a label on another
// cheat's switch.
struct CheatRow {
    const char* label;
    const char* author;
    const char* description;
    const char* note; // or null
};
// The authors are credited neutrally: the switches were made for this runtime.
inline constexpr CheatRow CheatRows[8] = {
    {.label = "Infinite Health",
     .author = "Runtime patch set",
     .description = "Varkel's health stays full, whatever hits him. Enemies are not affected.",
     .note = "Turning it off does not take back health that was already refilled."},
    {.label = "Infinite Magic",
     .author = "Runtime patch set",
     .description = "The magic meter stays full, so magic attacks can be used back to back.",
     .note = nullptr},
    {.label = "Infinite Item Meter",
     .author = "Runtime patch set",
     .description = "The item meter stays full: the Bow of Lyrren, the Head of Sorvan and the Boots of Tavio never run dry.",
     .note = nullptr},
    {.label = "Infinite Rage of Tharsk",
     .author = "Runtime patch set",
     .description = "The Rage of Tharsk meter stays full, so the Blade of Aethon can be drawn at any time.",
     .note = nullptr},
    {.label = "Max Red Orbs",
     .author = "Runtime patch set",
     .description = "Red orbs stay at the maximum, so every weapon and magic upgrade can be bought.",
     .note = "Turning it off keeps the orbs you have at that moment."},
    {.label = "Infinite Double Jumps",
     .author = "Runtime patch set",
     .description = "Varkel can jump again in the air as many times as you like, without landing.",
     .note = "Some gaps can be flown over. Turn it off if a scripted jump behaves oddly."},
    {.label = "Unlock Chaos Difficulty",
     .author = "Runtime patch set",
     .description = "Chaos, the hardest difficulty, can be chosen in New Game without finishing the game first.",
     .note = "Turn it on before New Game. It does not change the difficulty of an existing save."},
    {.label = "Automatic QTE",
     .author = "Runtime patch set",
     .description = "Quick-time prompts answer themselves: single presses, repeated presses, holds and stick rotations.",
     .note = nullptr},
};

} // namespace Zeph::ControlsUi
