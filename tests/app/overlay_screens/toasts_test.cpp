/*
 * Checks the trophy and debug dump notifications by stepping overlay frames of a chosen length and
 * reading what each toast says it drew. Trophy toasts wait in a queue and show one at a time,
 * while overlapping dumps share a single toast that counts Show against Finish. Both are
 * singletons that live on between tests, so the fixture clears their state. Each layer removes
 * itself when it has nothing left to show, which the tests see through Overlay::IsBusy.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "overlay_fixture.h"
#include "app/overlay_screens/toasts.h"
#include "app/overlay_screens/trophies_ui.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/internals/np_trophy/trophy_store.h"
#include "support/temp_dir.h"
#include "support/trophy_package.h"

namespace {

using namespace Zeph;
using Libraries::NpTrophy::TrophyStore;
using Libraries::NpTrophy::TrophyToastQueue;

class Toasts : public ::testing::Test {
protected:
    void SetUp() override {
        OverlayFixture::Start();
        DumpToast::ResetForTest();
    }
    void TearDown() override {
        OverlayFixture::Stop();
        // A toast left waiting, or one half shown, would otherwise turn up in the next test.
        TrophyToast::Instance().queue.clear();
        TrophyToast::Instance().currentStart = 0;
        DumpToast::ResetForTest();
    }
};

// One notification as the frames showed it.
struct Seen {
    std::string name;
    double from = -1;
    double to = -1;
    bool icon = false;
};

// Turns the frames into one entry per toast. A new entry starts when a toast appears or the name
// changes, so two toasts of the same name with no empty frame between them would count as one. The
// icon flag stays set once any frame had it.
std::vector<Seen> WatchTrophyToasts(double seconds, float dt) {
    std::vector<Seen> seen;
    bool was_visible = false;
    for (double t = 0; t < seconds; t += dt) {
        OverlayFixture::Step(dt);
        const TrophyToast::Drawn& d = TrophyToast::Instance().drawn;
        // seen.back() is reached only if the frame before was visible, and then an entry exists.
        if (d.visible && (!was_visible || seen.back().name != d.name)) {
            seen.push_back({d.name, t, t, d.icon});
        }
        if (d.visible) {
            seen.back().to = t;
            seen.back().icon = seen.back().icon || d.icon;
        }
        was_visible = d.visible;
    }
    return seen;
}

TEST_F(Toasts, FiveUnlocksThroughTheStoreShowOneAfterAnotherWithThePlatinumTrophyLast) {
    TestSupport::TempDir saves;
    TestSupport::TempDir game;
    TestSupport::WriteTrophyPackage(game.path());
    auto& mounts = Core::FileSys::GetMountTable();
    // The mount table is shared by the process, so the folder is unmounted again below, before its
    // directory is deleted.
    mounts.Mount(game.path(), "/app0", true);
    // Every trophy but 5 to 8 is unlocked already, so unlocking those four completes the set.
    u64 before = Libraries::NpTrophy::kAllButPlatinum & ~0x1E0ull;
    // 0x1E0 has bits 5 to 8 set, so the file starts with exactly these four missing, and unlocking
    // them brings the platinum trophy with it.
    ASSERT_TRUE(TrophyStore::WriteIdFile(saves.path() / "trophies.txt", before));
    TrophyToastQueue toasts;
    toasts.SetSink(&TrophiesUi::AnnounceUnlock);
    {
        TrophyStore store(saves.path(), &toasts);
        const TrophyStore::SyncResult result = store.SyncAndRetry(0x1E0);
        EXPECT_TRUE(result.platinumUnlocked);
        store.AnnounceUnlocks(result.announceMask);
    }
    mounts.Unmount("/app0");
    EXPECT_TRUE(toasts.Take().empty()) << "the sink takes every announcement";

    const float dt = 0.05f;
    // Watched after the store is gone and /app0 is unmounted, so names and icons must already be
    // held by the queue. Five toasts of 3.75 s and one second more take 19.75 s.
    const std::vector<Seen> seen = WatchTrophyToasts(5 * 3.75 + 1, dt);
    const std::vector<std::string> order = {"Trophy 5", "Trophy 6", "Trophy 7", "Trophy 8", "Trophy 0"};
    ASSERT_EQ(seen.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(seen[i].name, order[i]);
        EXPECT_TRUE(seen[i].icon) << order[i] << " shows its icon";
        // Visible from the frame after its start until its last frame before 3.75 s.
        EXPECT_NEAR(seen[i].to - seen[i].from, 3.75 - 2 * dt, dt + 1e-6) << order[i];
        if (i > 0) {
            EXPECT_NEAR(seen[i].from - seen[i - 1].from, 3.75, dt + 1e-6) << order[i];
        }
    }
    EXPECT_FALSE(Overlay::IsBusy()) << "the layer removed itself after the last one";
}

// At 640 wide the plain ratio would be 0.333 and is raised to 0.65. At 200 x 100 the fit to the
// display goes below even that, to 0.417.
TEST_F(Toasts, ScaleFollowsTheDisplayWithinItsLimits) {
    struct Case {
        float w, h, scale;
    } cases[] = {{3840, 2160, 2.0f}, {1920, 1080, 1.0f}, {1280, 720, 0.667f}, {640, 360, 0.65f}, {200, 100, 0.417f}};
    for (const Case& c : cases) {
        EXPECT_NEAR(TrophyToast::Scale(c.w, c.h), c.scale, 0.0005f) << c.w << " x " << c.h;
    }
}

TEST_F(Toasts, DebugExportQueuesANamelessNotificationOnlyWhenDebugging) {
    EXPECT_EQ(TrophyToast::DebugToast(false), 0);
    EXPECT_TRUE(TrophyToast::Instance().queue.empty());
    EXPECT_EQ(TrophyToast::DebugToast(true), 1);
    OverlayFixture::Step(0.5f);
    // The first frame starts the toast and the second is the first to draw it.
    OverlayFixture::Step(0.5f);
    const TrophyToast::Drawn& d = TrophyToast::Instance().drawn;
    ASSERT_TRUE(d.visible);
    EXPECT_EQ(d.name, "");
    EXPECT_FLOAT_EQ(d.titleSize, 17.0f) << "the larger title without a name";
    EXPECT_FALSE(d.icon) << "an empty icon well";
    EXPECT_FLOAT_EQ(d.height, 48 + 40) << "the icon well sets the height";
    EXPECT_FLOAT_EQ(d.left, 1920 - 36 - 344);
}

TEST_F(Toasts, ALongNameWrapsAndMakesThePanelTaller) {
    TrophyToast::Enqueue("Short", {});
    OverlayFixture::Step(0.5f);
    OverlayFixture::Step(0.5f);
    const float short_height = TrophyToast::Instance().drawn.height;
    // The short toast is 0.5 s old when measured and 3.5 s after this step. The next step takes it
    // to 4 s, past its 3.75 s, so the long one starts there and is drawn a step later.
    OverlayFixture::Step(3.0f);
    TrophyToast::Enqueue(std::string(40, 'W') + " " + std::string(40, 'W') + " " + std::string(40, 'W'), {});
    OverlayFixture::Step(0.5f);
    OverlayFixture::Step(0.5f);
    ASSERT_TRUE(TrophyToast::Instance().drawn.visible);
    EXPECT_GT(TrophyToast::Instance().drawn.height, short_height + 20);
}

// Frames of 0.1 s; what the dump toast showed at each.
struct DumpFrame {
    double t;
    DumpToast::Drawn d;
};

TEST_F(Toasts, DumpToastShowsSavedForThreeSecondsAfterTheLastOfOverlappingDumps) {
    DumpToast::Show();
    // The fade counts from Show, not from the first frame: 0.09 of 0.18 s gives half the opacity.
    OverlayFixture::Step(0.09f);
    const DumpToast::Drawn first = DumpToast::Instance().drawn;
    ASSERT_TRUE(first.visible);
    EXPECT_TRUE(first.saving);
    EXPECT_EQ(first.title, "Saving debug dump");
    EXPECT_EQ(first.subtitle, "Don't close the game");
    EXPECT_NEAR(first.opacity, 0.5f, 0.01f) << "half way through the 0.18 s fade-in";

    DumpToast::Show(); // a second dump overlaps the first
    OverlayFixture::Step(1.0f);
    DumpToast::Finish();
    OverlayFixture::Step(1.0f);
    EXPECT_TRUE(DumpToast::Instance().drawn.saving) << "one dump is still being written";
    DumpToast::Finish();
    std::vector<DumpFrame> frames;
    for (int i = 1; i <= 40; ++i) {
        OverlayFixture::Step(0.1f);
        frames.push_back({i * 0.1, DumpToast::Instance().drawn});
    }
    // Saved stays for 3 s and then fades for 0.4 s, so at 3.2 s the opacity is 0.2 / 0.4 = 0.5.
    // The frames at 3.0 and 3.4 s are left out, as rounding in the summed steps may put them on
    // either side of the change.
    for (const DumpFrame& f : frames) {
        if (f.t < 2.95) {
            EXPECT_TRUE(f.d.visible && !f.d.saving) << f.t;
            EXPECT_EQ(f.d.title, "Debug dump saved") << f.t;
            EXPECT_EQ(f.d.subtitle, "_ostrevel_/") << f.t;
            EXPECT_FLOAT_EQ(f.d.opacity, 1.0f) << f.t;
        } else if (f.t > 3.05 && f.t < 3.35) {
            EXPECT_TRUE(f.d.visible) << f.t;
            EXPECT_NEAR(f.d.opacity, (3.4 - f.t) / 0.4, 0.01) << f.t;
        } else if (f.t > 3.45) {
            EXPECT_FALSE(f.d.visible) << f.t;
        }
    }
    EXPECT_FALSE(Overlay::IsBusy()) << "the layer removed itself";

    // A Finish with nothing in progress changes nothing: the next Show fades in afresh.
    DumpToast::Finish();
    OverlayFixture::Step(0.1f);
    EXPECT_FALSE(Overlay::IsBusy());
    // Had the extra Finish taken the count below zero, this Show would only bring it back to zero
    // and no dump would count as being saved.
    DumpToast::Show();
    OverlayFixture::Step(0.09f);
    EXPECT_NEAR(DumpToast::Instance().drawn.opacity, 0.5f, 0.01f);
    EXPECT_TRUE(DumpToast::Instance().drawn.saving);
}

} // namespace
