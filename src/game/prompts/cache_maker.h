#pragma once
// Makes the prompt cache file from the game's UI and font archives, once, and installs it whole.
// A failure is logged and leaves the native prompts (and any older cache) in place.
#include <filesystem>

#include "game/prompts/variant_builder.h"

namespace Zeph::PromptModels {

// Builds from `ui_wad` and the R_LANG_EN.WAD beside it and replaces `cache` through
// "<cache>.<pid>.tmp". True when the new cache is in place; never throws.
bool MakeCache(const std::filesystem::path& ui_wad, const std::filesystem::path& cache,
               const VariantToolkit& toolkit);

} // namespace Zeph::PromptModels
