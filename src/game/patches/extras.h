#pragma once
// Cheats, the automatic answer to quick-time prompts and the post effects the player switches while
// the game runs: one live byte each, read by generated stubs at the game's own sites, and the
// snapshot of the live extras written back to config.cfg.
#include <array>
#include <functional>
#include <vector>

#include "game/patches/memory_patch.h"
#include "orbis/common/types.h"

namespace Core {
class MemoryManager;
}

namespace Zeph::Patches {

// Switches 0-6 cheats, 7 Auto QTE, 8 motion blur, 9 depth of field, 10 bloom; 0 off, else on.
extern u8 LiveFlags[11];
// For switches 0-7: 1 when its code was patched into this executable.
extern u8 LiveFlagAvailable[8];

// What the extras builder did, for the installer's log and for tests.
struct ExtrasResult {
    u32 records = 0;    // "extras" records applied
    u32 stubs = 0;      // 128-byte slots used
    u32 qte_kinds = 0;  // quick-time prompt kinds patched
    bool applied = false;
};

// Maps "zeph extras stubs" behind the module's reserved range, finds the sites by signature, writes
// a stub per site and applies the "extras" batch. Every failure is logged and only leaves the
// extras unavailable.
ExtrasResult InstallExtras(Core::MemoryManager& memory, const PatchImage& image, u32 debug_level);

// The signatures the extras look for: the cheat rows, the quick-time kinds, then the bloom site and
// the bloom values.
std::vector<const char*> ExtrasSignaturesForTest();

// The live extras as config.cfg stores them.
struct LiveExtras {
    u32 vibration = 100;
    bool mute_in_background = false;
    u32 prompt_style = 0;
    bool keep_mouse_cursor_hidden = false;
    std::array<u8, 11> flags{}; // 0 or 1
};

// The live values kept outside this library, handed in by start-up.
struct LiveExtrasSources {
    std::function<u32()> vibration;
    std::function<bool()> mute_in_background; // read under the audio output's lock
    std::function<u32()> prompt_style;
    std::function<bool()> keep_mouse_cursor_hidden;
    // Rewrites the extra keys of the user folder's settings/config.cfg; throws on failure.
    std::function<void(const LiveExtras&)> save;
};
void SetLiveExtrasSources(LiveExtrasSources sources);

// The live values now (switch bytes as 0 or 1).
LiveExtras CurrentLiveExtras();

// Writes the live extras to config.cfg under one process-wide mutex. Throws "Invalid extras
// configuration" (config.cfg untouched) or the writer's error.
void SaveSettingsSnapshot();

} // namespace Zeph::Patches
