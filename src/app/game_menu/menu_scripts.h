#pragma once
// The builders of the grown title and options scripts. Each checks every byte it relies on before
// it writes; a mismatch leaves the copy empty and the game keeps its own script.
#include <cstddef>

#include "orbis/common/types.h"

namespace Zeph::GameMenu {

inline constexpr u32 kTitleScriptSize = 49'632;
inline constexpr u32 kOptionsScriptSize = 78'590;
inline constexpr std::size_t kTitleGrownEnd = 50'736; // the new records end here

// Build the copy from a loaded block of `length` bytes into Title() / Options(); true when built.
bool GrowTitleScript(const u8* block, std::size_t length);
bool GrowOptionsScript(const u8* block, std::size_t length);

// Whether a block is the options script: its size and "BrightnessSetting" at 59,725.
bool IsOptionsScript(const u8* block, std::size_t length);

// Points the two "Silence on Background" value references at the "No" or "Yes" slots.
void WriteSilenceValueRefs(bool muted);
// Rewrites the options copy's label groups that were written, in the current UI language.
void WriteOptionsLabels();
// The Trophies slot of the title copy.
void WriteTrophiesLabel();

} // namespace Zeph::GameMenu
