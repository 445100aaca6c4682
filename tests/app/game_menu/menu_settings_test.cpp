// The options menu with start-up's own services behind it: what the menu changes at once is in
// config.cfg at once, so the next start has it without anything else saving first.
#include <filesystem>
#include <gtest/gtest.h>

#include "app/game_menu/game_menu.h"
#include "app/game_menu/menu_state.h"
#include "app/settings/startup_settings.h"
#include "app/startup/game_menu_hooks.h"
#include "app/startup/game_patches.h"
#include "app/startup/published_switches.h"
#include "app/user_paths/user_paths.h"
#include "game/patches/installer.h"
#include "input/controller.h"
#include "menu_fixtures.h"
#include "menu_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph;
using namespace MenuTest;

// One start of the game on the user folder as start-up makes it: config.cfg read and handed on,
// the live extras written back there, the menu with start-up's services and the game's options
// script loaded. Returns the settings read.
Settings StartGame(const std::filesystem::path& user, const Bytes& options_script) {
    PublishedSwitches switches;
    const Settings settings = LoadStartupSettings(user, switches, false);
    ConnectLiveExtras(user);
    ResetMenu();
    Patches::InstallSettings install;
    AddGameMenu(install, settings);
    install.load_option_values();
    FakeResource resource{options_script.data()};
    FakeLoader loader{&resource};
    GameMenu::OnScriptLoaded(reinterpret_cast<u64>(&loader), 0, 0, 0, 0, 0);
    return settings;
}

TEST(MenuSettings, AVibrationStepIsThereAtTheNextStart) {
    TestSupport::TempDir game;
    const std::filesystem::path user = CreateUserFolder(game.path());
    const Bytes script = OptionsScript();
    struct Step {
        s32 command;
        s32 vibration; // after the step, and at the next start
    } steps[] = {{-2'304, 90}, {-2'304, 80}, {-2'303, 90}};
    EXPECT_EQ(StartGame(user, script).vibration, 100);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        ASSERT_FALSE(GameMenu::Options().copy.Empty());
        FakeContext options;
        options.block = GameMenu::Options().copy.Data();
        GameMenu::OnMenuCommand(reinterpret_cast<u64>(&options), step.command, 0, 0, 0, 0);
        EXPECT_EQ(Input::VibrationStrength.load(), step.vibration);
        // The game ends here; the next start reads what the menu left.
        EXPECT_EQ(StartGame(user, script).vibration, step.vibration);
        EXPECT_EQ(Input::VibrationStrength.load(), step.vibration);
    }
    Patches::SetLiveExtrasSources({});
    ResetMenu();
}

} // namespace
