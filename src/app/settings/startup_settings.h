#pragma once
// What start-up takes from config.cfg before the game runs: the values other subsystems read at
// run time, the guest's direct-memory budget and the video frame rate.
#include <array>
#include <filesystem>

#include "app/settings/settings.h"
#include "orbis/common/types.h"

class EmulatorSettingsImpl;

namespace Zeph {

// The values start-up hands on, in the order they are handed on.
struct StartupSwitches {
    u32 vibration_strength;        // percent, at most 100
    bool mute_in_background;
    s32 controller_prompts;        // prompt style
    bool keep_mouse_cursor_hidden; // the main loop's cursor switch
    std::array<u8, 11> live_flags; // the game patches' live switches 0 to 10
    bool renderer_smaa;            // anti-aliasing is smaa or smaa_faaa
    s32 anisotropy;
};

StartupSwitches StartupSwitchesFrom(const Settings& settings);

// The subsystems that read these values at run time. Start-up gives each its value in turn.
class StartupSettingsConsumers {
public:
    virtual ~StartupSettingsConsumers() = default;
    virtual void SetVibrationStrength(u32 percent) = 0;
    // Stores the switch and recomputes the effective mute under the audio output's own lock.
    virtual void SetMuteInBackground(bool mute) = 0;
    virtual void SetPromptStyle(s32 style) = 0;
    virtual void SetCursorHidden(bool hidden) = 0;
    virtual void SetLiveFlags(const std::array<u8, 11>& flags) = 0;
    // Read when the renderer is created later.
    virtual void SetRendererOptions(bool smaa, s32 anisotropy) = 0;
};

void PublishStartupSwitches(const StartupSwitches& switches, StartupSettingsConsumers& consumers);

// Reads the user folder's settings/config.cfg, hands its values to the consumers and, in debug
// mode, writes the configuration line. Returns the record for the rest of start-up.
Settings LoadStartupSettings(const std::filesystem::path& user_folder, StartupSettingsConsumers& consumers,
                             bool debug);

// "Configuration: 1920x1080 at 59.94 fps, skip intro false, skip videos true, mode 1"
std::string ConfigurationLine(const Settings& settings);

struct DirectMemoryBudget {
    s64 total_mib;
    s64 extra_mib; // above the platform's 1280 MiB
};

// The direct memory the video arena needs for a resolution and sample count: 16 MiB steps for the
// pixels above 1920 x 1080, 256 MiB scaled by the pixels relative to 3840 x 2160, multisampled
// targets beyond 2 samples, and a fixed 128 MiB, on top of 1792 MiB.
DirectMemoryBudget ComputeDirectMemoryBudget(s32 width, s32 height, s32 msaa);

// The video frame rate for a configured rate: never below 30.
s32 VideoFrameRate(s32 fps);

// Writes the extra direct memory and the video frame rate of `settings` into the settings object
// and, in debug mode, the memory-budget line. Runs after the user path table is filled and before
// the memory manager exists.
void ApplyStartupBudget(const Settings& settings, EmulatorSettingsImpl& object, bool debug);

} // namespace Zeph
