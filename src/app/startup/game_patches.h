#pragma once
// The start-up's own patches of the game's code and data for the configured resolution, frame rate,
// MSAA, memory budget, save list and intro and video options: the "game" batch, play mode only.
#include <filesystem>
#include <functional>
#include <vector>

#include "app/settings/settings.h"
#include "game/patches/extras.h"
#include "game/patches/memory_patch.h"

namespace Core {
class MemoryManager;
class Module;
}

namespace Zeph {

// The batch for `settings`; `arena_total` is the video arena in bytes. `projection_stub` maps the
// ultrawide projection stub for a scale factor and returns its address (wider than 16:9 only).
std::vector<Patches::MemoryPatch> BuildGamePatches(const Settings& settings, u64 arena_total,
                                                   const std::function<u64(float factor)>& projection_stub);

// Maps "zeph ultrawide projection" near the executable and writes the stub that scales the game's
// divide by `factor`. Throws "Map ultrawide projection", "Ultrawide projection stub out of rel32
// range" or "Protect ultrawide projection".
u64 MakeProjectionStub(Core::MemoryManager& memory, float factor);

// Hands the game patches what they reach of the GPU front end, the kernel and the renderer.
void LinkGamePatches();

// The links, the installer with the settings, then the "game" batch; throws what ends the start.
void InstallStartupGamePatches(Core::Module& module, const Settings& settings, bool debug);

// Overwrites the record's live extras (vibration, mute, prompt style, cursor, switches) with the
// live values, or with `live`.
void CaptureLiveExtras(Settings& settings);
void CaptureLiveExtras(Settings& settings, const Patches::LiveExtras& live);

// Where the settings snapshot reads the live values kept outside the game patches, and how it
// writes them: the extra keys of `user_folder`'s settings/config.cfg.
void ConnectLiveExtras(const std::filesystem::path& user_folder);

} // namespace Zeph
