#include <gtest/gtest.h>

#include "app/crash/host_preparation.h"
#include "app/settings/emulator_settings.h"
#include "app/startup/run.h"
#include "app/startup/published_switches.h"
#include "orbis/common/log.h"
#include "support/temp_dir.h"

namespace {

std::string ReadLog(const std::filesystem::path& game) {
    return TestSupport::TempDir::Read(game / "_ostrevel_" / "zeph.log");
}

TEST(Run, ErrorsBeforeTheUserFolderLeaveNoLog) {
    Common::Log::ResetForTest(0);
    TestSupport::TempDir dir;
    dir.Write("blocked/eboot.bin", "x");
    dir.Write("blocked/_ostrevel_", "a file where the user folder goes");
    std::filesystem::create_directories(dir.path() / "no_eboot");
    struct Case {
        const char* name;
        std::filesystem::path executable_folder;
        std::filesystem::path game_folder;
        std::string error_starts;
    } cases[] = {
        {"no game folder", dir.path(), "", "Error starting the game\n\nInvalid runtime arguments"},
        {"no executable folder", "", dir.path(), "Error starting the game\n\nInvalid runtime arguments"},
        {"no eboot.bin, named with a trailing separator", dir.path(), dir.path() / "no_eboot" / "",
         "Error starting the game\n\nCannot find eboot.bin in " + (dir.path() / "no_eboot").string()},
        {"the user folder cannot be made", dir.path(), dir.path() / "blocked", "Error starting the game\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Zeph::Run(c.executable_folder, c.game_folder, 1), 1);
        EXPECT_EQ(Zeph::StartupError().rfind(c.error_starts, 0), 0u) << Zeph::StartupError();
    }
    EXPECT_NE(Zeph::StartupError().find("create_directories"), std::string::npos) << Zeph::StartupError();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no_eboot" / "_ostrevel_"));
}

// From a relative game folder through the user folder, the settings and the memory budget to the
// first step that fails, whose message ends up in zeph.log.
TEST(Run, SettingsReachTheSettingsObjectAndErrorsTheLog) {
    Common::Log::ResetForTest(0);
    TestSupport::TempDir dir;
    dir.Write("game/eboot.bin", "not an executable");
    dir.Write("game/_ostrevel_/settings/config.cfg", "resolution=2160p\nmsaa=4\nfps=29.97\nvibration=30\n");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const int result = Zeph::Run(dir.path(), "game", 1);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(result, 1);

    const auto object = GetEmulatorSettings();
    EXPECT_EQ(object->extra_direct_memory_mib, 1584);
    EXPECT_EQ(object->video_frame_rate, 30);
    EXPECT_EQ(object->guest_home_folder, dir.path() / "game" / "_ostrevel_" / "guest_home");
    EXPECT_EQ(Zeph::StartupPublishedSwitches().values.vibration_strength, 30u);

    const std::string log = ReadLog(dir.path() / "game");
    EXPECT_NE(log.find("STARTUP: Invalid game param.sfo\n"), std::string::npos) << log;
    EXPECT_EQ(Zeph::StartupError(), "Error starting the game\n\nInvalid game param.sfo");
}

} // namespace
