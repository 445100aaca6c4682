/*
 * Checks the splash screen shown while a game starts: its text and layout helpers, when it is
 * created, what ends it, and the panel it draws for each build stage. The tests feed it through a
 * cache source that returns g_aot and g_counters, set the stage with PublishStage or BuildStage,
 * and call Step to run one overlay frame. The results are read from Instance() and its shown data,
 * which are up to date only after a Step. The splash keeps global state, so ResetForTest runs
 * before and after each fixture test.
 */
#include <functional>
#include <list>

#include <gtest/gtest.h>

#include "app/overlay_screens/splash.h"
#include "overlay_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/trophy_package.h"
#include "ui/widget_kit.h"

namespace {

using namespace Zeph;
using namespace Zeph::Splash;
using OverlayFixture::Step;

// Read by the cache source on each call, so a test can change the build's state or counters
// between two frames. SetUp restores the defaults.
bool g_aot = true;
CounterSnapshot g_counters;
// Counts how often the splash asked for the restart; g_post_answer is what it is told, false
// standing for a refusal.
int g_posts = 0;
bool g_post_answer = true;

class SplashTest : public ::testing::Test {
protected:
    void SetUp() override {
        OverlayFixture::Start();
        ResetForTest();
        g_aot = true;
        g_counters = {};
        g_posts = 0;
        g_post_answer = true;
        SetCacheSourceForTest({[] { return g_aot; }, [] { return g_counters; }});
        // Set for the tests that read the hint and put back to 0 in TearDown, because the prompt
        // style is global.
        UiKit::PromptStyle = 3;
    }
    void TearDown() override {
        OverlayFixture::Stop();
        SetCacheSourceForTest({});
        ResetForTest();
        UiKit::PromptStyle = 0;
    }
    // Each creation gets a game folder of its own, with or without a picture.
    void Create(bool picture, bool skip_intro = false) {
        // A list keeps the earlier folders in place as it grows, and their directories stay on
        // disk until the fixture goes.
        const std::filesystem::path game = games_.emplace_back().path();
        if (picture) {
            TestSupport::WriteSplashPicture(game, "pic0.png", 32, 18, 200, 40, 40);
        }
        Splash::Create({game, skip_intro, [] {
                            ++g_posts;
                            return g_post_answer;
                        }});
    }
    // Needs a created splash: Instance() is dereferenced without a check.
    static const Shown& Panel() { return Instance()->shown; }

    std::list<TestSupport::TempDir> games_;
};

// Below a minute the seconds are exact; from 60 on they are rounded to the nearest five, so 62
// gives 1:00 and 63 gives 1:05. There is no hour part: 3599 rounds to 3600 and reads 60:00.
TEST(SplashText, RemainingTimeAndCounts) {
    struct Time {
        u32 seconds;
        const char* text;
    } times[] = {{0, "0:00"},  {9, "0:09"},  {59, "0:59"},  {60, "1:00"},
                 {62, "1:00"}, {63, "1:05"}, {75, "1:15"}, {3599, "60:00"}};
    for (const Time& t : times) {
        EXPECT_EQ(FormatRemaining(t.seconds), t.text) << t.seconds;
    }
    struct Count {
        u64 value;
        const char* text;
    } counts[] = {{0, "0"}, {999, "999"}, {1000, "1 000"}, {123456, "123 456"}, {1234567, "1 234 567"}};
    for (const Count& c : counts) {
        EXPECT_EQ(GroupDigits(c.value), c.text) << c.value;
    }
}

TEST(SplashText, LayoutAt1280By720) {
    const Layout l = LayoutFor(1280, 720);
    // The unit here is a hundredth of the width. Title, bar and band are 1.75, 58 and 64 units:
    // 22.4, 742.4 and 819.2. The bar is centred, which puts its left edge at 268.8.
    EXPECT_FLOAT_EQ(l.unit, 12.8f);
    EXPECT_FLOAT_EQ(l.titleSize, 22.4f);
    EXPECT_FLOAT_EQ(l.stageSize, 12.544f);
    EXPECT_FLOAT_EQ(l.hintSize, 12.544f);
    EXPECT_FLOAT_EQ(l.statusSize, 12.0f);
    EXPECT_FLOAT_EQ(l.barWidth, 742.4f);
    EXPECT_FLOAT_EQ(l.barHeight, 8.32f);
    EXPECT_FLOAT_EQ(l.emblemSize, 21.76f);
    EXPECT_FLOAT_EQ(l.bandWidth, 819.2f);
    EXPECT_FLOAT_EQ(l.barLeft, (1280 - 742.4f) / 2);
}

TEST_F(SplashTest, CreationTakesTheFirstPictureThatLoadsOrNoneWithoutABuild) {
    TestSupport::LogCapture log;
    g_aot = false;
    Create(true);
    const std::string lines = log.Take();
    // pic1.png is tried first and is missing, then pic0.png loads, so only the first failure is
    // logged.
    EXPECT_NE(lines.find("Cannot load pic1.png"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Cannot load pic0.png"), std::string::npos) << lines;
    ASSERT_NE(Instance(), nullptr);
    EXPECT_FALSE(Instance()->picture.Empty());
    EXPECT_EQ(Instance()->picture.Width(), 32);
    EXPECT_EQ(ShowState.load(), 1u);
    EXPECT_TRUE(ProbeArmed.load());
    EXPECT_TRUE(Instance()->endAfterFirstFrame);
    // -1 means there is no estimate yet.
    EXPECT_EQ(Instance()->estimate, -1);

    ResetForTest();
    TestSupport::TempDir empty;
    Splash::Create({empty.path(), false, nullptr});
    const std::string none = log.Take();
    EXPECT_NE(none.find("Cannot load pic0.png"), std::string::npos);
    EXPECT_NE(none.find("No splash image; starting without a splash screen"), std::string::npos);
    // With neither picture nor build there is nothing to show: the state goes straight to 2, the
    // value it also has after a splash has ended, and the probe stays off.
    EXPECT_EQ(ShowState.load(), 2u);
    EXPECT_FALSE(ProbeArmed.load());
}

// Each row creates a splash, lets one frame pass, then sets the state under test and checks after
// the next frame whether the splash ended. A row without a picture lives as long as the build; one
// with a picture waits for the menu, or for two seconds of content if the intro is not skipped.
TEST_F(SplashTest, EndingRules) {
    struct Case {
        const char* what;
        bool picture, skip_intro, aot;
        u32 stage;
        bool menu;
        double content_age; // seconds since the first game frame with content; < 0 none
        bool ends;
    } cases[] = {
        {"menu reached", true, true, true, 4, true, -1, true},
        {"first content 2 s ago", true, false, false, 0, false, 2.0, true},
        {"first content 1.9 s ago", true, false, false, 0, false, 1.9, false},
        {"intro skipped: content does not end it", true, true, false, 0, false, 10, false},
        {"picture without a build stays", true, false, false, 7, false, -1, false},
        {"no picture while the build runs", false, true, true, 4, false, -1, false},
        {"no picture once the build is over", false, true, true, 7, false, -1, true},
        {"no picture, build over, menu not reached", false, false, true, 7, false, 1.0, true},
    };
    for (const Case& c : cases) {
        ResetForTest();
        g_aot = true;
        // Rows for a finished build (7) start at stage 4, as a splash without a picture needs a
        // running build to be created at all.
        BuildStage = c.stage == 7 ? 4 : c.stage; // created while the build runs
        Create(c.picture, c.skip_intro);
        ASSERT_NE(Instance(), nullptr) << c.what;
        ASSERT_EQ(ShowState.load(), 1u) << c.what;
        Step();
        g_aot = c.aot;
        BuildStage = c.stage;
        MenuReached = c.menu;
        if (c.content_age >= 0) {
            // The Step below moves the clock on by a 60th of a second. Adding that here makes the
            // content exactly content_age old when the rule is applied, which matters for the 2.0
            // s row right on the limit.
            FirstContentTime = OverlayFixture::g_now + static_cast<s64>(1e9 / 60) - static_cast<s64>(c.content_age * 1e9);
        }
        Step();
        EXPECT_EQ(Instance()->finished, c.ends) << c.what;
        // Ending sets the state to 2, disarms the probe and releases the picture in the same
        // frame.
        EXPECT_EQ(ShowState.load(), c.ends ? 2u : 1u) << c.what;
        if (c.ends) {
            EXPECT_FALSE(ProbeArmed.load()) << c.what;
            EXPECT_TRUE(Instance()->picture.Empty()) << c.what;
            // The released picture takes the renderer's step and one more frame to go.
            for (int i = 0; i < 3; ++i) {
                Step();
            }
            EXPECT_FALSE(Overlay::IsBusy()) << c.what << ": the layer left the registry";
        }
    }
}

// The first counter pair feeds the shader stage, the second the pipeline stage: {0, 0, 3, 7, ...}
// reads 3 / 7. Work that is complete shows Preparing instead of Estimating. Finalizing is stage VI
// only if the pipeline stage is included, else V, and gives no hint to skip while the cache is
// saved.
TEST_F(SplashTest, StagesShowTheirLabelsCountsAndStatus) {
    Create(true);
    struct Case {
        u32 stage;
        bool pipelines;
        CounterSnapshot counters;
        const char* label;
        const char* counts;
        const char* status;
        bool hint;
        double fraction;
    } cases[] = {
        {0, false, {}, "Starting", "", "Preparing…", true, 0},
        {4, false, {999, 1000, 0, 0, 999, 1000}, "Stage IV · Shaders", "999 / 1 000", "Estimating…", true, 0.999},
        {4, false, {1000, 1000, 0, 0, 1000, 1000}, "Stage IV · Shaders", "1 000 / 1 000", "Preparing…", true, 1},
        {5, false, {0, 0, 3, 7, 0, 0}, "Stage V · Pipelines", "3 / 7", "Estimating…", true, 3.0 / 7},
        {3, false, {5, 9, 0, 0, 5, 9}, "Stage III · Reading the catalog", "", "Preparing…", true, 0},
        {6, true, {}, "Stage VI · Finalizing", "", "Saving the cache…", false, 1},
        {6, false, {}, "Stage V · Finalizing", "", "Saving the cache…", false, 1},
    };
    for (const Case& c : cases) {
        PipelineStageIncluded = c.pipelines;
        PublishStage(c.stage, {});
        g_counters = c.counters;
        Step();
        const Shown& s = Panel();
        ASSERT_TRUE(s.panel) << c.label;
        EXPECT_EQ(s.stage, c.label);
        EXPECT_EQ(s.counts, c.counts) << c.label;
        EXPECT_EQ(s.status, c.status) << c.label;
        EXPECT_EQ(!s.hint.empty(), c.hint) << c.label;
        EXPECT_NEAR(s.fraction, c.fraction, 1e-9) << c.label;
        // The picture keeps the splash alive past the end of the build, so the next row can bring
        // the panel back on the same instance.
        PublishStage(7, {});
        Step();
        EXPECT_FALSE(Panel().panel) << "no panel once the build is over";
    }
}

TEST_F(SplashTest, CountersBelowTheirBaselineCountAsNoGrowth) {
    Create(true);
    PublishStage(4, {100, 200, 0, 0, 100, 200});
    g_counters = {50, 260, 0, 0, 50, 260};
    Step();
    // Counts are growth since the stage was published: 260 - 200 = 60 in total, and 50 - 100 is
    // held at 0.
    EXPECT_EQ(Panel().counts, "0 / 60");
}

// The build moves on between the splash's read of the stage and its read of the counters: the
// splash starts over with the stage read last, so it shows the new stage (or no panel once the
// build is over) instead of reading the old stage for good.
TEST_F(SplashTest, AStageChangeDuringTheReadStartsOverWithTheNewStage) {
    // Static, so the lambdas below can use them without capturing anything.
    static u32 next = 0;
    static int reads = 0;
    Create(true);
    SetCacheSourceForTest({[] { return g_aot; }, [] {
                        if (++reads == 1) {
                            // Publishing from inside the counter read places the change exactly
                            // between the two reads of one frame.
                            PublishStage(next, {});
                        } else if (reads > 100) {
                            BuildStage = 4; // lets a reader stuck on the old stage out, so it fails, not hangs
                        }
                        return g_counters;
                    }});
    struct Case {
        u32 next;
        bool panel;
        const char* label;
    } cases[] = {
        {5, true, "Stage V · Pipelines"},
        {6, true, "Stage V · Finalizing"},
        {7, false, ""},
    };
    for (const Case& c : cases) {
        PublishStage(4, {});
        next = c.next;
        reads = 0;
        Step();
        // One read that meets the change and at most one more after starting over.
        EXPECT_LE(reads, 2) << c.next;
        EXPECT_EQ(Panel().panel, c.panel) << c.next;
        EXPECT_EQ(Panel().stage, c.label) << c.next;
    }
}

// The first frame only sets the starting sample; the next twenty, 0.1 s each, add ten shaders
// apiece. At i = 20 that is 200 in 2 s, so 850 are left at 100 a second: 8.5 s, shown as 0:09.
TEST_F(SplashTest, EstimateFollowsTheMeasuredRate) {
    Create(true);
    PublishStage(4, {});
    // 100 of 1050 shaders a second: once two seconds are sampled, 8.5 s remain at 2 s.
    for (int i = 0; i <= 20; ++i) {
        const u32 done = static_cast<u32>(i * 10);
        g_counters = {done, 1050, 0, 0, done, 1050};
        Step(i == 0 ? 1.0f / 60 : 0.1f);
        if (i < 20) {
            EXPECT_EQ(Panel().status, "Estimating…") << i;
        }
    }
    EXPECT_EQ(Panel().status, "Time remaining: 0:09");
}

TEST_F(SplashTest, HoldFillsInOnePointTwoSecondsAndAsksForTheRestart) {
    Create(true);
    PublishStage(4, {});
    g_counters = {1, 10, 0, 0, 1, 10};
    Step();
    // Fills at 1 / 1.2 a second; released at 0.9 it empties in 0.3 s.
    OverlayFixture::Key(SDL_SCANCODE_ESCAPE, true);
    for (int i = 0; i < 9; ++i) {
        Step(0.12f);
    }
    // Nine frames of 0.12 s add 0.1 each.
    EXPECT_NEAR(Instance()->hold, 0.9f, 1e-5f);
    OverlayFixture::Key(SDL_SCANCODE_ESCAPE, false);
    Step(0.1f);
    Step(0.1f);
    // Emptying takes 0.3 off per 0.1 s, so 0.9 falls to 0.3 in two frames and to 0 in the third.
    EXPECT_NEAR(Instance()->hold, 0.3f, 1e-5f);
    Step(0.1f);
    EXPECT_EQ(Instance()->hold, 0.0f);

    // The pad's east button fills it too although the keycap is shown; a refused post is repeated
    // every frame while the ring is full.
    g_post_answer = false;
    OverlayFixture::Pad(SDL_CONTROLLER_BUTTON_B, true);
    for (int i = 0; i < 9; ++i) {
        Step(0.12f);
    }
    EXPECT_EQ(g_posts, 0) << "not full after 1.08 s";
    Step(0.12f);
    // Ten steps of 0.1 may add up to just under 1 in floating point, so an eleventh makes sure the
    // ring is full. For that reason the number of posts by now is only known to be at least one.
    Step(0.12f);
    EXPECT_EQ(Instance()->hold, 1.0f);
    const int posts = g_posts;
    EXPECT_GE(posts, 1);
    EXPECT_EQ(Panel().hint, "Hold to skip");
    Step(0.1f);
    EXPECT_EQ(g_posts, posts + 1);
    g_post_answer = true;
    Step(0.1f);
    EXPECT_EQ(g_posts, posts + 2);
    // An accepted post ends the repeating: from here on the button's release neither drains the
    // ring nor leads to another post.
    EXPECT_TRUE(Instance()->restarting);
    OverlayFixture::Pad(SDL_CONTROLLER_BUTTON_B, false);
    Step(0.5f);
    EXPECT_EQ(Instance()->hold, 1.0f) << "the hold no longer changes";
    EXPECT_EQ(Panel().hint, "Restarting…");
    EXPECT_EQ(g_posts, posts + 2);
}

} // namespace
