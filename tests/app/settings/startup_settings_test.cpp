/*
 * Checks how settings become startup values: the direct memory budget, the numbers written to the
 * emulator settings object and the switches handed to the consumers. The budget is tested first as
 * a plain function of width, height and samples, then through ApplyStartupBudget, which takes the
 * resolution as a table position. LoadStartupSettings runs on a real config.cfg, with Recorder in
 * place of the consumers. The log is captured as well, because a flag decides whether a summary
 * line is written.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/settings/emulator_settings.h"
#include "app/settings/startup_settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// In each row total is extra plus 1280, and both are multiples of 16. At 3840x2160, going from 2
// to 4 samples adds 2 x 13 bytes for each of 8,294,400 pixels, about 205.7 MiB, which shows in the
// table as 208.
TEST(DirectMemoryBudget, FollowsResolutionAndSamples) {
    struct Case {
        s32 width, height, msaa;
        s64 total, extra;
    } cases[] = {
        {1920, 1080, 2, 1984, 704},  // exactly full HD: no steps above it
        {1920, 1080, 1, 1984, 704},
        {3840, 2160, 4, 2864, 1584}, // 2 extra samples of 13 bytes per pixel
        {3840, 2160, 2, 2656, 1376},
        {2560, 1440, 2, 2176, 896},  // steps round up
        {854, 480, 1, 1936, 656},    // below full HD: only the scaled 256 MiB
        {7680, 2160, 4, 3968, 2688}, // the largest row
        {1280, 720, 4, 1984, 704},
        {3440, 1440, 4, 2432, 1152},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{} msaa {}", c.width, c.height, c.msaa));
        const auto budget = Zeph::ComputeDirectMemoryBudget(c.width, c.height, c.msaa);
        EXPECT_EQ(budget.total_mib, c.total);
        EXPECT_EQ(budget.extra_mib, c.extra);
    }
}

TEST(StartupBudget, WritesTheSettingsObject) {
    // Resolution is a table position here: 7 with 4 samples gives the same 1584 MiB as 3840x2160
    // above. A rate of 20 is raised to 30, while 480 passes unchanged.
    struct Case {
        s32 resolution, msaa, fps;
        s32 extra, frame_rate;
    } cases[] = {
        {4, 2, 60, 704, 60},
        {7, 4, 30, 1584, 30},
        {7, 4, 20, 1584, 30}, // never below 30, whatever the record holds
        {23, 4, 480, 2688, 480},
    };
    for (const Case& c : cases) {
        Zeph::Settings s;
        s.resolution = c.resolution;
        s.msaa = c.msaa;
        s.fps = c.fps;
        EmulatorSettingsImpl object;
        TestSupport::LogCapture log{Common::Log::Level::Error};
        Zeph::ApplyStartupBudget(s, object, false);
        EXPECT_EQ(object.extra_direct_memory_mib, c.extra);
        EXPECT_EQ(object.video_frame_rate, c.frame_rate);
        EXPECT_TRUE(log.TakeLines().empty());
    }
    Zeph::Settings s;
    s.resolution = 7;
    s.msaa = 4;
    EmulatorSettingsImpl object;
    TestSupport::LogCapture log{Common::Log::Level::Error};
    // The last argument turns the message on; in the loop above, with false, the log has to stay
    // empty.
    Zeph::ApplyStartupBudget(s, object, true);
    EXPECT_EQ(log.TakeLines(), std::vector<std::string>{"Video Arena 1:1 DMEM alignment: extra 1584 MiB allocated "
                                                   "(Base 1280 MiB -> Total Arena 2864 MiB)"});
}

// Writes each call as one line of text, so that comparing one list checks the values and the order
// of the calls together.
struct Recorder : Zeph::StartupSettingsConsumers {
    std::vector<std::string> calls;
    void SetVibrationStrength(u32 p) override { calls.push_back(fmt::format("vibration {}", p)); }
    void SetMuteInBackground(bool m) override { calls.push_back(fmt::format("mute {}", m)); }
    void SetPromptStyle(s32 s) override { calls.push_back(fmt::format("prompts {}", s)); }
    void SetCursorHidden(bool h) override { calls.push_back(fmt::format("cursor {}", h)); }
    // Joined without a separator, which gives one digit for each of the 11 flags.
    void SetLiveFlags(const std::array<u8, 11>& f) override { calls.push_back(fmt::format("flags {}", fmt::join(f, ""))); }
    void SetRendererOptions(bool smaa, s32 a) override { calls.push_back(fmt::format("renderer {} {}", smaa, a)); }
};

TEST(StartupSettings, PublishesTheFileInOrder) {
    TestSupport::TempDir dir;
    dir.Write("_ostrevel_/settings/config.cfg",
              "vibration=40\nmute_in_background=true\ncontroller_prompts=pc\nkeep_mouse_cursor_hidden=true\n"
              "cheat_infinite_health=true\ncheat_auto_qte=true\nbloom=false\nanti_aliasing=smaa\nanisotropy=8\n"
              "resolution=3840x2160\nfps=29.97\nskip_intro=true\ndisplay_mode=fullscreen\n");
    Recorder consumers;
    TestSupport::LogCapture log{Common::Log::Level::Error};
    const Zeph::Settings s = Zeph::LoadStartupSettings(dir.path() / "_ostrevel_", consumers, true);
    EXPECT_EQ(s.resolution, 7);
    // Compared with the default flags 00000000111, the two cheats raise digits 1 and 8, and
    // bloom=false clears the last.
    EXPECT_EQ(consumers.calls, (std::vector<std::string>{"vibration 40", "mute true", "prompts 3", "cursor true",
                                                          "flags 10000001110", "renderer true 8"}));
    EXPECT_EQ(log.TakeLines(), std::vector<std::string>{
                              "Configuration: 3840x2160 at 29.97 fps, skip intro true, skip videos true, mode 2"});
}

TEST(StartupSettings, LimitsAndDefaults) {
    Zeph::Settings s;
    s.vibration = 250; // no file gives this; the limit holds anyway
    s.anti_aliasing = 4;
    EXPECT_EQ(Zeph::StartupSwitchesFrom(s).vibration_strength, 100u);
    // Mode 4, smaa_faaa in the file, counts as SMAA; mode 2 below does not.
    EXPECT_TRUE(Zeph::StartupSwitchesFrom(s).renderer_smaa);
    s.anti_aliasing = 2;
    EXPECT_FALSE(Zeph::StartupSwitchesFrom(s).renderer_smaa);

    // No file: the defaults go out, and no configuration line outside debug mode.
    TestSupport::TempDir dir;
    Recorder consumers;
    TestSupport::LogCapture log{Common::Log::Level::Error};
    EXPECT_EQ(Zeph::LoadStartupSettings(dir.path(), consumers, false), Zeph::Settings{});
    // All six calls are made even without a file, so the consumers still receive the defaults.
    EXPECT_EQ(consumers.calls, (std::vector<std::string>{"vibration 100", "mute false", "prompts 0", "cursor false",
                                                          "flags 00000000111", "renderer false 0"}));
    EXPECT_TRUE(log.TakeLines().empty());
    EXPECT_EQ(Zeph::ConfigurationLine(Zeph::Settings{}),
              "Configuration: 1920x1080 at 59.94 fps, skip intro false, skip videos true, mode 1");
}

} // namespace
