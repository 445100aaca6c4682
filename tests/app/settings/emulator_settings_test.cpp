/*
 * Checks the shared settings object: one instance for concurrent callers, the folders it hands
 * out, and changes of volume.
 */
#include <thread>

#include <gtest/gtest.h>

#include "app/settings/emulator_settings.h"
#include "app/user_paths/user_paths.h"
#include "support/temp_dir.h"

namespace {

TEST(EmulatorSettings, OneObjectForEveryCaller) {
    std::shared_ptr<EmulatorSettingsImpl> seen[2];
    // Each thread fills its own slot, and both are joined before the slots are read, so the test
    // itself has no data race.
    std::thread a([&] { seen[0] = GetEmulatorSettings(); });
    std::thread b([&] { seen[1] = GetEmulatorSettings(); });
    a.join();
    b.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], GetEmulatorSettings());
}

TEST(EmulatorSettings, AddcontFolderFallsBackToTheSettingsFolder) {
    TestSupport::TempDir dir;
    Zeph::FillUserPaths(dir.path() / "_ostrevel_");
    EmulatorSettingsImpl object;
    // With addcont_folder unset, the result comes from the paths that FillUserPaths stored, so
    // that call must come first.
    EXPECT_EQ(object.AddcontFolder(), dir.path() / "_ostrevel_" / "settings" / "addcont");
    object.addcont_folder = dir.path() / "elsewhere";
    EXPECT_EQ(object.AddcontFolder(), dir.path() / "elsewhere");

    Zeph::AssignGuestFolders(object);
    EXPECT_EQ(object.guest_home_folder, dir.path() / "_ostrevel_" / "guest_home");
    EXPECT_EQ(object.sys_modules_folder, dir.path() / "_ostrevel_" / "guest_home" / "sys_modules");
}

TEST(EmulatorSettings, VolumeStaysWithinItsRange) {
    // The sum is held to 0 to 500: 495 + 10 gives 500, and 5 - 10 gives 0.
    struct Case {
        s32 start, delta, expected;
    } cases[] = {{495, 10, 500}, {5, -10, 0}, {100, 10, 110}, {500, 10, 500}, {0, -10, 0}};
    for (const Case& c : cases) {
        EmulatorSettingsImpl object;
        object.volume = c.start;
        EXPECT_EQ(object.ChangeVolume(c.delta), c.expected);
        EXPECT_EQ(object.volume.load(), c.expected);
    }
}

} // namespace
