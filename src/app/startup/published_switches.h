#pragma once
// Where start-up leaves the settings that other subsystems read at run time while those readers are
// not part of the runtime yet; each reader takes its value from here until start-up hands it over
// directly.
#include <algorithm>
#include <filesystem>

#include "app/settings/startup_settings.h"
#include "game/patches/extras.h"
#include "input/controller.h"
#include "orbis/internals/audio_out/audio_out.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Zeph {

class PublishedSwitches final : public StartupSettingsConsumers {
public:
    // The rumble tick reads the live strength from input.
    void SetVibrationStrength(u32 percent) override {
        values.vibration_strength = percent;
        Input::VibrationStrength.store(static_cast<s32>(percent));
    }
    void SetMuteInBackground(bool mute) override {
        values.mute_in_background = mute;
        Libraries::AudioOut::SetMuteInBackground(mute);
    }
    void SetPromptStyle(s32 style) override {
        values.controller_prompts = style;
        UiKit::PromptStyle.store(style);
    }
    void SetCursorHidden(bool hidden) override {
        values.keep_mouse_cursor_hidden = hidden;
        Overlay::KeepCursorHidden.store(hidden ? 1 : 0);
    }
    // The game's stubs and the draw path read the game patches' bytes.
    void SetLiveFlags(const std::array<u8, 11>& flags) override {
        values.live_flags = flags;
        std::copy(flags.begin(), flags.end(), Patches::LiveFlags);
    }
    void SetRendererOptions(bool smaa, s32 anisotropy) override {
        values.renderer_smaa = smaa;
        values.anisotropy = anisotropy;
    }

    StartupSwitches values{};
};

// The process-wide store, written once by start-up.
PublishedSwitches& StartupPublishedSwitches();

// What the ahead-of-time shader build reads when it runs; start-up sets it before the window exists,
// in every mode.
struct AotBuildInputs {
    std::filesystem::path game_folder;
    u8 lazy_aot = 0;
    u32 msaa_log2 = 0; // base-2 logarithm of the sample count
};
AotBuildInputs& StartupAotBuildInputs();

} // namespace Zeph
