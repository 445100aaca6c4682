/*
 * Checks the presenter's pure arithmetic and its pacing without a GPU or a real clock. Most tests
 * are tables of cases whose rows hold the inputs and the hand-worked results, with a name that is
 * printed when a row fails. Images are made-up handles that are only compared. The pacing tests
 * drive PacePresent through the closures of FakeTime, so the Pacer carries the history from frame
 * to frame while the fake clock moves only when the pacing asks it to.
 */
#include <bit>
#include <gtest/gtest.h>
#include <vector>

#include "app/presenter/draw_maths.h"
#include "app/presenter/pacer.h"

namespace {

using namespace Zeph::Presenter;

// Turns a small number into a distinguishable handle. There is no image behind it, so it must
// never reach a Vulkan call.
VkImage Handle(u64 n) {
    return reinterpret_cast<VkImage>(n);
}

TEST(DrawMaths, TargetChoiceAtOneAddress) {
    struct Case {
        const char* name;
        std::vector<PresentableTarget> targets;
        // Index into targets, or -1 when nothing can be shown. Size means area: in the tie, 1280 x
        // 720 and 720 x 1280 are both 921,600 pixels, so index 0 stays.
        int chosen;
    } cases[] = {
        {"single-sampled beats a larger multisampled one",
         {{Handle(1), {}, 1280, 720, VK_FORMAT_R8G8B8A8_UNORM, 1, false},
          {Handle(2), {}, 1920, 1080, VK_FORMAT_R8G8B8A8_UNORM, 4, false}},
         0},
        {"the larger of two single-sampled",
         {{Handle(1), {}, 640, 360, VK_FORMAT_R8G8B8A8_UNORM, 1, false},
          {Handle(2), {}, 1280, 720, VK_FORMAT_R8G8B8A8_UNORM, 1, false}},
         1},
        {"an excluded target is never shown",
         {{Handle(1), {}, 1920, 1080, VK_FORMAT_R8G8B8A8_UNORM, 1, true},
          {Handle(2), {}, 1280, 720, VK_FORMAT_R8G8B8A8_UNORM, 1, false}},
         1},
        {"a tie keeps the first in map order",
         {{Handle(1), {}, 1280, 720, VK_FORMAT_R8G8B8A8_UNORM, 1, false},
          {Handle(2), {}, 720, 1280, VK_FORMAT_B8G8R8A8_UNORM, 1, false}},
         0},
        {"an empty target is never shown",
         {{Handle(1), {}, 0, 720, VK_FORMAT_R8G8B8A8_UNORM, 1, false},
          {Handle(2), {}, 64, 64, VK_FORMAT_R8G8B8A8_UNORM, 1, false}},
         1},
        {"only multisampled", {{Handle(1), {}, 1280, 720, VK_FORMAT_R8G8B8A8_UNORM, 2, false}}, -1},
        {"none", {}, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseTarget(c.targets), c.chosen) << c.name;
    }
}

TEST(DrawMaths, FitAndCrop) {
    struct Case {
        const char* name;
        // Window size in capitals, image size in small letters. For a 2560 x 1080 window and a
        // 1280 x 720 image the smaller scale, 1.5, wins: 1920 x 1080, with (2560 - 1920) / 2 = 320
        // left over on each side.
        u32 W, H, w, h;
        // Only a paced frame is cropped to 16:9. A 640 x 480 image is drawn 1440 x 1080; its 16:9
        // band is 1440 x 9 / 16 = 810 rows high and starts at (1080 - 810) / 2 = 135.
        bool paced;
        PresentationRect rect;
        // Listed as x, y, width, height, whereas the rectangle above lists the window size, the
        // drawn size and then the position.
        Scissor scissor;
    } cases[] = {
        {"16:9 fills a 16:9 window", 1920, 1080, 1280, 720, false, {1920, 1080, 1920, 1080, 0, 0}, {0, 0, 1920, 1080}},
        {"bars left and right", 2560, 1080, 1280, 720, false, {2560, 1080, 1920, 1080, 320, 0}, {320, 0, 1920, 1080}},
        {"bars above and below", 1280, 1024, 1280, 720, false, {1280, 1024, 1280, 720, 0, 152}, {0, 152, 1280, 720}},
        {"paced 4:3 keeps a centred 16:9 band", 1920, 1080, 640, 480, true, {1920, 1080, 1440, 1080, 240, 0},
         {240, 135, 1440, 810}},
        {"unpaced 4:3 is not cropped", 1920, 1080, 640, 480, false, {1920, 1080, 1440, 1080, 240, 0},
         {240, 0, 1440, 1080}},
        {"paced 32:9 keeps a centred 16:9 part", 1920, 1080, 2560, 720, true, {1920, 1080, 1920, 540, 0, 270},
         {480, 270, 960, 540}},
        {"paced, within 1 % of 16:9", 1920, 1080, 1280, 719, true, {1920, 1080, 1920, 1078, 0, 1},
         {0, 1, 1920, 1078}},
        {"a tiny window still draws a pixel", 1, 1, 1280, 720, false, {1, 1, 1, 1, 0, 0}, {0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PresentationRect rect = FitImage(c.W, c.H, c.w, c.h);
        EXPECT_EQ(rect, c.rect);
        // The scissor is computed from the rectangle just returned, so a wrong fit usually fails
        // both checks of the row.
        EXPECT_EQ(ScissorFor(rect, c.w, c.h, c.paced), c.scissor);
    }
    EXPECT_EQ(WholeWindow(800, 600), (PresentationRect{800, 600, 800, 600, 0, 0}));
}

TEST(DrawMaths, DisplayViewFormats) {
    struct Case {
        VkFormat image;
        // The flag of the flip, not a property of the image format. When set, an R8G8B8A8 image is
        // viewed as B8G8R8A8, while an image that is already B8G8R8A8 keeps its order.
        bool srgb;
        VkFormat view;
        // The sRGB twin of the view format, or VK_FORMAT_UNDEFINED for formats that have none,
        // such as the 10-bit and the half-float ones.
        VkFormat srgbView;
    } cases[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, true, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB},
        {VK_FORMAT_R8G8B8A8_SRGB, true, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB},
        {VK_FORMAT_R8G8B8A8_SRGB, false, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB},
        {VK_FORMAT_R8G8B8A8_UNORM, false, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB},
        {VK_FORMAT_B8G8R8A8_SRGB, true, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB},
        {VK_FORMAT_A8B8G8R8_SRGB_PACK32, false, VK_FORMAT_A8B8G8R8_UNORM_PACK32, VK_FORMAT_A8B8G8R8_SRGB_PACK32},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, true, VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_UNDEFINED},
        {VK_FORMAT_R16G16B16A16_SFLOAT, false, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_UNDEFINED},
    };
    for (const Case& c : cases) {
        const DisplayViewFormats f = ViewFormatsFor(c.image, c.srgb);
        EXPECT_EQ(f.view, c.view) << c.image << " srgb " << c.srgb;
        EXPECT_EQ(f.srgbView, c.srgbView) << c.image << " srgb " << c.srgb;
    }
}

TEST(DrawMaths, GpuDelayPercentile) {
    std::vector<s64> ring(64);
    for (u32 i = 0; i < 64; ++i) {
        ring[i] = (64 - i) * 1000; // descending: the selection must sort
    }
    EXPECT_EQ(GpuDelayPercentile(ring.data(), 64), 61'000) << "index 60 of 64";
    // The calls share one ring, so they also prove that the selection leaves its input in place:
    // had the first call sorted the ring, the first 20 entries would give 20'000 here.
    EXPECT_EQ(GpuDelayPercentile(ring.data(), 20), 64'000) << "index 19 of the first 20";
    // 95 % of 16 is 15.2, so index 15 is taken, the largest of the values 49'000 to 64'000.
    EXPECT_EQ(GpuDelayPercentile(ring.data(), 16), 64'000);
}

// A clock that moves only when the pacing waits, sleeps or spins.
struct FakeTime {
    // Starts away from 0, because an enqueue time of 0 marks a paced frame or a redraw.
    s64 now = 1'000'000'000;
    s64 gpuDelay = 0; // GPU work ends this long after the wait starts; < 0: never
    int waits = 0;
    s64 lastTimeout = -1;
    // The closures hold a pointer to this object, so it must stay where it is for as long as the
    // PacingIo is used. In order they read the clock, wait for the GPU, sleep and spin; one spin
    // costs 1 µs.
    PacingIo Io() {
        return {[this] { return now; },
                [this](s64 timeout) {
                    ++waits;
                    lastTimeout = timeout;
                    // A delay equal to the time-out still counts as finished. Otherwise the whole
                    // time-out passes and the wait reports failure.
                    if (gpuDelay >= 0 && gpuDelay <= timeout) {
                        now += gpuDelay;
                        return true;
                    }
                    now += timeout;
                    return false;
                },
                [this](s64 ns) { now += ns; }, [this] { now += 1'000; }};
    }
};

TEST(DrawMaths, PacingWithAFakeClock) {
    constexpr s64 P = 16'683'350;
    struct Case {
        const char* name;
        int frames;
        s64 interval;  // between enqueue times; 0: every frame is a paced frame or redraw
        s64 gpuDelay;  // after the wait starts; -1: never within the time-out
        bool reflex;
        bool timingLocked;
        int waits;         // of the GPU fence by the pacing
        int misses;        // bits set in the cadence history
        bool disabled;     // pacing given up
        bool lastGpuDone;  // the last frame reported a GPU-done time
        bool targetIsRefresh; // the present target equals the predicted refresh
    } cases[] = {
        {"on cadence", 20, P, 2'000'000, false, false, 20, 0, false, true, false},
        {"fewer than 16 samples aim at the refresh itself", 10, P, 2'000'000, false, false, 10, 0, false, true, true},
        {"17 ms is off cadence; five misses present at once", 6, 17'000'000, 2'000'000, false, false, 5, 5, false,
         false, true},
        {"four misses still pace", 5, 17'000'000, 2'000'000, false, false, 5, 4, false, true, true},
        {"two refreshes apart is on cadence", 8, 2 * P, 2'000'000, false, false, 8, 0, false, true, true},
        {"a GPU that never fits gives pacing up", 66, P, -1, false, false, 64, 0, true, false, false},
        {"paced frames and redraws reset without waiting", 5, 0, 2'000'000, false, false, 0, 0, false, false, false},
        {"Reflex paces itself", 5, P, 2'000'000, true, false, 0, 0, false, false, false},
        {"locked timing waits one period and presents at once", 3, P, 2'000'000, false, true, 3, 0, false, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Pacer for each case, so that no cadence history or delay samples leak from one
        // row into the next.
        Pacer pacer;
        pacer.vblankPeriodNs = P;
        pacer.pacingIntervalNs = P;
        pacer.reflexActive = c.reflex;
        FakeTime time;
        time.gpuDelay = c.gpuDelay;
        const PacingIo io = time.Io();
        s64 enqueue = time.now;
        s64 gpuDone = 0;
        for (int i = 0; i < c.frames; ++i) {
            // Set again before each frame, so that every call sees the flag whatever the call
            // before did with it.
            pacer.timingLocked = c.timingLocked;
            // The pacing may have moved the clock past the next enqueue time; the clock must not
            // run backwards then.
            time.now = std::max(time.now, enqueue);
            gpuDone = PacePresent(pacer, c.interval == 0 ? 0 : enqueue, io);
            enqueue += c.interval;
        }
        EXPECT_EQ(time.waits, c.waits);
        // One bit per missed frame: 17'000'000 ns is 316'650 ns longer than the period, so six
        // frames give five misses. The sixth frame then presents without a wait, hence five waits.
        EXPECT_EQ(std::popcount(pacer.cadenceMisses), c.misses);
        EXPECT_EQ(pacer.pacingDisabled, c.disabled);
        EXPECT_EQ(gpuDone != 0, c.lastGpuDone);
        if (c.timingLocked) {
            EXPECT_EQ(time.lastTimeout, P);
            EXPECT_EQ(pacer.predictedVblank, 0) << "the pacing state is reset";
        }
        // The target is compared only where the pacing aimed at a refresh; cases that never wait,
        // run with locked timing or give pacing up are left out.
        if (c.waits > 0 && !c.timingLocked && !c.disabled) {
            EXPECT_EQ(pacer.presentTarget == pacer.predictedVblank, c.targetIsRefresh);
        }
    }
}

TEST(DrawMaths, PacingAimsPastTheRefreshAndLearnsItsMargin) {
    constexpr s64 P = 16'683'350;
    Pacer pacer;
    pacer.vblankPeriodNs = P;
    pacer.pacingIntervalNs = P;
    FakeTime time;
    time.gpuDelay = 3'000'000;
    const PacingIo io = time.Io();
    s64 enqueue = time.now;
    // Sixteen delays are the fewest from which the percentile is taken, so the frame after this
    // loop is the first one aimed past the refresh.
    for (int i = 0; i < 16; ++i) {
        time.now = enqueue;
        PacePresent(pacer, enqueue, io);
        enqueue += P;
    }
    ASSERT_EQ(pacer.gpuDelayCount, 16u);
    time.now = enqueue;
    // The 95th percentile of 3 ms delays plus 1 ms past the predicted refresh; the GPU done
    // before it, so the present is held to the target and the margin shrinks (from 0: stays 0).
    const s64 done = PacePresent(pacer, enqueue, io);
    EXPECT_EQ(pacer.predictedVblank, enqueue);
    EXPECT_EQ(pacer.presentTarget, enqueue + 4'000'000);
    EXPECT_EQ(done, enqueue + 3'000'000);
    EXPECT_GE(time.now, pacer.presentTarget) << "the present waits for its target";
    // The last stretch is spun in steps of 1 µs, so the present may overshoot its target slightly,
    // but by less than 2 µs.
    EXPECT_LT(time.now, pacer.presentTarget + 2'000);
    EXPECT_EQ(pacer.pacingMarginNs, 0);

    // A frame whose GPU work ends after the target raises the margin by 0.5 ms.
    time.gpuDelay = 5'000'000;
    enqueue += P;
    time.now = enqueue;
    PacePresent(pacer, enqueue, io);
    // The target still lies 4 ms after the refresh, and the GPU needs 5 ms, so it finishes too
    // late.
    EXPECT_EQ(pacer.pacingMarginNs, 500'000);

    // An enqueue time within a quarter period of the predicted refresh pulls it by 1/16.
    enqueue += P + 160'000;
    time.now = enqueue;
    const s64 before = pacer.predictedVblank;
    PacePresent(pacer, enqueue, io);
    // The frame came 160'000 ns after the predicted refresh, well inside the quarter period of
    // 4'170'837 ns, so the prediction moves by 160'000 / 16 = 10'000 ns on top of the period.
    EXPECT_EQ(pacer.predictedVblank, before + P + 10'000);
}

} // namespace
