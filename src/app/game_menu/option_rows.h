#pragma once
// The settings page of the grown title menu: 21 option rows on three tabs, their values loaded
// from and turned back into the settings record, and every label the runtime shows in the title
// copy (row labels, tab header, title item texts).
#include <span>
#include <string>
#include <string_view>

#include "app/settings/settings.h"
#include "orbis/common/types.h"

namespace Zeph::GameMenu {

inline constexpr u32 kOptionCount = 21;
inline constexpr u32 kRowsPerTab = 10; // rows 0-8 and the tab header
inline constexpr u32 kTabCount = 3;
inline constexpr s32 kEmptyRow = -1;

enum Option : u32 {
    AspectRatio, Resolution, FrameRate, DisplayMode, Vrr, VSync, NvidiaReflex, Hdr10, Msaa, TextureFiltering,
    PostEffects, Scaler, MotionBlur, DepthOfField, Bloom, SkipOpeningLogos, SkipVideos, Cinematics4k,
    ShaderMechanism, ShaderRecompilation, LazyAot,
};

struct OptionRow {
    std::string_view name;
    std::span<const std::string_view> values;
    u32 selection;
    float width; // of the English name, in points
};

// The rows as they stand now, and the selections as loaded (or as the live rows last set them).
std::span<OptionRow> Rows();
u32 LoadedSelection(u32 option);
void SetLoadedSelection(u32 option, u32 selection);
u32 CurrentTab();
void SetCurrentTab(u32 tab);
// The option on a row of the current tab, or kEmptyRow.
s32 OptionOnRow(u32 row);

void LoadOptionValues(const Settings& settings);
// After an Aspect Ratio change: the Resolution row shows the new class and its remembered choice.
void SelectResolutionList();
// Resolution remembers its selection for the class shown.
void RememberResolution();
bool IsRowSelectable(u32 row);
void BuildSettingsFromOptions(Settings& out);

// The label texts, in the current UI language.
std::string RowLabel(u32 row);
std::string TabHeader();
std::string FormatOptionLogLine(u32 option);
float EstimatedWidth(std::string_view text);

// Writers into the title copy's slots; nothing while there is no copy.
void WriteRowLabel(u32 row);
void WriteAllRowLabels();
void WriteTitleItemLabels(bool saves);

} // namespace Zeph::GameMenu
