// Start-up joins the in-game menu to the rest of the runtime: the settings page asks the device
// made at window creation whether its low-latency row can be used.
#include <string>

#include <gtest/gtest.h>

#include "app/game_menu/option_rows.h"
#include "app/startup/game_menu_hooks.h"
#include "game/patches/installer.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"

namespace {

TEST(GameMenuHooks, TheReflexRowFollowsTheDevicesLowLatencyExtension) {
    constexpr u32 kReflexRow = 7; // on the first tab
    struct Case {
        bool extension;
        bool selectable;
        std::string label;
    } cases[] = {
        {false, false, "NVIDIA Reflex (Unavailable)"},
        {true, true, "NVIDIA Reflex" + std::string(29, ' ') + "[ArrowSelectionL] On [ArrowSelectionR]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        Gpu::Context().lowLatency2 = c.extension;
        Zeph::Settings settings;
        settings.nvidia_reflex = true; // as set by hand in config.cfg
        Zeph::Patches::InstallSettings install;
        Zeph::AddGameMenu(install, settings);
        ASSERT_TRUE(install.load_option_values);
        install.load_option_values();
        EXPECT_EQ(Zeph::GameMenu::IsRowSelectable(kReflexRow), c.selectable);
        EXPECT_EQ(Zeph::GameMenu::RowLabel(kReflexRow), c.label);
    }
    Gpu::Context().lowLatency2 = false;
}

} // namespace
