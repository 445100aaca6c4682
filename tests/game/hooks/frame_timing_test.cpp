#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "game/hooks/fake_game.h"
#include "game/patches/code_stubs.h"
#include "game/patches/frame_timing.h"
#include "game/patches/hooks.h"
#include "game/patches/runtime_links.h"

namespace {

using namespace Zeph::Patches;
using namespace Zeph::Patches::FrameData;
using TestSupport::FakeGame;

// The return value is a marker: seeing it come out of a hook shows that the hook called its
// trampoline and passed the result on.
u64 GameFunction(u64, u64, u64, u64) { return 0x5eed; }
// At 1 GHz one tick is one nanosecond, which is why Frame can scale by 1e9.
u64 Frequency() { return 1'000'000'000; }

class FrameTiming : public ::testing::Test {
protected:
    void SetUp() override {
        ResetFrameTimingForTest();
        Links = {};
        Links.tsc_frequency = &Frequency;
        Links.frame_step_override = &posted;
        ZephTrampoline_FrameDelta = reinterpret_cast<u64>(&GameFunction);
        ZephTrampoline_FrameUpdate = reinterpret_cast<u64>(&GameFunction);
        MotionSoundArea = nullptr;
    }
    void TearDown() override {
        // Links points at `posted` in this fixture, so it may not outlive the test.
        Links = {};
        MotionSoundArea = nullptr;
        SetFrameEventWriterForTest(nullptr);
    }
    // One game frame that measured `frames` frames of R: the period, then the measured delta.
    f32 Frame(f32 frames) {
        // The period hook has to run first, because it sets kRate, which converts frames to ticks.
        // Two frames at 119.88 Hz become about 16.68 million ticks.
        FramePeriodHook();
        game.At<s64>(kMeasuredTicks) = std::llround(frames * 1e9 / game.At<f32>(kRate));
        EXPECT_EQ(FrameDeltaHook(0, 0, 0, 0), 0x5eedu);
        return game.At<f32>(kFrameTime) * game.At<f32>(kRate);
    }

    FakeGame game;
    // A step in microseconds, with -1 for none. The hook is expected to put -1 back after it has
    // used or dropped a posted step.
    std::atomic<s32> posted{-1};
};

TEST_F(FrameTiming, PeriodFollowsTheFrameRateSetting) {
    struct Case {
        s32 fps;
        f32 rate;
        s32 whole;
    } cases[] = {{60, 59.94f, 60}, {120, 119.88f, 120}, {30, 29.97f, 30}};
    for (const Case& c : cases) {
        alignas(16) std::array<u8, 32> motion{};
        MotionSoundArea = motion.data();
        // For 120 this is 120 / 60 * 59.94 = 119.88; the whole rate the game sees is that value
        // rounded, 120.
        TargetFrameRate = static_cast<f32>(c.fps) / 60.0f * 59.94f;
        FramePeriodHook();
        EXPECT_FLOAT_EQ(game.At<f32>(kRate), c.rate) << c.fps;
        EXPECT_EQ(game.At<s32>(kWholeRate), c.whole) << c.fps;
        EXPECT_FLOAT_EQ(game.At<f32>(kFrameTime), 1.0f / c.rate) << c.fps;
        for (int i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ((&game.At<f32>(kDerived))[i], 1.0f / c.rate);
            f32 scale;
            std::memcpy(&scale, motion.data() + 16 + 4 * i, 4);
            EXPECT_FLOAT_EQ(scale, c.rate / 59.94f) << c.fps; // 2.0 at 120 fps
        }
    }
}

TEST_F(FrameTiming, StepCarriesLatenessBeforeItGrows) {
    FrameDelta on_time;
    EXPECT_FLOAT_EQ(on_time.Measured(59.94f, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(on_time.carry, 0.0f);

    FrameDelta late;
    // Each call measures two frames. The first two steps stay at 1 and carry 1 and then 2 frames;
    // only then does the step grow to 2. In all 8 frames come in, 6 go out and 2 stay in the
    // carry.
    const f32 steps[4] = {1.0f, 1.0f, 2.0f, 2.0f};
    for (const f32 step : steps) {
        EXPECT_FLOAT_EQ(late.Measured(59.94f, 2.0f), step);
    }
    EXPECT_FLOAT_EQ(late.carry, 2.0f);

    // Longer than four 59.94 Hz frames is cut to four.
    FrameDelta stalled;
    // With a carry of 2 already there the step may grow at once. Four frames at 59.94 Hz are eight
    // at 119.88 Hz, so 40 is cut to 8.
    stalled.carry = 2.0f;
    EXPECT_FLOAT_EQ(stalled.Measured(119.88f, 40.0f), 8.0f);
}

TEST_F(FrameTiming, MeasuredFramesSetTheGamesFrameTime) {
    TargetFrameRate = 119.88f;
    game.At<u32>(kModeWord) = 0x101; // the measured mode: low bits 1
    EXPECT_FLOAT_EQ(Frame(2.0f), 1.0f);
    EXPECT_FLOAT_EQ(Frame(2.0f), 1.0f);
    EXPECT_FLOAT_EQ(Frame(2.0f), 2.0f);
    EXPECT_FLOAT_EQ(game.At<f32>(kFrameTime), 2.0f / 119.88f);
    EXPECT_FLOAT_EQ((&game.At<f32>(kDerived))[3], 2.0f / 119.88f);
}

TEST_F(FrameTiming, PostedStepsAreCutAndRepeated) {
    TargetFrameRate = 59.94f;
    game.At<u32>(kModeWord) = 1;
    EXPECT_FLOAT_EQ(Frame(1.0f), 1.0f);
    posted = 1'000'000; // a second is cut to four 59.94 Hz frames
    EXPECT_FLOAT_EQ(Frame(1.0f), 4.0f);
    EXPECT_EQ(posted.load(), -1);
    posted = 0; // repeats the last measured step, not the posted one
    EXPECT_FLOAT_EQ(Frame(1.0f), 1.0f);

    // Outside the game's measured mode the frame time is the game's and a posted step is dropped.
    game.At<u32>(kModeWord) = 3;
    posted = 50'000;
    EXPECT_FLOAT_EQ(Frame(3.0f), 1.0f);
    EXPECT_EQ(posted.load(), -1);
    game.At<u32>(kModeWord) = 1;
    // A nonzero block word counts as well: the step stays at one frame although the mode word is 1
    // again.
    game.At<s32>(kBlockWords[1]) = 1;
    EXPECT_FLOAT_EQ(Frame(3.0f), 1.0f);
}

TEST_F(FrameTiming, SlowMotionStartsAfterOneHalfRateFrame) {
    SlowMotionHold hold;
    const f32 dt = 1.0f / 120.0f;
    f32 timer = 0.0f;
    f32 scale = 1.0f;
    EXPECT_FALSE(hold.Step(dt, timer, scale)); // nothing started: the game's values stay
    timer = 0.5f;
    scale = 0.25f;
    // Three calls hold the scale at 1 and the fourth lets 0.25 through. The first leaves the timer
    // alone, and each later one adds dt to it.
    const f32 held[4] = {1.0f, 1.0f, 1.0f, 0.25f};
    for (int frame = 0; frame < 4; ++frame) {
        const f32 before = timer;
        ASSERT_TRUE(hold.Step(dt, timer, scale));
        EXPECT_FLOAT_EQ(scale, held[frame]) << frame;
        EXPECT_FLOAT_EQ(timer, frame == 0 ? before : before + dt) << frame;
        if (scale == 1.0f) {
            scale = 0.25f; // the game asks again each frame
        }
    }
    EXPECT_FALSE(hold.active);
}

std::vector<u64> g_frames;

TEST_F(FrameTiming, EachFrameUpdateWritesOneEvent) {
    g_frames.clear();
    SetFrameEventWriterForTest([](u64 frame) { g_frames.push_back(frame); });
    game.At<f32>(kFrameTime) = 1.0f / 59.94f;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(FrameUpdateHook(0, 0, 0, 0), 0x5eedu);
    }
    EXPECT_EQ(g_frames, (std::vector<u64>{1, 2, 3}));
}

TEST(FrameProbe, TheExecutableListsIt) {
    // Reads the notes of the running test binary itself, which needs /proc and an installed
    // readelf. If readelf fails, the notes stay empty and the provider check reports it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // A stream from popen must be closed with pclose, hence the custom deleter; the quotes keep a
    // path with spaces in one piece.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("readelf -n '" + self + "'").c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::string notes;
    char buffer[4096];
    while (const std::size_t n = fread(buffer, 1, sizeof(buffer), pipe.get())) {
        notes.append(buffer, n);
    }
    EXPECT_NE(notes.find("Provider: zeph"), std::string::npos) << notes;
    EXPECT_NE(notes.find("Name: frame"), std::string::npos);
}

} // namespace
