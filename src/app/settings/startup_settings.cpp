/*
 * Turns the loaded settings into start-up state in two separate passes. LoadStartupSettings reads
 * the file, pushes the derived switches to the consumers and returns the record.
 * ApplyStartupBudget later takes that record and writes the memory and frame-rate values into the
 * emulator settings object. Both the configuration line and the budget look the resolution up
 * through RowOf, so they agree on the row even for an out-of-range index.
 */
#include "app/settings/startup_settings.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/settings/emulator_settings.h"
#include "orbis/common/log.h"

namespace Zeph {

namespace {
const ResolutionRow& RowOf(const Settings& settings) {
    // A negative index wraps to a huge unsigned value, so the single bound check below covers both
    // ends.
    const auto row = static_cast<std::size_t>(settings.resolution);
    // The reader only stores table rows; a record made elsewhere falls back to the default row.
    return row < kResolutions.size() ? kResolutions[row] : kResolutions[Settings{}.resolution];
}
} // namespace

StartupSwitches StartupSwitchesFrom(const Settings& s) {
    // The position in live_flags is the switch number: motion_blur is 8, bloom is 10. Swapping two
    // entries still compiles but drives the wrong patch. The anti_aliasing values 3 and 4 are
    // indices into kAntiAliasingNames.
    return StartupSwitches{
        .vibration_strength = static_cast<u32>(std::clamp(s.vibration, 0, 100)),
        .mute_in_background = s.mute_in_background,
        .controller_prompts = s.controller_prompts,
        .keep_mouse_cursor_hidden = s.keep_mouse_cursor_hidden,
        .live_flags = {s.cheat_infinite_health, s.cheat_infinite_magic, s.cheat_infinite_item,
                       s.cheat_infinite_rage, s.cheat_max_red_orbs, s.cheat_infinite_double_jumps,
                       s.cheat_unlock_chaos, s.cheat_auto_qte, s.motion_blur, s.depth_of_field, s.bloom},
        .renderer_smaa = s.anti_aliasing == 3 || s.anti_aliasing == 4,
        .anisotropy = s.anisotropy,
    };
}

void PublishStartupSwitches(const StartupSwitches& switches, StartupSettingsConsumers& consumers) {
    consumers.SetVibrationStrength(switches.vibration_strength);
    consumers.SetMuteInBackground(switches.mute_in_background);
    consumers.SetPromptStyle(switches.controller_prompts);
    consumers.SetCursorHidden(switches.keep_mouse_cursor_hidden);
    consumers.SetLiveFlags(switches.live_flags);
    consumers.SetRendererOptions(switches.renderer_smaa, switches.anisotropy);
}

std::string ConfigurationLine(const Settings& s) {
    const float rate = static_cast<float>(s.fps) / 60.0f * 59.94f;
    return fmt::format("Configuration: {} at {:.2f} fps, skip intro {}, skip videos {}, mode {}", RowOf(s).name,
                       rate, s.skip_intro, s.skip_videos, s.display_mode);
}

Settings LoadStartupSettings(const std::filesystem::path& user_folder, StartupSettingsConsumers& consumers,
                             bool debug) {
    Settings settings;
    // If this throws, no consumer has been given a value yet.
    LoadConfig(settings, user_folder / "settings" / "config.cfg");
    PublishStartupSwitches(StartupSwitchesFrom(settings), consumers);
    if (debug) {
        Common::Log::WriteLine(ConfigurationLine(settings));
    }
    return settings;
}

DirectMemoryBudget ComputeDirectMemoryBudget(s32 width, s32 height, s32 msaa) {
    // Clamped before the cast, since a negative size would become an enormous unsigned one.
    const u64 pixels = static_cast<u64>(std::max(width, 0)) * static_cast<u64>(std::max(height, 0));
    const u64 multisampled = msaa >= 3 ? static_cast<u64>(msaa - 2) * pixels * 13 : 0;
    constexpr u64 kFullHd = 1920 * 1080;
    constexpr u64 kTenthSteps = 30;
    constexpr u64 kStepPixels = 6'220'800;
    const u64 above = pixels > kFullHd ? pixels - kFullHd : 0;
    // Rounds up, so each started step of 207,360 pixels above Full HD adds 16 MiB; 3840x2160 gives
    // exactly 30.
    const u64 r = (above * kTenthSteps + kStepPixels - 1) / kStepPixels;
    const u64 s = (pixels << 28) / 8'294'400;
    // The constant is 128 MiB plus one byte less than 16 MiB, which makes the shift round up to
    // whole 16 MiB units.
    const u64 q = (s + multisampled + 0x8FFFFFF) >> 24;
    // For 3840x2160 at 2 samples, r is 30 and q is 24: 16 * 166 = 2656 MiB, 1376 of them extra.
    const s64 total = static_cast<s64>(16 * (r + q + 112));
    return {.total_mib = total, .extra_mib = total - 1280};
}

s32 VideoFrameRate(s32 fps) { return std::max(fps, 30); }

void ApplyStartupBudget(const Settings& settings, EmulatorSettingsImpl& object, bool debug) {
    const ResolutionRow& row = RowOf(settings);
    const DirectMemoryBudget budget = ComputeDirectMemoryBudget(row.width, row.height, settings.msaa);
    // Even zero pixels leave 640 MiB extra, so this is never negative.
    object.extra_direct_memory_mib = static_cast<s32>(budget.extra_mib);
    if (debug) {
        Common::Log::WriteLine(fmt::format(
            "Video Arena 1:1 DMEM alignment: extra {} MiB allocated (Base 1280 MiB -> Total Arena {} MiB)",
            budget.extra_mib, budget.total_mib));
    }
    object.video_frame_rate = VideoFrameRate(settings.fps);
}

} // namespace Zeph
